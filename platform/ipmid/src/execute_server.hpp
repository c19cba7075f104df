#pragma once

#include <systemd/sd-bus.h>

#include <ipmid/types.hpp>

#include <functional>
#include <memory>

namespace ipmid::execute
{

constexpr const char* serviceName = "xyz.openbmc_project.Ipmi.Host";
constexpr const char* objectPath = "/xyz/openbmc_project/Ipmi";
constexpr const char* interfaceName = "xyz.openbmc_project.Ipmi.Server";

using Execute = std::function<ipmi::Response(const ipmi::Request&)>;

// The "execute" method on the daemon's bus; the vtable is removed when
// this object goes away.
class Server
{
  public:
    // Throws std::system_error when the vtable cannot be added.
    Server(sd_bus* bus, Execute execute);

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

  private:
    static int onExecute(sd_bus_message* msg, void* userdata,
                         sd_bus_error* error);

    Execute execute;
    std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> slot{
        nullptr, &sd_bus_slot_unref};
};

} // namespace ipmid::execute
