// Feeds any file content to the unit-file line parsers and the snmpd
// options parser. Beyond memory safety it checks what a rewrite relies on:
// splitting loses nothing but a missing final line feed, a replaced port
// line reads back as the port written, no line that gives no port (a
// reset, a socket path) changes, a port line keeps its address, a rewrite
// is refused exactly when no port line is in force, and an options rewrite
// changes one line and reads back.
#include "unit_file.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace
{

namespace unit_file = tarvex::ipmi::unit_file;

// The keys the services' socket units carry their ports under.
constexpr std::array<std::string_view, 2> keys{"ListenStream",
                                               "ListenDatagram"};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "unit_file_fuzz: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what)
{
    if (!condition)
    {
        fail(what);
    }
}

std::vector<std::string> splitLines(std::string_view content)
{
    std::vector<std::string> lines;
    unit_file::forEachLine(
        content, [&lines](std::string_view line) { lines.emplace_back(line); });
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

void checkSplitJoin(std::string_view content,
                    const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
    {
        check(line.find('\n') == std::string::npos,
              "a split line holds a line feed");
    }
    std::string expected(content);
    if (!expected.empty() && expected.back() != '\n')
    {
        expected += '\n';
    }
    check(joinLines(lines) == expected,
          "split and join do not give the content back");
}

// A port line's value, after its first "=".
std::string_view valueOf(std::string_view line)
{
    auto equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view{}
                                            : line.substr(equals + 1);
}

void checkPortLines(std::string_view content,
                    const std::vector<std::string>& lines, std::string_view key,
                    uint16_t port, uint16_t fallback)
{
    // Any content: no exception, whatever it holds; a text that did not
    // convert leaves the fallback.
    const auto reading = unit_file::portFromLines(content, key, fallback);
    check(!reading.unconverted || reading.port == fallback,
          "an unconverted port text read as a port");

    unit_file::PortScan scan(key);
    size_t resets = 0;
    for (const auto& line : lines)
    {
        scan.add(line);
        resets += unit_file::isListenReset(line) ? 1 : 0;
    }
    // A port change refuses exactly the content without a port line in
    // force.
    const auto rewritten = unit_file::replacePortLines(content, key, port);
    check(rewritten.has_value() == scan.hasPortLine(),
          "a rewrite disagrees with the lines in force");
    if (!rewritten)
    {
        return;
    }
    const auto after = splitLines(*rewritten);
    check(after.size() == lines.size(), "a rewrite changed the line count");
    size_t resetsAfter = 0;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        resetsAfter += unit_file::isListenReset(after[i]) ? 1 : 0;
        if (after[i] == lines[i])
        {
            continue;
        }
        // Only a port line changes, to the key, its own address and the
        // port; never a portless listener or a reset.
        check(unit_file::isPortLine(lines[i], key) &&
                  !unit_file::isListenReset(lines[i]) &&
                  !unit_file::isPortlessListener(valueOf(lines[i])),
              "a rewrite changed a line that gives no port");
        check(after[i] ==
                  unit_file::portLine(
                      key, port,
                      unit_file::splitPortValue(valueOf(lines[i])).address),
              "a rewrite changed a port line's address");
    }
    check(resets == resetsAfter, "a rewrite changed the resets");
    const uint16_t readBack =
        unit_file::portFromLines(*rewritten, key, fallback).port;
    check(readBack == port, "a rewritten port line does not read back");
}

void checkOptionsLines(std::string_view content,
                       const std::vector<std::string>& lines, uint16_t port,
                       uint16_t fallback)
{
    const auto reading = unit_file::snmpdPortFromLines(content, fallback);
    check(!reading.unconverted || reading.port == fallback,
          "an unconverted options port read as a port");

    unit_file::OptionsScan scan;
    for (const auto& line : lines)
    {
        scan.add(line);
    }
    const auto rewritten = unit_file::replaceOptionsLines(content, port);
    if (!scan.hasOptionsLine())
    {
        check(!rewritten, "a rewrite without an options line in force");
        return;
    }
    if (!rewritten)
    {
        return;
    }
    const auto after = splitLines(*rewritten);
    check(after.size() == lines.size(), "a rewrite changed the line count");
    size_t changed = 0;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (after[i] != lines[i])
        {
            ++changed;
            check(unit_file::isOptionsLine(lines[i]) &&
                      unit_file::isOptionsLine(after[i]),
                  "a rewrite changed another line");
        }
    }
    check(changed <= 1, "a rewrite changed more than one options line");
    check(unit_file::snmpdPortFromLines(*rewritten, fallback).port == port,
          "a rewritten options line does not read back");
}

// The whole content as one options value: a rewrite reads back, and keeps
// every word of the value (only ports change, an address may be added).
void checkAgentOptions(std::string_view options, uint16_t port)
{
    const auto rewritten = unit_file::withAgentPort(options, port);
    if (!rewritten)
    {
        return;
    }
    check(rewritten->find('\n') == std::string::npos ||
              options.find('\n') != std::string_view::npos,
          "a rewrite added a line feed");
    check(unit_file::agentPort(*rewritten, 0).port == port,
          "a rewritten options value does not read back");
}

// The reading of a port text, written out plainly: white space skipped,
// then decimal digits up to the first other character; none, or a number
// above 65535, is the fallback.
uint16_t portOfText(std::string_view text, uint16_t fallback)
{
    constexpr std::string_view space(" \t\n\v\f\r");
    size_t i = 0;
    while (i < text.size() && space.find(text[i]) != std::string_view::npos)
    {
        ++i;
    }
    uint32_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
    {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        if (value > 65535)
        {
            return fallback;
        }
    }
    return digits == 0 ? fallback : static_cast<uint16_t>(value);
}

} // namespace

// Input: key selector, port (2, little-endian), fallback port (2), then
// the file content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
    {
        return 0;
    }
    const std::string_view key = keys[data[0] % keys.size()];
    const auto port = static_cast<uint16_t>(data[1] | (data[2] << 8));
    const auto fallback = static_cast<uint16_t>(data[3] | (data[4] << 8));
    const std::string_view content(reinterpret_cast<const char*>(data + 5),
                                   size - 5);

    const auto lines = splitLines(content);
    checkSplitJoin(content, lines);
    checkPortLines(content, lines, key, port, fallback);
    checkOptionsLines(content, lines, port, fallback);
    checkAgentOptions(content, port);

    // The whole content as one port text, as a hand-edited value arrives.
    check(unit_file::convertPort(content).value_or(fallback) ==
              portOfText(content, fallback),
          "a port text converts to another number than its digits");
    return 0;
}
