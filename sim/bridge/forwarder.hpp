#pragma once

#include "bus_loop.hpp"
#include "dummy_frame.hpp"
#include "options.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/slot.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace bridge
{

// One execute call in flight. Destroying it cancels the call: its callback
// never runs after that.
class PendingCall
{
  public:
    using Done = std::function<void(Reply)>;

    PendingCall(Request request, Done done);

    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

  private:
    friend class Forwarder;

    static int onReply(sd_bus_message* message, void* userdata,
                       sd_bus_error* error);

    Request request;
    Done done;
    sdbusplus::slot_t slot;
};

// Sends requests to ipmid's execute method without waiting for them.
class Forwarder
{
  public:
    Forwarder(sd_bus* bus, BusLoop& loop, ExecuteOptions options,
              uint64_t timeoutUsec);

    // `done` gets ipmid's reply, or 0xFF when the call fails or times out,
    // from the bus's processing. Null when the call could not be sent at
    // all; the caller answers then.
    std::unique_ptr<PendingCall> forward(const Request& request,
                                         PendingCall::Done done);

  private:
    sd_bus* bus;
    BusLoop& loop;
    ExecuteOptions options;
    uint64_t timeoutUsec;
};

} // namespace bridge
