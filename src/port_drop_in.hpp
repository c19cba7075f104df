#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Port changes as systemd drop-ins: /etc/systemd/system/<unit>.d/ holds the
// provider's file, which resets the unit's list setting and sets the new
// port, so the unit files under /lib (read-only on UBI and eMMC images, and
// replaced by every firmware update) are never written.
namespace tarvex::ipmi::drop_in
{

inline constexpr std::string_view fileName = "tarvex-port.conf";

// <dir>/<unit file's name>.d/tarvex-port.conf: a template's drop-in
// ("phosphor-ipmi-net@.socket.d") covers all its instances.
std::string path(std::string_view dir, std::string_view unitPath);

// The port lines for `key` that are in effect after the file's lines: those
// after its last empty assignment ("KEY=", which resets the list), or all
// of them when there is none.
std::vector<std::string>
    effectivePortLines(const std::vector<std::string>& lines,
                       std::string_view key);

// A socket's drop-in: the section, the reset, then each of `portLines` (the
// ones in effect now) with its address kept and the new port.
std::string socketContent(std::string_view section, std::string_view key,
                          const std::vector<std::string>& portLines,
                          uint16_t port);

// The SNMP agent's: its options line with the new port, which overrides
// the unit file's assignment of the same variable.
std::string snmpdContent(uint16_t port);

// Puts content in the drop-in crash-safely: its directory is made when
// missing; a new drop-in is first made empty (which systemd reads as no
// setting), then filled by a replacement that leaves the old or the new
// content at any moment. False when the directory cannot be made or the
// file cannot be written; nothing half written is left.
bool write(const std::string& dropIn, std::string_view content);

// The port in effect: the drop-in's when it sets one, else the unit file's
// (or the default, as for a unit file alone).
uint16_t socketPort(const std::string& dropIn, const std::string& unitPath,
                    std::string_view key, uint16_t defaultPort);
uint16_t snmpdPort(const std::string& dropIn, const std::string& unitPath,
                   uint16_t defaultPort);

// Writes the drop-in for a new port, from the lines in effect now (the
// drop-in's, else the unit file's). False, with nothing written, when
// neither holds a line for the port, as for a unit file rewrite.
bool setSocketPort(const std::string& dropIn, const std::string& unitPath,
                   std::string_view key, uint16_t port);
bool setSnmpdPort(const std::string& dropIn, const std::string& unitPath,
                  uint16_t port);

} // namespace tarvex::ipmi::drop_in
