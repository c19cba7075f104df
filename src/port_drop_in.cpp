#include "port_drop_in.hpp"

#include "atomic_file.hpp"
#include "file_lines.hpp"
#include "function_ref.hpp"
#include "unconverted_port.hpp"
#include "unit_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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

std::string socketContent(std::string_view section, std::string_view key,
                          const std::vector<std::string>& listenLines)
{
    std::string content(section);
    content += '\n';
    content += key;
    content += "=\n";
    for (const auto& line : listenLines)
    {
        content += line;
        content += '\n';
    }
    return content;
}

std::string snmpdContent(std::string_view optionsLine)
{
    std::string content = "[Service]\n";
    content += optionsLine;
    content += '\n';
    return content;
}

namespace
{

bool syncParentOf(const std::string& dir)
{
    const auto parent = dir.substr(0, dir.rfind('/'));
    FileDescriptor parentFd(::open(parent.empty() ? "/" : parent.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return parentFd && ::fsync(parentFd.get()) == 0;
}

} // namespace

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
    if (!replaceFileContent(dropIn, content))
    {
        return undo(created);
    }
    // A directory made here is durable only once its parent is: without
    // that sync a power cut after the answer can lose the whole drop-in;
    // when it fails, the request fails with nothing of it left behind.
    return !madeDir || syncParentOf(dir) || undo(created);
}

bool remove(const std::string& dropIn)
{
    if (!replaceFileContent(dropIn, {}))
    {
        return false;
    }
    if (::unlink(dropIn.c_str()) != 0)
    {
        return false;
    }
    // The removal is durable once the directory is.
    const auto dir = dropIn.substr(0, dropIn.rfind('/'));
    FileDescriptor dirFd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dirFd && ::fsync(dirFd.get()) == 0;
}

namespace
{

// The unit's lines as systemd reads them: the unit file's, then the
// drop-in's, each with whether it is the drop-in's.
void forEachUnitLine(const std::string& dropIn, const std::string& unitPath,
                     FunctionRef<void(std::string_view, bool)> onLine)
{
    forEachFileLine(unitPath,
                    [&onLine](std::string_view line) { onLine(line, false); });
    forEachFileLine(dropIn,
                    [&onLine](std::string_view line) { onLine(line, true); });
}

// Both files' content as one, the unit file's first.
std::string unitContent(const std::string& dropIn, const std::string& unitPath)
{
    std::string content = readFile(unitPath).value_or("");
    if (!content.empty() && content.back() != '\n')
    {
        content += '\n';
    }
    content += readFile(dropIn).value_or("");
    return content;
}

} // namespace

uint16_t socketPort(const std::string& dropIn, const std::string& unitPath,
                    std::string_view key, uint16_t defaultPort)
{
    unit_file::PortScan scan(key);
    bool unitGivesPort = false;
    bool dropInResets = false;
    forEachUnitLine(
        dropIn, unitPath, [&](std::string_view line, bool fromDropIn) {
            if (!fromDropIn)
            {
                scan.add(line);
                unitGivesPort = scan.hasPortLine();
                return;
            }
            dropInResets = dropInResets || unit_file::isListenReset(line);
            scan.add(line);
        });
    const bool fromDropIn = dropInResets || !unitGivesPort;
    return reportedPort(scan.reading(defaultPort),
                        fromDropIn ? dropIn : unitPath);
}

uint16_t snmpdPort(const std::string& dropIn, const std::string& unitPath,
                   uint16_t defaultPort)
{
    unit_file::OptionsScan scan;
    bool dropInAssigns = false;
    forEachUnitLine(
        dropIn, unitPath, [&](std::string_view line, bool fromDropIn) {
            dropInAssigns =
                dropInAssigns ||
                (fromDropIn && (unit_file::isOptionsLine(line) ||
                                unit_file::isEnvironmentReset(line)));
            scan.add(line);
        });
    return reportedPort(scan.reading(defaultPort),
                        dropInAssigns ? dropIn : unitPath);
}

bool setSocketPort(const std::string& dropIn, const std::string& unitPath,
                   std::string_view key, uint16_t port)
{
    const auto content = unitContent(dropIn, unitPath);
    unit_file::PortScan scan(key);
    unit_file::forEachLine(content,
                           [&scan](std::string_view line) { scan.add(line); });
    return scan.hasPortLine() &&
           write(dropIn, socketContent("[Socket]", key,
                                       unit_file::listenLinesInForce(
                                           content, key, port)));
}

bool setSnmpdPort(const std::string& dropIn, const std::string& unitPath,
                  uint16_t port)
{
    // The options line in force: the last after the last reset.
    std::optional<std::string> inForce;
    forEachUnitLine(dropIn, unitPath, [&inForce](std::string_view line, bool) {
        if (unit_file::isEnvironmentReset(line))
        {
            inForce.reset();
        }
        else if (unit_file::isOptionsLine(line))
        {
            inForce.emplace(line);
        }
    });
    if (!inForce)
    {
        return false;
    }
    const auto line = unit_file::optionsLineWithPort(*inForce, port);
    return line && write(dropIn, snmpdContent(*line));
}

} // namespace tarvex::ipmi::drop_in
