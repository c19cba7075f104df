#include "unit_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

namespace tarvex::ipmi::unit_file
{

void forEachLine(std::string_view content,
                 FunctionRef<void(std::string_view)> onLine)
{
    while (!content.empty())
    {
        const auto end = content.find('\n');
        if (end == std::string_view::npos)
        {
            onLine(content);
            return;
        }
        onLine(content.substr(0, end));
        content.remove_prefix(end + 1);
    }
}

namespace
{

// What std::isspace counts as white space in the C locale, which is what
// the daemon runs with.
constexpr std::string_view whiteSpace = " \t\n\v\f\r";

std::string_view withoutLeadingSpace(std::string_view text)
{
    auto start = text.find_first_not_of(whiteSpace);
    return start == std::string_view::npos ? std::string_view{}
                                           : text.substr(start);
}

bool isBlank(std::string_view text)
{
    return text.find_first_not_of(whiteSpace) == std::string_view::npos;
}

// A plain range test does not depend on the locale and, unlike std::isdigit, is defined for
// negative char values.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool allDigits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, isDigit);
}

// What stands before the port's colon in "ADDRESS:PORT": an IPv4 address,
// an interface name, "vsock:CID"; no white space or brackets, and not all
// digits (such a value keeps the bare-port reading: the digits before the
// colon).
bool isHostAddress(std::string_view host)
{
    return !host.empty() &&
           host.find_first_of("[]") == std::string_view::npos &&
           host.find_first_of(whiteSpace) == std::string_view::npos &&
           !std::ranges::all_of(host, isDigit);
}

// The settings that add to a socket's one list of listeners; an empty
// assignment to any of them resets the whole list (systemd.socket(5)).
constexpr std::array<std::string_view, 8> listenKeys{
    "ListenStream",       "ListenDatagram",   "ListenSequentialPacket",
    "ListenFIFO",         "ListenSpecial",    "ListenNetlink",
    "ListenMessageQueue", "ListenUSBFunction"};

// The value of an assignment to `key` as systemd's parser sees it (white
// space allowed before the "="), or none when the line assigns another
// key.
std::optional<std::string_view> assignedValue(std::string_view line,
                                              std::string_view key)
{
    if (!line.starts_with(key))
    {
        return std::nullopt;
    }
    auto rest = line.substr(key.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with('='))
    {
        return std::nullopt;
    }
    return rest.substr(1);
}

} // namespace

bool isPortLine(std::string_view line, std::string_view key)
{
    return line.starts_with(key);
}

bool isOptionsLine(std::string_view line)
{
    return line.starts_with(optionsPrefix);
}

bool isListenLine(std::string_view line)
{
    return line.starts_with("Listen") &&
           std::ranges::any_of(listenKeys, [line](std::string_view key) {
               return assignedValue(line, key).has_value();
           });
}

bool isListenReset(std::string_view line)
{
    return line.starts_with("Listen") &&
           std::ranges::any_of(listenKeys, [line](std::string_view key) {
               auto value = assignedValue(line, key);
               return value && isBlank(*value);
           });
}

bool isEnvironmentReset(std::string_view line)
{
    auto value = assignedValue(line, "Environment");
    return value && isBlank(*value);
}

std::optional<uint16_t> convertPort(std::string_view text)
{
    text = withoutLeadingSpace(text);
    uint16_t port = 0;
    // from_chars takes no sign and no white space, and refuses what does
    // not fit 16 bits.
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), port, 10);
    // `end` is not looked at, so "623abc" gives 623. "70000" fails as out of range and "-1" as no
    // number, and both give none.
    if (ec != std::errc{})
    {
        return std::nullopt;
    }
    return port;
}

namespace
{

PortReading reading(std::string_view text, uint16_t defaultPort)
{
    const auto port = convertPort(text);
    if (!port)
    {
        // The text is copied because the view may point into a temporary string, as it does when
        // snmpdPortFromLines calls this.
        return {defaultPort, std::string(text)};
    }
    return {*port, std::nullopt};
}

} // namespace

