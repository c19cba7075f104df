#pragma once

#include "protocol_type.hpp"

#include <cstdint>
#include <string>

namespace tarvex::ipmi
{

// The back-end of the OEM command: each operation does the work of one
// sub-command against the BMC's services and returns a completion code.
// Every member is a forwarder (cmd_control.cpp) into the function named
// beside it; the tests' recording back-end links in place of that file.
class TarvexCmdControl
{
  public:
    // power::setThreshold, power.cpp
    unsigned char setPowerThdProperty(uint16_t value,
                                      const std::string& property);
    // power::getThreshold, power.cpp
    unsigned char getPowerThdProperty(uint16_t* value,
                                      const std::string& property);
    // power::getReading, power.cpp
    unsigned char getPower(uint16_t* power, const std::string& property);
    // factory_reset::request, factory_reset.cpp
    unsigned char setFactoryReset(uint8_t selector);
    // firmware::update, firmware_update.cpp
    unsigned char updateFirmware(const std::string& serverAddress,
                                 const std::string& fileName);
    // services::getState, service_control.cpp
    unsigned char getProtocolState(ProtocolType type, bool* state,
                                   uint16_t* port);
    // services::setState, service_control.cpp
    unsigned char setProtocolState(ProtocolType type, bool enable);
    // services::setPort, service_control.cpp
    unsigned char setProtocolPort(ProtocolType type, uint16_t port);
    // password_policy::get, password_policy.cpp
    unsigned char getUserPasswordComplexity(uint8_t* complexity,
                                            uint8_t* minLength);
    // password_policy::set, password_policy.cpp
    unsigned char setUserPasswordComplexity(uint8_t complexity,
                                            uint8_t minLength);
};

} // namespace tarvex::ipmi
