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

// A socket's drop-in: the section, the reset (which empties the unit's
// whole list of listeners), then `listenLines`: the listeners in force,
// port lines already given the new port (unit_file::listenLinesInForce).
std::string socketContent(std::string_view section, std::string_view key,
                          const std::vector<std::string>& listenLines);

// The SNMP agent's: the options line in force with the new port in it,
// which overrides the unit file's assignment of the same variable.
std::string snmpdContent(std::string_view optionsLine);

// Puts content in the drop-in crash-safely: its directory is made when
// missing; a new drop-in is first made empty (which systemd reads as no
// setting), then filled by a replacement that leaves the old or the new
// content at any moment. False when the directory cannot be made or the
// file cannot be written; nothing half written is left.
bool write(const std::string& dropIn, std::string_view content);

// Takes the drop-in away crash-safely: first emptied (no setting), then
// removed and its directory flushed. True when it is gone.
bool remove(const std::string& dropIn);

// The port in effect as systemd reads the unit: the unit file's lines,
// then the drop-in's (which win where they reset or assign again); the
// default as for a unit file alone.
uint16_t socketPort(const std::string& dropIn, const std::string& unitPath,
                    std::string_view key, uint16_t defaultPort);
uint16_t snmpdPort(const std::string& dropIn, const std::string& unitPath,
                   uint16_t defaultPort);

// Writes the drop-in for a new port, from the lines in effect now (the
// unit file's and the drop-in's, read as above). False, with nothing
// written, when no line in force can take the port, as for a unit file
// rewrite.
bool setSocketPort(const std::string& dropIn, const std::string& unitPath,
                   std::string_view key, uint16_t port);
bool setSnmpdPort(const std::string& dropIn, const std::string& unitPath,
                  uint16_t port);

} // namespace tarvex::ipmi::drop_in