// Both returned views point into the caller's text, which must outlive them.
PortValue splitPortValue(std::string_view value)
{
    const std::string_view text = withoutLeadingSpace(value);
    size_t colon = std::string_view::npos;
    // In brackets only a colon right after the closing one counts, so those inside an IPv6 address
    // are passed over: "[::]:623" splits into "[::]:" and "623".
    if (text.starts_with('['))
    {
        auto close = text.find(']');
        if (close != std::string_view::npos && close + 1 < text.size() &&
            text[close + 1] == ':')
        {
            colon = close + 1;
        }
    }
    else
    {
        // The last colon, so that "vsock:CID:PORT" keeps its CID.
        auto last = text.rfind(':');
        if (last != std::string_view::npos &&
            isHostAddress(text.substr(0, last)))
        {
            colon = last;
        }
    }
    // Only an address followed by a number: "[::]:" alone, or a colon in
    // some other text, keeps the bare-port reading.
    if (colon == std::string_view::npos || colon + 1 == text.size() ||
        !isDigit(text[colon + 1]))
    {
        // The empty address makes a rewrite replace the whole value: "623:9" reads as 623, and
        // after a rewrite only the new port stands there.
        return {{}, value};
    }
    // The colon stays with the address, so portLine can append the port directly: "vsock:2:623"
    // gives "vsock:2:" and "623".
    return {text.substr(0, colon + 1), text.substr(colon + 1)};
}

bool isPortlessListener(std::string_view value)
{
    const auto text = withoutLeadingSpace(value);
    if (text.starts_with('/') || text.starts_with('@'))
    {
        return true;
    }
    // "vsock:CID:PORT" and "vsock::PORT" carry a port; "vsock:CID" does
    // not, and its CID is no port.
    constexpr std::string_view vsock = "vsock:";
    if (!text.starts_with(vsock))
    {
        return false;
    }
    return text.find(':', vsock.size()) == std::string_view::npos ||
           splitPortValue(text).address.empty();
}

namespace
{

// A port line's value after its first "=", or none for a line without one.
std::optional<std::string_view> portLineValue(std::string_view line)
{
    auto equals = line.find('=');
    if (equals == std::string_view::npos)
    {
        return std::nullopt;
    }
    return line.substr(equals + 1);
}

// A port line for `key` that is neither a reset nor a portless listener:
// the ones a port change rewrites.
bool givesPort(std::string_view line, std::string_view key)
{
    if (!isPortLine(line, key) || isListenReset(line))
    {
        return false;
    }
    auto value = portLineValue(line);
    return !value || !isPortlessListener(*value);
}

std::string rewrittenPortLine(std::string_view line, std::string_view key,
                              uint16_t port)
{
    auto value = portLineValue(line);
    return portLine(
        key, port, value ? splitPortValue(*value).address : std::string_view{});
}

} // namespace

void PortScan::add(std::string_view line)
{
    if (isListenReset(line))
    {
        found = false;
        return;
    }
    if (found || !givesPort(line, key))
    {
        return;
    }
    found = true;
    port.reset();
    hasText = false;
    auto value = portLineValue(line);
    if (!value)
    {
        return;
    }
    const auto portText = splitPortValue(*value).port;
    port = convertPort(portText);
    if (!port)
    {
        hasText = true;
        text.assign(portText);
    }
}

PortReading PortScan::reading(uint16_t defaultPort) const
{
    if (found && port)
    {
        return {*port, std::nullopt};
    }
    if (found && hasText)
    {
        return {defaultPort, text};
    }
    return {defaultPort, std::nullopt};
}

PortReading portFromLines(std::string_view content, std::string_view key,
                          uint16_t defaultPort)
{
    PortScan scan(key);
    forEachLine(content, [&scan](std::string_view line) { scan.add(line); });
    return scan.reading(defaultPort);
}

namespace
{

// One pass over the content for a rewrite that touches only the lines in
// force: the text up to the end of the last reset stays as it is, and
// `rewritten` holds what follows it, each line given by `lineOut` (true
// when it changed the line). None when no line after the last reset
// changed.
template <typename IsReset, typename LineOut>
std::optional<std::string> rewriteInForce(std::string_view content,
                                          IsReset isReset, LineOut lineOut)
{
    std::string rewritten;
    rewritten.reserve(content.size() + 16);
    size_t keptEnd = 0;
    bool changed = false;
    forEachLine(content, [&](std::string_view line) {
        const size_t lineEnd =
            static_cast<size_t>(line.data() - content.data()) + line.size();
        if (isReset(line))
        {
            // The reset's own line feed, or none at the end of the file.
            keptEnd = std::min(lineEnd + 1, content.size());
            rewritten.clear();
            changed = false;
            return;
        }
        changed = lineOut(line, rewritten) || changed;
        rewritten += '\n';
    });
    if (!changed)
    {
        return std::nullopt;
    }
    std::string out;
    out.reserve(keptEnd + 1 + rewritten.size());
    out.append(content.substr(0, keptEnd));
    if (!out.empty() && out.back() != '\n')
    {
        out += '\n';
    }
    out += rewritten;
    return out;
}

} // namespace

