/*
 * Reads and rewrites port settings in unit file text held as a list of lines. Content is cut by
 * splitLines, searched or edited line by line, and put together again by joinLines. Reading and
 * rewriting a port line both go through splitPortValue, so the address a reading skips is the one
 * a rewrite keeps. Readings stop at the first matching line, while rewrites change every match. No
 * state is kept between calls.
 */
#include "unit_file.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

namespace tarvex::ipmi::unit_file
{

std::vector<std::string> splitLines(std::string_view content)
{
    std::vector<std::string> lines;
    while (!content.empty())
    {
        auto end = content.find('\n');
        if (end == std::string_view::npos)
        {
            lines.emplace_back(content);
            break;
        }
        lines.emplace_back(content.substr(0, end));
        // For "a\n" the rest is now empty and the loop ends with one line; "a\n\n" goes round
        // again and adds an empty second line.
        content.remove_prefix(end + 1);
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string content;
    for (const auto& line : lines)
    {
        content += line;
        content += '\n';
    }
    return content;
}

bool isPortLine(std::string_view line, std::string_view key)
{
    return line.starts_with(key);
}

bool isOptionsLine(std::string_view line)
{
    return line.starts_with(optionsPrefix);
}

bool hasPortLine(const std::vector<std::string>& lines, std::string_view key)
{
    return std::ranges::any_of(lines, [key](const std::string& line) {
        return isPortLine(line, key);
    });
}

bool hasOptionsLine(const std::vector<std::string>& lines)
{
    return std::ranges::any_of(
        lines, [](const std::string& line) { return isOptionsLine(line); });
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

// A plain range test does not depend on the locale and, unlike std::isdigit, is defined for
// negative char values.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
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

} // namespace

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

PortReading portFromLines(const std::vector<std::string>& lines,
                          std::string_view key, uint16_t defaultPort)
{
    for (const auto& line : lines)
    {
        if (!isPortLine(line, key))
        {
            continue;
        }
        auto equals = line.find('=');
        if (equals == std::string::npos)
        {
            // There is no port text to report here, so only the default goes back, and later
            // matching lines are not tried.
            return {defaultPort, std::nullopt};
        }
        const auto value = std::string_view(line).substr(equals + 1);
        return reading(splitPortValue(value).port, defaultPort);
    }
    return {defaultPort, std::nullopt};
}

PortReading snmpdPortFromLines(const std::vector<std::string>& lines,
                               uint16_t defaultPort)
{
    for (const auto& line : lines)
    {
        if (!isOptionsLine(line))
        {
            continue;
        }
        auto open = line.find('"');
        if (open == std::string::npos || open + 1 == line.size())
        {
            return {defaultPort, std::nullopt};
        }
        auto close = line.find('"', open + 1);
        if (close == std::string::npos)
        {
            return {defaultPort, std::nullopt};
        }
        auto value = line.substr(open + 1, close - open - 1);
        // An empty value or the bare agent options name no port, which is a valid setting: the
        // default is used and nothing is reported.
        if (value.empty() || value == agentOptions)
        {
            return {defaultPort, std::nullopt};
        }
        auto space = value.find(' ');
        if (space == std::string::npos)
        {
            return {defaultPort, std::nullopt};
        }
        // All that follows the first space has to convert: "-Ls0-6d 161" gives 161, while "-Ls0-6d
        // udp:161" gives the default and "udp:161" as the unconverted text.
        return reading(value.substr(space + 1), defaultPort);
    }
    return {defaultPort, std::nullopt};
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

std::vector<std::string> replacePortLines(std::vector<std::string> lines,
                                          std::string_view key, uint16_t port)
{
    for (auto& line : lines)
    {
        if (!isPortLine(line, key))
        {
            continue;
        }
        auto equals = line.find('=');
        std::string_view address;
        if (equals != std::string::npos)
        {
            address = splitPortValue(std::string_view(line).substr(equals + 1))
                          .address;
        }
        // The address view points into the line being replaced. portLine first builds a separate
        // string from it and only then is the line assigned, so the view is still valid when it is
        // read.
        line = portLine(key, port, address);
    }
    return lines;
}

std::vector<std::string> replaceOptionsLines(std::vector<std::string> lines,
                                             uint16_t port)
{
    for (auto& line : lines)
    {
        if (isOptionsLine(line))
        {
            // Unlike a port line, nothing of the old line is carried over: the fixed options and
            // the new port make up the whole value.
            line = optionsLine(port);
        }
    }
    return lines;
}

} // namespace tarvex::ipmi::unit_file
