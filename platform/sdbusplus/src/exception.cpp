/*
 * Carries an sd_bus_error as a C++ exception. The constructors that take an error fill the struct
 * first and then let populateMessage() build the what() text from it. Copies duplicate the error,
 * while moves take it over and reset the source, so each destructor frees only what its object
 * owns.
 */
#include "sdbusplus/exception.hpp"

#include <cerrno>
#include <utility>

namespace sdbusplus
{
namespace exception
{

namespace
{

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

// A prefix of "a", a name of "b" and a message of "c" give "a: b: c". Null parts count as empty,
// but their separators stay.
std::string formatMessage(const char* prefix, const char* name,
                          const char* message)
{
    std::string text(orEmpty(prefix));
    text += ": ";
    text += orEmpty(name);
    text += ": ";
    text += orEmpty(message);
    return text;
}

SdBusError::SdBusError(int error, const char* prefix)
{
    // sd-bus maps the errno to a System.Error.* name and strerror() text.
    sd_bus_error_set_errno(&this->error, error);
    populateMessage(prefix);
}

SdBusError::SdBusError(int error, const std::string& prefix) :
    SdBusError(error, prefix.c_str())
{}

// Takes over the contents of the caller's error and resets that struct, so the caller can still
// free it without a double free.
SdBusError::SdBusError(sd_bus_error* error, const char* prefix)
{
    if (error != nullptr)
    {
        this->error = *error;
        *error = SD_BUS_ERROR_NULL;
    }
    // A null or unset error becomes EIO, so name() and get_errno() still have a failure to report.
    if (!sd_bus_error_is_set(&this->error))
    {
        sd_bus_error_set_errno(&this->error, EIO);
    }
    populateMessage(prefix);
}

SdBusError::SdBusError(const SdBusError& other) : fullMessage(other.fullMessage)
{
    sd_bus_error_copy(&error, &other.error);
}

SdBusError::SdBusError(SdBusError&& other) noexcept :
    error(other.error), fullMessage(std::move(other.fullMessage))
{
    other.error = SD_BUS_ERROR_NULL;
}

SdBusError& SdBusError::operator=(const SdBusError& other)
{
    // Without this test, self-assignment would free the strings it is about to copy.
    if (this != &other)
    {
        // Free first: sd_bus_error_copy() expects an unset destination, and the old strings would
        // be lost.
        sd_bus_error_free(&error);
        sd_bus_error_copy(&error, &other.error);
        fullMessage = other.fullMessage;
    }
    return *this;
}

SdBusError& SdBusError::operator=(SdBusError&& other) noexcept
{
    if (this != &other)
    {
        sd_bus_error_free(&error);
        error = other.error;
        other.error = SD_BUS_ERROR_NULL;
        fullMessage = std::move(other.fullMessage);
    }
    return *this;
}

SdBusError::~SdBusError()
{
    sd_bus_error_free(&error);
}

void SdBusError::populateMessage(const char* prefix)
{
    fullMessage = formatMessage(prefix, error.name, error.message);
}

const char* SdBusError::what() const noexcept
{
    return fullMessage.c_str();
}

const char* SdBusError::name() const noexcept
{
    return orEmpty(error.name);
}

const char* SdBusError::description() const noexcept
{
    return orEmpty(error.message);
}

int SdBusError::get_errno() const noexcept
{
    return sd_bus_error_get_errno(&error);
}

} // namespace exception
} // namespace sdbusplus