std::optional<std::string> replacePortLines(std::string_view content,
                                            std::string_view key, uint16_t port)
{
    return rewriteInForce(content, isListenReset,
                          [key, port](std::string_view line, std::string& out) {
                              if (!givesPort(line, key))
                              {
                                  out += line;
                                  return false;
                              }
                              out += rewrittenPortLine(line, key, port);
                              return true;
                          });
}

std::vector<std::string> listenLinesInForce(std::string_view content,
                                            std::string_view key, uint16_t port)
{
    std::vector<std::string> lines;
    forEachLine(content, [&](std::string_view line) {
        if (isListenReset(line))
        {
            lines.clear();
        }
        else if (givesPort(line, key))
        {
            lines.push_back(rewrittenPortLine(line, key, port));
        }
        else if (isListenLine(line) || isPortLine(line, key))
        {
            lines.emplace_back(line);
        }
    });
    return lines;
}

namespace
{

// snmpd's options that take an argument, attached or as the next word
// (net-snmp's agent option string); "-D" takes one only attached, and
// "--NAME=VALUE" is one word.
constexpr std::string_view argumentOptions = "cIlLmMnpPSYgux";

// The -L log option's argument: "f" (file) and "s" (syslog facility) with
// nothing after them, and "F" and "S" with only a priority after them,
// take the next word too.
bool logOptionTakesNextWord(std::string_view argument)
{
    if (argument.empty())
    {
        return false;
    }
    const char kind = argument.front();
    const auto rest = argument.substr(1);
    if (kind == 'f' || kind == 's')
    {
        return rest.empty();
    }
    if (kind == 'F' || kind == 'S')
    {
        return rest.find_first_not_of("0123456789-") == std::string_view::npos;
    }
    return false;
}

// How many following words an option word takes as arguments.
size_t optionArguments(std::string_view word)
{
    for (size_t i = 1; i < word.size(); ++i)
    {
        const char c = word[i];
        if (c == '-' || c == 'D')
        {
            return 0;
        }
        if (argumentOptions.find(c) == std::string_view::npos)
        {
            continue;
        }
        const auto attached = word.substr(i + 1);
        if (c == 'L')
        {
            return attached.empty()
                       ? 1
                       : (logOptionTakesNextWord(attached) ? 1 : 0);
        }
        return attached.empty() ? 1 : 0;
    }
    return 0;
}

// Calls onWord for each listening-address word of the options value.
// True when the last option still waits for its argument: a word added
// at the end would be taken as that.
bool forEachAddressWord(std::string_view options,
                        FunctionRef<void(std::string_view)> onWord)
{
    size_t skip = 0;
    bool optionsEnded = false;
    // After a bare "-L", whether its argument takes one more word.
    bool logArgument = false;
    while (true)
    {
        const auto start = options.find_first_not_of(whiteSpace);
        if (start == std::string_view::npos)
        {
            return skip > 0;
        }
        options.remove_prefix(start);
        const auto end =
            std::min(options.find_first_of(whiteSpace), options.size());
        const auto word = options.substr(0, end);
        options.remove_prefix(end);
        if (skip > 0)
        {
            --skip;
            if (logArgument && logOptionTakesNextWord(word))
            {
                ++skip;
            }
            logArgument = false;
        }
        else if (!optionsEnded && word == "--")
        {
            optionsEnded = true;
        }
        else if (!optionsEnded && word.size() > 1 && word.front() == '-')
        {
            skip = optionArguments(word);
            logArgument = skip > 0 && word.back() == 'L';
        }
        else
        {
            onWord(word);
        }
    }
}

// The internet transports an address may name; the others (unix:, ...)
// carry no port.
constexpr std::array<std::string_view, 12> internetTransports{
    "udp",     "tcp",     "udp6",    "tcp6",   "udpv6", "tcpv6",
    "udpipv6", "tcpipv6", "dtlsudp", "tlstcp", "dtls",  "tls"};

// The transports without a port.
constexpr std::array<std::string_view, 6> otherTransports{
    "unix", "ipx", "aal5pvc", "pvc", "callback", "alias"};

// Transport names are matched without regard to case.
template <size_t N>
bool isOneOf(std::string_view name,
             const std::array<std::string_view, N>& transports)
{
    return std::ranges::any_of(transports, [name](auto transport) {
        return name.size() == transport.size() &&
               std::ranges::equal(name, transport, [](char a, char b) {
                   return (a | 0x20) == b;
               });
    });
}

bool isInternetTransport(std::string_view name)
{
    return isOneOf(name, internetTransports);
}

bool isOtherTransport(std::string_view name)
{
    return isOneOf(name, otherTransports);
}

// One listening address: where its port text is, or where a port would go
// for an internet address without one; neither for another transport.
struct AgentAddress
{
    bool internet = false;
    std::string_view port;
    // For an internet address without a port: the address text, ":PORT"
    // to follow it.
    std::string_view host;
};

AgentAddress agentAddress(std::string_view address)
{
    auto rest = address;
    if (auto colon = rest.find(':'); colon != std::string_view::npos)
    {
        const auto transport = rest.substr(0, colon);
        if (isInternetTransport(transport))
        {
            rest.remove_prefix(colon + 1);
        }
        else if (isOtherTransport(transport))
        {
            return {};
        }
    }
    // A word "-" is no option, but given a port it would read as one.
    if (rest.empty() || rest.starts_with('/') || rest.starts_with('-'))
    {
        return {};
    }
    if (allDigits(rest))
    {
        return {true, rest, {}};
    }
    if (rest.starts_with('['))
    {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
        {
            return {};
        }
        if (close + 1 == rest.size())
        {
            return {true, {}, address};
        }
        const auto port = rest.substr(close + 1);
        if (port.size() > 1 && port.front() == ':' && allDigits(port.substr(1)))
        {
            return {true, port.substr(1), {}};
        }
        return {};
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos)
    {
        // A host named like a transport would turn into that transport
        // with ":PORT" after it: left as it is.
        if (isInternetTransport(rest) || isOtherTransport(rest))
        {
            return {};
        }
        return {true, {}, address};
    }
    const auto port = rest.substr(colon + 1);
    if (rest.substr(0, colon).find(':') == std::string_view::npos &&
        allDigits(port))
    {
        return {true, port, {}};
    }
    // A bare IPv6 address, or text that is no address.
    return {};
}

// Calls onAddress for each listening address of the options value.
bool forEachAgentAddress(std::string_view options,
                         FunctionRef<void(std::string_view)> onAddress)
{
    return forEachAddressWord(options, [&](std::string_view word) {
        while (true)
        {
            const auto comma = word.find(',');
            onAddress(word.substr(0, comma));
            if (comma == std::string_view::npos)
            {
                return;
            }
            word.remove_prefix(comma + 1);
        }
    });
}

} // namespace

