#include "raw_handler.hpp"

#include "compat/bus_opening.hpp"
#include "dbus_names.hpp"
#include "joined_requests.hpp"
#include "mcu_read_on_coroutine.hpp"
#include "mcu_status.hpp"
#include "operation_bus.hpp"
#include "turn_queue.hpp"

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <phosphor-logging/lg2.hpp>
#include <sdbusplus/asio/connection.hpp>
#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

namespace mcu = tarvex::ipmi::mcu;

namespace
{

// The MCU object's connection is made on this io context, which nothing
// runs: the host daemon processes the default bus that the connection
// wraps. It and mcuIface are constant-initialised, so the load-time
// constructor may fill them before this unit's static initialisation;
// defined before mcuIface, it is destroyed after the interface has
// released the connection.
std::unique_ptr<boost::asio::io_context> mcuIo;

} // namespace

uint32_t heartBeatCount = 0;

std::shared_ptr<sdbusplus::asio::dbus_interface> mcuIface;

namespace
{

// Every property of the object stores what it is given and accepts it.
template <typename T>
bool storeValue(const T& requested, T& stored)
{
    stored = requested;
    return true;
}

// Owns one reference to the thread's default bus.
using DefaultBus = std::unique_ptr<sd_bus, decltype(&sd_bus_unref)>;

DefaultBus defaultBus()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_default(&bus);
    if (r < 0)
    {
        throw sdbusplus::exception::SdBusError(-r, "sd_bus_default");
    }
    return DefaultBus(bus, &sd_bus_unref);
}

void setUpResponseObject()
{
    mcuIo = std::make_unique<boost::asio::io_context>();
    // Wraps the thread's default bus, the one the host daemon processes.
    auto conn = std::make_shared<sdbusplus::asio::connection>(*mcuIo);

    // No replacement of another owner and no queueing: an owned name ends
    // the set-up here. The bindings' request_name would take the name from
    // an owner that allows replacement and let a later peer take it from
    // us, so sd-bus is asked directly, on the same default bus the
    // connection wraps.
    int r = sd_bus_request_name(defaultBus().get(), mcu::responseService, 0);
    if (r < 0)
    {
        throw sdbusplus::exception::SdBusError(-r, "sd_bus_request_name");
    }

    // Lasts for the set-up only: the object manager at "/" goes with it.
    sdbusplus::asio::object_server server(conn);
    mcuIface = server.add_interface(mcu::objectPath, mcu::interfaceName);
    try
    {
        mcuIface->register_property(mcu::propHardDishState, uint8_t{0},
                                    storeValue<uint8_t>);
        mcuIface->register_property(mcu::propHardDishId, uint8_t{0},
                                    storeValue<uint8_t>);
        mcuIface->register_property(mcu::propHeartBeatSignal, uint32_t{0},
                                    storeValue<uint32_t>);
        mcuIface->initialize();
    }
    catch (...)
    {
        // A failed set-up leaves no MCU response object behind.
        mcuIface.reset();
        throw;
    }
}

// Publishing before the set-up, or under an unknown name, does nothing.
template <typename T>
void publish(const char* name, const T& value)
{
    if (mcuIface)
    {
        mcuIface->set_property(name, value);
    }
}

// A disk-status request's values are announced even when they equal the
// last ones: the MCU learns of each request from these signals, and only
// a confirmation it writes after them counts.
void announce(const char* name, uint8_t value)
{
    if (mcuIface && !mcuIface->set_property<uint8_t, true>(name, value))
    {
        mcuIface->signal_property(name);
    }
}

// One disk-status request at a time publishes and waits for its
// confirmation: the MCU reads one id and state pair, so a second request
// waits for the first to be answered, and only a few wait at once.
tarvex::ipmi::TurnQueue hardDishTurns(mcu::maxWaitingRequests);

// A resend of a disk-status request under way, from the same session of
// the same channel with the same values, shares that request's answer.
tarvex::ipmi::JoinedRequests<std::tuple<int, uint32_t, uint8_t, uint8_t>,
                             ipmi::RspType<unsigned char, unsigned char>>
    hardDishResends;

// The disk-status sequence, with the clearing and the read of the MCU's
// confirmation and the wait before each read given. The confirmation is
// cleared before the request's values go out, so only one the MCU writes
// after reading them counts; when it cannot be cleared, nothing is
// published.
template <typename Clear, typename Read, typename Wait>
ipmi::RspType<unsigned char, unsigned char>
    setHardDish(unsigned char id, unsigned char state, Clear&& clear,
                Read&& read, Wait&& wait)
{
    if (clear() != mcu::readOk)
    {
        return ipmi::responseUnspecifiedError();
    }
    announce(mcu::propHardDishId, id);
    announce(mcu::propHardDishState, state);

    bool confirmed = mcu::awaitConfirmation(read, wait);
    if (!confirmed)
    {
        return ipmi::responseUnspecifiedError();
    }
    return ipmi::responseSuccess(mcu::ackNetFn, mcu::cmdSetHardDishStatus);
}

// The host stores the handler as the type it was given: an lvalue would be
// kept as a reference to this parameter and dangle once this returns.
void registerCommand(ipmi::Cmd cmd, auto handler)
{
    ipmi::registerHandler(ipmi::prioOpenBmcBase, ipmi::netFnApp, cmd,
                          ipmi::Privilege::User, std::move(handler));
}

} // namespace

template <typename T>
unsigned char getMcuProperty(const std::string& name, T& value)
{
    // The operation's connection (operation_bus.hpp).
    auto bus = tarvex::ipmi::operationBus();
    auto call = bus.new_method_call(mcu::requestService, mcu::objectPath,
                                    tarvex::ipmi::propertiesInterface, "Get");
    call.append(std::string(mcu::interfaceName), name);

    std::variant<T> read;
    try
    {
        auto reply = bus.call(call);
        reply.read(read);
    }
    catch (const std::exception&)
    {
        return mcu::readFailed;
    }
    value = std::get<T>(read);
    return mcu::readOk;
}

