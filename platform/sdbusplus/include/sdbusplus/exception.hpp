#pragma once

#include <systemd/sd-bus.h>

#include <exception>
#include <string>

namespace sdbusplus
{
namespace exception
{

/** Base of every error the bindings raise. */
struct exception : public std::exception
{
    virtual const char* name() const noexcept = 0;
    virtual const char* description() const noexcept = 0;
    virtual int get_errno() const noexcept = 0;
};

/** An sd-bus failure: an errno or a D-Bus error (name and message). */
class SdBusError final : public exception
{
  public:
    /** From a positive errno; the name and message come from sd-bus. */
    SdBusError(int error, const char* prefix);
    SdBusError(int error, const std::string& prefix);
    /** Takes over the error's contents and leaves it empty. */
    SdBusError(sd_bus_error* error, const char* prefix);

    SdBusError(const SdBusError& other);
    SdBusError(SdBusError&& other) noexcept;
    SdBusError& operator=(const SdBusError& other);
    SdBusError& operator=(SdBusError&& other) noexcept;
    ~SdBusError() override;

    const char* what() const noexcept override;
    const char* name() const noexcept override;
    const char* description() const noexcept override;
    int get_errno() const noexcept override;

    /** The underlying sd-bus error, e.g. to hand back to sd-bus. */
    const sd_bus_error* get_error() const noexcept
    {
        return &error;
    }

  private:
    void populateMessage(const char* prefix);

    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string fullMessage;
};

/** Formats the text of what(): "prefix: name: message". */
std::string formatMessage(const char* prefix, const char* name,
                          const char* message);

} // namespace exception

using exception_t = exception::exception;

} // namespace sdbusplus