namespace
{

// The port text of the first internet address: empty when that address
// has no port, none when there is no internet address.
std::optional<std::string_view> agentPortText(std::string_view options)
{
    std::optional<std::string_view> found;
    forEachAgentAddress(options, [&found](std::string_view address) {
        if (found)
        {
            return;
        }
        const auto parsed = agentAddress(address);
        if (parsed.internet)
        {
            found = parsed.port;
        }
    });
    return found;
}

} // namespace

PortReading agentPort(std::string_view options, uint16_t defaultPort)
{
    const auto text = agentPortText(options);
    if (!text || text->empty())
    {
        return {defaultPort, std::nullopt};
    }
    return reading(*text, defaultPort);
}

std::optional<std::string> withAgentPort(std::string_view options,
                                         uint16_t port)
{
    const std::string number = std::to_string(port);
    if (isBlank(options))
    {
        return std::string(agentOptions) + " " + number;
    }
    std::string out;
    out.reserve(options.size() + 8);
    // The text up to here is copied as it is.
    const char* copied = options.data();
    bool anyAddress = false;
    bool changed = false;
    const bool awaitsArgument =
        forEachAgentAddress(options, [&](std::string_view address) {
            anyAddress = true;
            const auto parsed = agentAddress(address);
            if (!parsed.internet)
            {
                return;
            }
            changed = true;
            if (!parsed.port.empty())
            {
                out.append(copied, parsed.port.data());
                out += number;
                copied = parsed.port.data() + parsed.port.size();
            }
            else
            {
                const char* end = parsed.host.data() + parsed.host.size();
                out.append(copied, end);
                out += ':';
                out += number;
                copied = end;
            }
        });
    if (!anyAddress)
    {
        if (awaitsArgument)
        {
            // The last option would take the port as its argument.
            return std::nullopt;
        }
        out.assign(options);
        if (out.find_last_not_of(whiteSpace) + 1 == out.size())
        {
            out += ' ';
        }
        out += number;
        return out;
    }
    if (!changed)
    {
        return std::nullopt;
    }
    out.append(copied, options.data() + options.size());
    return out;
}

