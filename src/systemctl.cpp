#include "systemctl.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarvex::ipmi
{

namespace
{

struct PipeCloser
{
    void operator()(FILE* stream) const noexcept
    {
        // The exit status says nothing the answer does not.
        ::pclose(stream);
    }
};

using Pipe = std::unique_ptr<FILE, PipeCloser>;

bool run(const std::string& command)
{
    return commandSucceeded(std::system(command.c_str()));
}

} // namespace

std::string isActiveCommand(const std::string& unit)
{
    return "systemctl is-active " + unit;
}

std::string startCommand(const std::string& unit)
{
    return "systemctl start " + unit + " > /dev/null";
}

std::string stopCommand(const std::string& unit)
{
    return "systemctl stop " + unit + " > /dev/null";
}

bool isActiveAnswer(std::string_view firstLine)
{
    return firstLine.starts_with("active");
}

bool commandSucceeded(int waitStatus)
{
    return waitStatus != -1 && WIFEXITED(waitStatus) &&
           WEXITSTATUS(waitStatus) == 0;
}

bool isUnitActive(std::string unit)
{
    Pipe pipe(::popen(isActiveCommand(unit).c_str(), "r"));
    if (!pipe)
    {
        return false;
    }
    char line[16];
    if (std::fgets(line, sizeof(line), pipe.get()) == nullptr)
    {
        return false;
    }
    return isActiveAnswer(line);
}

bool setUnitState(const std::string& unit, bool active)
{
    if (isUnitActive(unit) == active)
    {
        return true;
    }
    return run(active ? startCommand(unit) : stopCommand(unit));
}

bool stopUnit(const std::string& unit)
{
    return run(stopCommand(unit));
}

void reloadUnitFiles()
{
    // A failed reload is not reported: the file already holds the port,
    // and the next reload or boot picks it up.
    run(daemonReloadCommand);
}

} // namespace tarvex::ipmi