template unsigned char getMcuProperty<unsigned char>(const std::string& name,
                                                     unsigned char& value);

namespace
{

// Properties Set of one byte of the MCU service, as getMcuProperty reads.
unsigned char setMcuProperty(const std::string& name, unsigned char value)
{
    auto bus = tarvex::compat::openSystemBus();
    auto call = bus.new_method_call(mcu::requestService, mcu::objectPath,
                                    tarvex::ipmi::propertiesInterface, "Set");
    call.append(std::string(mcu::interfaceName), name,
                std::variant<unsigned char>(value));
    try
    {
        bus.call(call);
    }
    catch (const std::exception&)
    {
        return mcu::readFailed;
    }
    return mcu::readOk;
}

} // namespace

void register_tarvex_functions()
{
    setUpResponseObject();

    registerCommand(mcu::cmdGetPowerButtonStatus, ipmiGetPowerButtonStatus);
    // The form that waits on the request's coroutine.
    using WaitingHandler = ipmi::RspType<unsigned char, unsigned char> (*)(
        ipmi::Context::ptr, unsigned char, unsigned char);
    registerCommand(mcu::cmdSetHardDishStatus,
                    static_cast<WaitingHandler>(ipmiSetHardDishStatus));
    registerCommand(mcu::cmdGetHeartBeatSignal, ipmiGetHeartBeatSignal);
    registerCommand(mcu::cmdGetPowerStatus, ipmiGetPowerStatus);
}

ipmi::RspType<unsigned char, unsigned char> ipmiGetHeartBeatSignal()
{
    ++heartBeatCount;
    publish(mcu::propHeartBeatSignal, heartBeatCount);
    return ipmi::responseSuccess(mcu::ackNetFn, mcu::cmdGetHeartBeatSignal);
}

ipmi::RspType<unsigned char, unsigned char>
    ipmiSetHardDishStatus(ipmi::Context::ptr ctx, unsigned char id,
                          unsigned char state)
{
    // The waits are timers on the host's own io context and the reads are
    // sent on their own connections, all awaited on the request's
    // coroutine: the host answers other requests meanwhile.
    auto& io = *getIoContext();
    auto serve = [&io, &ctx, id,
                  state]() -> ipmi::RspType<unsigned char, unsigned char> {
        // A full line, or a wait its requester has certainly stopped
        // waiting for, ends here with nothing published.
        auto turn = hardDishTurns.take(io, ctx->yield, mcu::requesterPatience);
        if (!turn)
        {
            return ipmi::responseBusy();
        }
        auto clear = [&io, &ctx] {
            return tarvex::ipmi::mcu::writeOnCoroutine(mcu::propOperationOk, 0,
                                                       io, ctx->yield);
        };
        auto read = [&io, &ctx](unsigned char& confirmation) {
            tarvex::ipmi::mcu::readOnCoroutine(mcu::propOperationOk,
                                               confirmation, io, ctx->yield);
        };
        return setHardDish(id, state, clear, read, [&io, &ctx] {
            boost::asio::steady_timer timer(io, mcu::confirmInterval);
            boost::system::error_code ec;
            timer.async_wait(ctx->yield[ec]);
        });
    };
    // Without a session, requesters cannot be told apart.
    if (ctx->sessionId == 0)
    {
        return serve();
    }
    const ipmi::RspType<unsigned char, unsigned char> busy =
        ipmi::responseBusy();
    return hardDishResends.run(
        std::make_tuple(ctx->channel, ctx->sessionId, id, state), io,
        ctx->yield, mcu::requesterPatience, busy, serve);
}

ipmi::RspType<unsigned char, unsigned char>
    ipmiSetHardDishStatus(unsigned char id, unsigned char state)
{
    // Outside a request's coroutine nothing can wait for a sequence under
    // way without holding its thread: that request is refused instead.
    auto turn = hardDishTurns.tryTake();
    if (!turn)
    {
        return ipmi::responseUnspecifiedError();
    }
    return setHardDish(
        id, state, [] { return setMcuProperty(mcu::propOperationOk, 0); },
        [](unsigned char& confirmation) {
            getMcuProperty(mcu::propOperationOk, confirmation);
        },
        [] { std::this_thread::sleep_for(mcu::confirmInterval); });
}

ipmi::RspType<unsigned char> ipmiGetPowerStatus()
{
    unsigned char voltage = 0;
    getMcuProperty(mcu::propVoltageState, voltage);
    return ipmi::responseSuccess(voltage);
}

namespace
{

// The journal call keeps its own frame: its temporaries' scopes then never
// lie in a frame an exception unwinds on the host's request coroutine,
// whose stack AddressSanitizer cannot clean (a throwing MCU read would
// leave them poisoned under the host's own logging of the exception).
[[gnu::noinline]] void journalPowerButtonStatus(unsigned int button)
{
    // BUF0 is the field journal searches have always matched; the same
    // value under a name that says what it is.
    lg2::info("===============ipmiGetPowerButtonStatus {BUF0}===============",
              "BUF0", button, "POWER_BUTTON_STATUS", button);
}

} // namespace

ipmi::RspType<unsigned char> ipmiGetPowerButtonStatus()
{
    unsigned char button = 0;
    unsigned char result = getMcuProperty(mcu::propPowerButtonState, button);
    if (result == mcu::readOk)
    {
        journalPowerButtonStatus(button);
    }
    return ipmi::responseSuccess(mcu::powerButtonStatusByte(result, button));
}