namespace
{

// The quoted value of an options line: between its first double quote and
// the next one.
std::optional<std::string_view> quotedOptions(std::string_view line)
{
    const auto open = line.find('"');
    if (open == std::string_view::npos || open + 1 == line.size())
    {
        return std::nullopt;
    }
    const auto close = line.find('"', open + 1);
    if (close == std::string_view::npos)
    {
        return std::nullopt;
    }
    return line.substr(open + 1, close - open - 1);
}

} // namespace

void OptionsScan::add(std::string_view line)
{
    if (isEnvironmentReset(line))
    {
        found = false;
        return;
    }
    if (!isOptionsLine(line))
    {
        return;
    }
    // A later assignment of the variable replaces the earlier one.
    found = true;
    port.reset();
    hasText = false;
    const auto options = quotedOptions(line);
    const auto portText =
        options ? agentPortText(*options) : std::optional<std::string_view>{};
    if (!portText || portText->empty())
    {
        return;
    }
    port = convertPort(*portText);
    if (!port)
    {
        hasText = true;
        text.assign(*portText);
    }
}

PortReading OptionsScan::reading(uint16_t defaultPort) const
{
    if (found && port)
    {
        return {*port, std::nullopt};
    }
    if (found && hasText)
    {
        return {defaultPort, text};
    }
    return {defaultPort, std::nullopt};
}

PortReading snmpdPortFromLines(std::string_view content, uint16_t defaultPort)
{
    OptionsScan scan;
    forEachLine(content, [&scan](std::string_view line) { scan.add(line); });
    return scan.reading(defaultPort);
}

std::string portLine(std::string_view key, uint16_t port,
                     std::string_view address)
{
    std::string line(key);
    line += '=';
    line += address;
    line += std::to_string(port);
    return line;
}

std::string optionsLine(uint16_t port)
{
    std::string line(optionsPrefix);
    line += '"';
    line += agentOptions;
    line += ' ';
    line += std::to_string(port);
    line += '"';
    return line;
}

std::optional<std::string> optionsLineWithPort(std::string_view line,
                                               uint16_t port)
{
    const auto options = quotedOptions(line);
    if (!options)
    {
        return optionsLine(port);
    }
    auto value = withAgentPort(*options, port);
    if (!value)
    {
        return std::nullopt;
    }
    std::string out(
        line.substr(0, static_cast<size_t>(options->data() - line.data())));
    out += *value;
    out += line.substr(static_cast<size_t>(options->data() - line.data()) +
                       options->size());
    return out;
}

std::optional<std::string> replaceOptionsLines(std::string_view content,
                                               uint16_t port)
{
    // The options line in force is the last one after the last reset.
    size_t last = std::string_view::npos;
    forEachLine(content, [&](std::string_view line) {
        if (isEnvironmentReset(line))
        {
            last = std::string_view::npos;
        }
        else if (isOptionsLine(line))
        {
            last = static_cast<size_t>(line.data() - content.data());
        }
    });
    if (last == std::string_view::npos)
    {
        return std::nullopt;
    }
    const auto rest = content.substr(last);
    const auto line = rest.substr(0, rest.find('\n'));
    auto replaced = optionsLineWithPort(line, port);
    if (!replaced)
    {
        return std::nullopt;
    }
    std::string out;
    out.reserve(content.size() + 16);
    out.append(content.substr(0, last));
    out += *replaced;
    out += '\n';
    if (line.size() < rest.size())
    {
        out.append(rest.substr(line.size() + 1));
    }
    if (out.back() != '\n')
    {
        out += '\n';
    }
    return out;
}

} // namespace tarvex::ipmi::unit_file
