#include "unit_file.hpp"

#include <algorithm>
#include <exception>
#include <ostream>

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

uint16_t convertPort(const std::string& text, uint16_t defaultPort,
                     std::ostream& err)
{
    try
    {
        return static_cast<uint16_t>(std::stoul(text, nullptr, 10) & 0xFFFF);
    }
    catch (const std::exception& e)
    {
        err << "An uncaught exception occurred: " << e.what() << std::endl;
        return defaultPort;
    }
}

uint16_t portFromLines(const std::vector<std::string>& lines,
                       std::string_view key, uint16_t defaultPort,
                       std::ostream& err)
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
            return defaultPort;
        }
        return convertPort(line.substr(equals + 1), defaultPort, err);
    }
    return defaultPort;
}

uint16_t snmpdPortFromLines(const std::vector<std::string>& lines,
                            uint16_t defaultPort, std::ostream& err)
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
            return defaultPort;
        }
        auto close = line.find('"', open + 1);
        if (close == std::string::npos)
        {
            return defaultPort;
        }
        auto value = line.substr(open + 1, close - open - 1);
        if (value.empty() || value == agentOptions)
        {
            return defaultPort;
        }
        auto space = value.find(' ');
        if (space == std::string::npos)
        {
            return defaultPort;
        }
        return convertPort(value.substr(space + 1), defaultPort, err);
    }
    return defaultPort;
}

std::string portLine(std::string_view key, uint16_t port)
{
    std::string line(key);
    line += '=';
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
        if (isPortLine(line, key))
        {
            line = portLine(key, port);
        }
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
            line = optionsLine(port);
        }
    }
    return lines;
}

} // namespace tarvex::ipmi::unit_file
