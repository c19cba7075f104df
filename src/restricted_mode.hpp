#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The OEM command in the host's restricted mode: while the host's
// RestrictionMode is Whitelist, a request from the system interface may
// run only the sub-commands that read. ipmid's allowlist filter passes or
// refuses a NetFn and command as a whole and cannot tell them apart, so
// the provider refuses the others itself, with the filter's 0xD4.
namespace tarvex::ipmi::restricted_mode
{

// The host's system interface (KCS, BT), the only channel the mode limits.
inline constexpr int systemInterfaceChannel = 0x0F;
inline constexpr uint8_t oemNetFn = 0x2E;
inline constexpr unsigned char ccInsufficientPrivilege = 0xD4;

inline constexpr const char* modeInterface =
    "xyz.openbmc_project.Control.Security.RestrictionMode";
inline constexpr const char* modeProperty = "RestrictionMode";
// The mode that restricts: Whitelist up to 2023, renamed Allowlist since.
inline constexpr const char* restrictingMode =
    "xyz.openbmc_project.Control.Security.RestrictionMode.Modes.Whitelist";
inline constexpr const char* restrictingModeRenamed =
    "xyz.openbmc_project.Control.Security.RestrictionMode.Modes.Allowlist";

// 01 get power threshold, 02 get power, 05 get service state and port,
// 09 get password policy.
constexpr bool isReadSubCommand(uint8_t subCommand)
{
    return subCommand == 0x01 || subCommand == 0x02 || subCommand == 0x05 ||
           subCommand == 0x09;
}

// Whether the mode decides this request: the vendor's OEM command, from
// the system interface, with anything but a read sub-command (an empty one
// included). `raw` is the whole request, the IANA bytes first.
constexpr bool dependsOnMode(int channel, uint8_t netFn, uint8_t cmd,
                             std::span<const uint8_t> raw, uint32_t iana,
                             uint8_t oemCmd)
{
    if (channel != systemInterfaceChannel || netFn != oemNetFn ||
        cmd != oemCmd || raw.size() < 3)
    {
        return false;
    }
    const uint32_t requested = static_cast<uint32_t>(raw[0]) |
                               (static_cast<uint32_t>(raw[1]) << 8) |
                               (static_cast<uint32_t>(raw[2]) << 16);
    if (requested != iana)
    {
        return false;
    }
    return raw.size() == 3 || !isReadSubCommand(raw[3]);
}

// Read as ipmid's filter reads it: only Whitelist (Allowlist) restricts.
inline bool restricts(const std::string& mode)
{
    return mode == restrictingMode || mode == restrictingModeRenamed;
}

} // namespace tarvex::ipmi::restricted_mode
