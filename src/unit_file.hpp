#pragma once

#include "function_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unit-file lines as systemd reads the settings that carry a port: a
// socket's listener lines, where an empty assignment to any Listen*=
// setting resets the list (only the lines after the last reset are in
// force), and the SNMP agent's Environment=OPTIONS= assignment, where the
// last one in force wins and an empty Environment= drops the earlier ones.
// Everything reads one line at a time: no copy of a line is kept.
namespace tarvex::ipmi::unit_file
{

// The snmpd options line starts with this prefix; its quoted value holds
// the agent's options and its listening addresses.
inline constexpr std::string_view optionsPrefix = "Environment=OPTIONS=";
inline constexpr std::string_view agentOptions = "-Ls0-6d";

// Calls onLine for each line of the content, split at line feeds the way
// std::getline does: a carriage return stays part of its line and a final
// line feed ends the last line rather than starting an empty one.
void forEachLine(std::string_view content,
                 FunctionRef<void(std::string_view)> onLine);

// A port line begins with the key's characters exactly: no white space is
// skipped and nothing after the key is required.
bool isPortLine(std::string_view line, std::string_view key);

bool isOptionsLine(std::string_view line);

// An empty assignment to one of a socket's listener settings
// (ListenStream=, ListenDatagram=, ...; white space around the "=" and
// after it allowed): every earlier listener line of the unit is void.
bool isListenReset(std::string_view line);

// An assignment to one of a socket's listener settings, a reset included.
bool isListenLine(std::string_view line);

// An empty Environment= assignment: every earlier variable is dropped.
bool isEnvironmentReset(std::string_view line);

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

// Whether a port line's value is a listener of another kind, with no port
// to change: a socket path, an abstract "@name", or "vsock:" without a
// port.
bool isPortlessListener(std::string_view value);

// The port line in force for `key`, fed one line at a time: the first line
// after the last reset that is a port line and not a portless listener.
class PortScan
{
  public:
    explicit PortScan(std::string_view key) : key(key)
    {}

    void add(std::string_view line);

    // Whether a port line is in force: one a rewrite puts the port in.
    bool hasPortLine() const
    {
        return found;
    }
    // Its port, or the default when there is none, it has no "=", or its
    // value does not convert.
    PortReading reading(uint16_t defaultPort) const;

  private:
    std::string_view key;
    bool found = false;
    std::optional<uint16_t> port;
    // The port text that did not convert; kept only for that line.
    bool hasText = false;
    std::string text;
};

// The port the lines in force give, as PortScan reads them.
PortReading portFromLines(std::string_view content, std::string_view key,
                          uint16_t defaultPort);

// The content with each port line in force for `key` given the port, its
// address kept, and every other line (portless listeners, resets, lines
// before the last reset) as it was; every line then ends with a line
// feed. None when no port line is in force: there is nothing to change.
std::optional<std::string> replacePortLines(std::string_view content,
                                            std::string_view key,
                                            uint16_t port);

// Every listener line in force (of any Listen* setting, and the port lines
// for `key`), in order, each port line for `key` given the port: what a
// drop-in that resets the list has to list again.
std::vector<std::string> listenLinesInForce(std::string_view content,
                                            std::string_view key,
                                            uint16_t port);

// The SNMP agent's options value (the text between the quotes): its
// listening addresses are the arguments that are no option and no
// option's argument (net-snmp's snmpd reading), joined by ",", each
// "[TRANSPORT:]PORT", "[TRANSPORT:]HOST[:PORT]" or "[TRANSPORT:][IPV6][:PORT]";
// a UNIX socket carries no port. The port is the first internet address's,
// the default when it gives none.
PortReading agentPort(std::string_view options, uint16_t defaultPort);

// The options value with only the ports changed: each internet address's
// port is set (one without a port gets ":PORT"), and a value without any
// listening address gets " PORT" added ("-Ls0-6d PORT" for the unit's
// own "-Ls0-6d"; an empty value becomes that). None when addresses are
// there but none of them can carry a port.
std::optional<std::string> withAgentPort(std::string_view options,
                                         uint16_t port);

// The options line in force, fed one line at a time: the last options
// line after the last empty Environment=.
class OptionsScan
{
  public:
    void add(std::string_view line);

    bool hasOptionsLine() const
    {
        return found;
    }
    // The port of its quoted value, or the default when it has no quoted
    // value, the value is empty or gives no port.
    PortReading reading(uint16_t defaultPort) const;

  private:
    bool found = false;
    std::optional<uint16_t> port;
    bool hasText = false;
    std::string text;
};

PortReading snmpdPortFromLines(std::string_view content, uint16_t defaultPort);

// The key, "=", the address part kept from the line being replaced and
// the port in decimal.
std::string portLine(std::string_view key, uint16_t port,
                     std::string_view address = {});
// The simple options line: "-Ls0-6d", a space and the port, quoted.
std::string optionsLine(uint16_t port);

// An options line with the port put in its quoted value
// (withAgentPort); a line without a quoted value becomes the simple line.
// None when the value's addresses can carry no port.
std::optional<std::string> optionsLineWithPort(std::string_view line,
                                               uint16_t port);

// The content with the options line in force given the port, every other
// line as it was, every line then ending with a line feed. None when no
// options line is in force or it can carry no port.
std::optional<std::string> replaceOptionsLines(std::string_view content,
                                               uint16_t port);

} // namespace tarvex::ipmi::unit_file
