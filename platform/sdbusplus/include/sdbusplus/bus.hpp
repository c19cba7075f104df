#pragma once

#include "sdbusplus/exception.hpp"
#include "sdbusplus/message.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace sdbusplus
{
namespace bus
{

using busp_t = sd_bus*;

/** Owns one reference to an sd-bus connection. */
class bus
{
  public:
    /** Takes a reference of its own. */
    explicit bus(busp_t b);
    /** Adopts the caller's reference. */
    bus(busp_t b, std::false_type) noexcept;

    bus(const bus&) = delete;
    bus& operator=(const bus&) = delete;
    bus(bus&& other) noexcept;
    bus& operator=(bus&& other) noexcept;
    ~bus();

    /** The thread's shared default connection; destruction only unrefs. */
    static bus new_default();
    /** A private system-bus connection; destruction flushes and closes. */
    static bus new_system();
    /** The thread's shared system connection. */
    static bus new_default_system();

    /** Whether destruction flushes and closes the connection as well. */
    void set_should_close(bool shouldClose) noexcept
    {
        this->shouldClose = shouldClose;
    }

    busp_t get() const noexcept
    {
        return _bus;
    }

    message_t new_method_call(const char* service, const char* objpath,
                              const char* interf, const char* method);
    message_t new_signal(const char* objpath, const char* interf,
                         const char* member);

    /** Sends the call and waits for its reply; 0 means sd-bus's default
     *  time-out (SYSTEMD_BUS_TIMEOUT). Throws SdBusError on failure. */
    message_t call(message_t& m, uint64_t timeout_us = 0);
    /** As call(), discarding the reply. */
    void call_noreply(message_t& m, uint64_t timeout_us = 0);

    /** Processes one pending item; the returned message may be empty. */
    message_t process();
    /** Processes one pending item, dropping any unhandled message. */
    bool process_discard();
    /** Waits for something to process; UINT64_MAX waits indefinitely. */
    void wait(uint64_t timeout_us = UINT64_MAX);

    void flush();
    void close();

    void request_name(const char* service);
    std::string get_unique_name();

    void emit_interfaces_added(const char* path,
                               const std::vector<std::string>& ifaces);
    void emit_interfaces_removed(const char* path,
                                 const std::vector<std::string>& ifaces);

  private:
    void release() noexcept;

    busp_t _bus = nullptr;
    bool shouldClose = false;
};

/** The thread's shared default connection; destruction only unrefs. */
inline bus new_default()
{
    return bus::new_default();
}

/** A private system-bus connection; destruction flushes and closes. */
inline bus new_system()
{
    return bus::new_system();
}

/** The thread's shared system connection. */
inline bus new_default_system()
{
    return bus::new_default_system();
}

} // namespace bus

using bus_t = bus::bus;

} // namespace sdbusplus
