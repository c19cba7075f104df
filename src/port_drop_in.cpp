#include "port_drop_in.hpp"

#include "atomic_file.hpp"
#include "unconverted_port.hpp"
#include "unit_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::ipmi::drop_in
{

std::string path(std::string_view dir, std::string_view unitPath)
{
    auto slash = unitPath.rfind('/');
    auto unit =
        slash == std::string_view::npos ? unitPath : unitPath.substr(slash + 1);
    std::string out(dir);
    out.append("/").append(unit).append(".d/").append(fileName);
    return out;
}

std::vector<std::string>
    effectivePortLines(const std::vector<std::string>& lines,
                       std::string_view key)
{
    std::vector<std::string> effective;
    for (const auto& line : lines)
    {
        if (!unit_file::isPortLine(line, key))
        {
            continue;
        }
        if (line.size() == key.size() + 1 && line[key.size()] == '=')
        {
            effective.clear();
            continue;
        }
        effective.push_back(line);
    }
    return effective;
}

std::string socketContent(std::string_view section, std::string_view key,
                          const std::vector<std::string>& portLines,
                          uint16_t port)
{
    std::vector<std::string> lines{std::string(section),
                                   std::string(key) + "="};
    for (auto& line : unit_file::replacePortLines(portLines, key, port))
    {
        lines.push_back(std::move(line));
    }
    return unit_file::joinLines(lines);
}

std::string snmpdContent(uint16_t port)
{
    return unit_file::joinLines({"[Service]", unit_file::optionsLine(port)});
}

bool write(const std::string& dropIn, std::string_view content)
{
    auto dir = dropIn.substr(0, dropIn.rfind('/'));
    const bool madeDir = ::mkdir(dir.c_str(), 0755) == 0;
    if (!madeDir && errno != EEXIST)
    {
        return false;
    }
    // On failure the drop-in's directory goes too when this call made it.
    auto undo = [&](bool madeFile) {
        if (madeFile)
        {
            ::unlink(dropIn.c_str());
        }
        if (madeDir)
        {
            ::rmdir(dir.c_str());
        }
        return false;
    };
    // O_EXCL: an existing drop-in (or anything else of that name) is left
    // to the replacement, which refuses what is not a regular file.
    FileDescriptor made(
        ::open(dropIn.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const bool created = static_cast<bool>(made);
    if (!created && errno != EEXIST)
    {
        return undo(false);
    }
    if (created && (::fsync(made.get()) != 0 || !made.close()))
    {
        return undo(true);
    }
    // An empty drop-in of its own is no setting; still, nothing is left
    // behind when the content cannot be put in.
    return replaceFileContent(dropIn, content) || undo(created);
}

namespace
{

std::vector<std::string> fileLines(const std::string& path)
{
    auto content = readFile(path);
    return content ? unit_file::splitLines(*content)
                   : std::vector<std::string>{};
}

// Lines of one file, and which file they came from.
struct FileLines
{
    std::vector<std::string> lines;
    const std::string* file;
};

// The port lines in effect for `key`: the drop-in's, else the unit file's.
FileLines currentPortLines(const std::string& dropIn,
                           const std::string& unitPath, std::string_view key)
{
    auto own = effectivePortLines(fileLines(dropIn), key);
    if (!own.empty())
    {
        return {std::move(own), &dropIn};
    }
    return {effectivePortLines(fileLines(unitPath), key), &unitPath};
}

// The lines that hold the SNMP agent's options in effect.
FileLines currentOptionsLines(const std::string& dropIn,
                              const std::string& unitPath)
{
    auto own = fileLines(dropIn);
    if (unit_file::hasOptionsLine(own))
    {
        return {std::move(own), &dropIn};
    }
    return {fileLines(unitPath), &unitPath};
}

} // namespace

uint16_t socketPort(const std::string& dropIn, const std::string& unitPath,
                    std::string_view key, uint16_t defaultPort)
{
    const auto current = currentPortLines(dropIn, unitPath, key);
    return reportedPort(
        unit_file::portFromLines(current.lines, key, defaultPort),
        *current.file);
}

uint16_t snmpdPort(const std::string& dropIn, const std::string& unitPath,
                   uint16_t defaultPort)
{
    const auto current = currentOptionsLines(dropIn, unitPath);
    return reportedPort(
        unit_file::snmpdPortFromLines(current.lines, defaultPort),
        *current.file);
}

bool setSocketPort(const std::string& dropIn, const std::string& unitPath,
                   std::string_view key, uint16_t port)
{
    auto lines = currentPortLines(dropIn, unitPath, key).lines;
    return !lines.empty() &&
           write(dropIn, socketContent("[Socket]", key, lines, port));
}

bool setSnmpdPort(const std::string& dropIn, const std::string& unitPath,
                  uint16_t port)
{
    return unit_file::hasOptionsLine(
               currentOptionsLines(dropIn, unitPath).lines) &&
           write(dropIn, snmpdContent(port));
}

} // namespace tarvex::ipmi::drop_in
