#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::ipmi::unit_file
{

// The snmpd options line starts with this prefix; its quoted value holds
// the agent's fixed options, a space and the port.
inline constexpr std::string_view optionsPrefix = "Environment=OPTIONS=";
inline constexpr std::string_view agentOptions = "-Ls0-6d";

// Splits file content at line feeds the way std::getline does: a carriage
// return stays part of its line and a final line feed ends the last line
// rather than starting an empty one.
std::vector<std::string> splitLines(std::string_view content);

// Every line followed by one line feed, so a file whose last line had none
// gets one on rewrite.
std::string joinLines(const std::vector<std::string>& lines);

// A port line begins with the key's characters exactly: no white space is
// skipped and nothing after the key is required.
bool isPortLine(std::string_view line, std::string_view key);

bool isOptionsLine(std::string_view line);

// Whether a rewrite has a line to put the port in: a port line for `key`,
// or for the SNMP agent an options line.
bool hasPortLine(const std::vector<std::string>& lines, std::string_view key);
bool hasOptionsLine(const std::vector<std::string>& lines);

// A port text's number: leading white space skipped, then the decimal
// digits up to the first other character. No digits, a sign, or a number
// above 65535 is no usable port: none. Parsed straight into 16 bits, so a
// file reads the same on a 32-bit BMC and a 64-bit host.
std::optional<uint16_t> convertPort(std::string_view text);

// The port some lines give: the default when they hold none or an unusable
// one, and then, when a port text was there but did not convert, that text
// (the caller, which knows the file, reports it).
struct PortReading
{
    uint16_t port = 0;
    std::optional<std::string> unconverted;

    bool operator==(const PortReading&) const = default;
};

// A port line's value split where a rewrite puts the new port: the
// address in a form systemd accepts ("192.0.2.5:", "[::]:" with any
// leading white space dropped), empty for a bare port, and the port text.
struct PortValue
{
    std::string_view address;
    std::string_view port;
};
PortValue splitPortValue(std::string_view value);

// The port of the first port line for `key`, or the default when there is
// no such line, it has no "=", or its value does not convert.
PortReading portFromLines(const std::vector<std::string>& lines,
                          std::string_view key, uint16_t defaultPort);

// The port in the first snmpd options line, or the default.
PortReading snmpdPortFromLines(const std::vector<std::string>& lines,
                               uint16_t defaultPort);

// The key, "=", the address part kept from the line being replaced and
// the port in decimal.
std::string portLine(std::string_view key, uint16_t port,
                     std::string_view address = {});
std::string optionsLine(uint16_t port);

// Every port line for `key` (not only the first) becomes the written form,
// each keeping its own address; all other lines stay as they were, in
// order.
std::vector<std::string> replacePortLines(std::vector<std::string> lines,
                                          std::string_view key, uint16_t port);

std::vector<std::string> replaceOptionsLines(std::vector<std::string> lines,
                                             uint16_t port);

} // namespace tarvex::ipmi::unit_file
