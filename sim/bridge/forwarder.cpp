#include "forwarder.hpp"

#include "adopted_slot.hpp"

#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace bridge
{

namespace
{

constexpr const char* hostService = "xyz.openbmc_project.Ipmi.Host";
constexpr const char* hostPath = "/xyz/openbmc_project/Ipmi";
constexpr const char* hostInterface = "xyz.openbmc_project.Ipmi.Server";

// The text already says 0xFF was answered, so that answer must follow: decodeExecuteReply returns
// it itself, while forward returns null and leaves it to its caller.
void logFailure(const Request& request, const std::string& why)
{
    std::fprintf(stderr,
                 "ipmi-dummy-bridge: execute NetFn 0x%02X cmd 0x%02X: %s; "
                 "answered 0xFF\n",
                 request.netFn, request.cmd, why.c_str());
}

// The client waits for a reply whatever happened to the call, and an
// error of the call itself is no answer of ipmid's: 0xFF, unspecified.
Reply decodeExecuteReply(const Request& request, sdbusplus::message_t& message)
{
    // A time-out comes this way too: sd-bus delivers it as an error message of its own making.
    if (message.is_method_error())
    {
        const sd_bus_error* error = message.get_error();
        logFailure(request, std::string(error->name ? error->name : "error") +
                                ": " + (error->message ? error->message : ""));
        return replyTo(request, ccUnspecifiedError);
    }
    std::tuple<uint8_t, uint8_t, uint8_t, uint8_t, std::vector<uint8_t>> out;
    try
    {
        // A tuple is read as one D-Bus struct, so five separate values in the reply would not
        // match and would throw.
        message.read(out);
    }
    catch (const std::exception& e)
    {
        logFailure(request, std::string("reply is not (yyyyay): ") + e.what());
        return replyTo(request, ccUnspecifiedError);
    }
    auto& [netFn, lun, cmd, cc, data] = out;
    return Reply{netFn, lun, cmd, cc, std::move(data)};
}

} // namespace

PendingCall::PendingCall(Request request, Done done) :
    request(std::move(request)), done(std::move(done))
{}

int PendingCall::onReply(sd_bus_message* message, void* userdata,
                         sd_bus_error* /*error*/)
{
    auto* call = static_cast<PendingCall*>(userdata);
    // This constructor takes a reference of its own, so sd-bus keeps the one it holds.
    sdbusplus::message_t reply(message);
    Reply decoded = decodeExecuteReply(call->request, reply);
    // `done` may destroy the call; it runs from a copy of its own.
    Done done = std::move(call->done);
    // `call` must not be touched after this: a session's callback resets its pointer to it first
    // thing.
    done(std::move(decoded));
    return 0;
}

Forwarder::Forwarder(sd_bus* bus, BusLoop& loop, ExecuteOptions options,
                     uint64_t timeoutUsec) :
    bus(bus),
    loop(loop), options(std::move(options)), timeoutUsec(timeoutUsec)
{}

std::unique_ptr<PendingCall> Forwarder::forward(const Request& request,
                                                PendingCall::Done done)
{
    auto call = std::make_unique<PendingCall>(request, std::move(done));
    sd_bus_slot* slot = nullptr;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, hostService, hostPath,
                                           hostInterface, "execute");
    if (r < 0)
    {
        logFailure(request, std::string("not sent: ") + std::strerror(-r));
        return nullptr;
    }
    sdbusplus::message_t message(raw, std::false_type{});
    try
    {
        message.append(request.netFn, request.lun, request.cmd, request.data,
                       options);
        r = sd_bus_call_async(bus, &slot, message.get(), &PendingCall::onReply,
                              call.get(), timeoutUsec);
        if (r < 0)
        {
            logFailure(request, std::string("not sent: ") + std::strerror(-r));
            return nullptr;
        }
    }
    catch (const sdbusplus::exception::SdBusError& e)
    {
        logFailure(request, std::string("not sent: ") + e.what());
        return nullptr;
    }
    call->slot = adoptSlot(slot);
    loop.wake();
    return call;
}

} // namespace bridge
