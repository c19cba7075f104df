#include "raw_handler.hpp"

#include "dbus_names.hpp"
#include "mcu_status.hpp"

#include <boost/asio/io_context.hpp>
#include <phosphor-logging/lg2.hpp>
#include <sdbusplus/asio/connection.hpp>
#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <chrono>
#include <exception>
#include <thread>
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

void setUpResponseObject()
{
    mcuIo = std::make_unique<boost::asio::io_context>();
    // Wraps the thread's default bus, the one the host daemon processes.
    auto conn = std::make_shared<sdbusplus::asio::connection>(*mcuIo);

    // No replacement of another owner and no queueing: an owned name ends
    // the set-up here.
    conn->request_name(mcu::responseService);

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

void registerCommand(ipmi::Cmd cmd, auto handler)
{
    ipmi::registerHandler(ipmi::prioOpenBmcBase, ipmi::netFnApp, cmd,
                          ipmi::Privilege::User, handler);
}

} // namespace

template <typename T>
unsigned char getMcuProperty(const std::string& name, T& value)
{
    // Closed (flushed first) on every way out of here.
    auto bus = sdbusplus::bus::new_system();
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

void register_tarvex_functions()
{
    setUpResponseObject();

    registerCommand(mcu::cmdGetPowerButtonStatus, ipmiGetPowerButtonStatus);
    registerCommand(mcu::cmdSetHardDishStatus, ipmiSetHardDishStatus);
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
    ipmiSetHardDishStatus(unsigned char id, unsigned char state)
{
    publish(mcu::propHardDishId, id);
    publish(mcu::propHardDishState, state);

    // The request thread blocks while the MCU takes the values over.
    bool confirmed = mcu::awaitConfirmation(
        [](unsigned char& confirmation) {
            getMcuProperty(mcu::propOperationOk, confirmation);
        },
        [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    if (!confirmed)
    {
        return ipmi::responseUnspecifiedError();
    }
    return ipmi::responseSuccess(mcu::ackNetFn, mcu::cmdSetHardDishStatus);
}

ipmi::RspType<unsigned char> ipmiGetPowerStatus()
{
    unsigned char voltage = 0;
    getMcuProperty(mcu::propVoltageState, voltage);
    return ipmi::responseSuccess(voltage);
}

ipmi::RspType<unsigned char> ipmiGetPowerButtonStatus()
{
    unsigned char button = 0;
    unsigned char result = getMcuProperty(mcu::propPowerButtonState, button);
    if (result == mcu::readOk)
    {
        lg2::info(
            "===============ipmiGetPowerButtonStatus {BUF0}===============",
            "BUF0", static_cast<unsigned int>(button));
    }
    return ipmi::responseSuccess(mcu::powerButtonStatusByte(result, button));
}
