#pragma once

#include <cstdint>

namespace tarvex::ipmi
{

// The network service named by one request byte. Every byte value can
// arrive; only the enumerators below name a service.
enum class ProtocolType : uint8_t
{
    ssh = 0,
    ipmi = 1,
    https = 2,
    kvm = 3,
    snmp = 4,
};

} // namespace tarvex::ipmi
