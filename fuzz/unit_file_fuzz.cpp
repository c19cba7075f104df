// Feeds any file content to the unit-file line parsers and the snmpd
// options parser. Beyond memory safety it checks what a rewrite relies on:
// splitting and joining loses nothing but a missing final line feed, a
// replaced port line reads back as the port written, no other line
// changes, a port line keeps its address, and a file is found to have a
// port line exactly when it does.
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
    check(unit_file::joinLines(lines) == expected,
          "split and join do not give the content back");
}

// Every line that is not of `isTarget`'s kind stays as it was.
template <typename IsTarget>
void checkOthersKept(const std::vector<std::string>& before,
                     const std::vector<std::string>& after, IsTarget isTarget)
{
    check(before.size() == after.size(), "a rewrite changed the line count");
    for (size_t i = 0; i < before.size(); ++i)
    {
        if (!isTarget(before[i]))
        {
            check(before[i] == after[i], "a rewrite changed another line");
        }
    }
}

// A port line's value, after its first "=".
std::string_view valueOf(std::string_view line)
{
    auto equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view{}
                                            : line.substr(equals + 1);
}

void checkPortLines(const std::vector<std::string>& lines, std::string_view key,
                    uint16_t port, uint16_t fallback)
{
    // Any content: no exception, whatever it holds; a text that did not
    // convert leaves the fallback.
    const auto reading = unit_file::portFromLines(lines, key, fallback);
    check(!reading.unconverted || reading.port == fallback,
          "an unconverted port text read as a port");

    bool hasPortLine = false;
    for (const auto& line : lines)
    {
        hasPortLine = hasPortLine || unit_file::isPortLine(line, key);
    }
    // A port change refuses a file without a port line: the two must agree.
    check(unit_file::hasPortLine(lines, key) == hasPortLine,
          "hasPortLine disagrees with the lines");
    const auto rewritten = unit_file::replacePortLines(lines, key, port);
    checkOthersKept(lines, rewritten, [key](const std::string& line) {
        return unit_file::isPortLine(line, key);
    });
    // Each rewritten line keeps the address its value had.
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (unit_file::isPortLine(lines[i], key))
        {
            check(unit_file::splitPortValue(valueOf(rewritten[i])).address ==
                      unit_file::splitPortValue(valueOf(lines[i])).address,
                  "a rewrite changed a port line's address");
        }
    }
    const uint16_t readBack =
        unit_file::portFromLines(rewritten, key, fallback).port;
    check(readBack == (hasPortLine ? port : fallback),
          "a rewritten port line does not read back");
}

void checkOptionsLines(const std::vector<std::string>& lines, uint16_t port,
                       uint16_t fallback)
{
    const auto reading = unit_file::snmpdPortFromLines(lines, fallback);
    check(!reading.unconverted || reading.port == fallback,
          "an unconverted options port read as a port");

    bool hasOptionsLine = false;
    for (const auto& line : lines)
    {
        hasOptionsLine = hasOptionsLine || unit_file::isOptionsLine(line);
    }
    check(unit_file::hasOptionsLine(lines) == hasOptionsLine,
          "hasOptionsLine disagrees with the lines");
    const auto rewritten = unit_file::replaceOptionsLines(lines, port);
    checkOthersKept(lines, rewritten, [](const std::string& line) {
        return unit_file::isOptionsLine(line);
    });
    const uint16_t readBack =
        unit_file::snmpdPortFromLines(rewritten, fallback).port;
    check(readBack == (hasOptionsLine ? port : fallback),
          "a rewritten options line does not read back");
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

    const auto lines = unit_file::splitLines(content);
    checkSplitJoin(content, lines);
    checkPortLines(lines, key, port, fallback);
    checkOptionsLines(lines, port, fallback);

    // The whole content as one port text, as a hand-edited value arrives.
    check(unit_file::convertPort(content).value_or(fallback) ==
              portOfText(content, fallback),
          "a port text converts to another number than its digits");
    return 0;
}
