#include "systemctl.hpp"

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

// The service manager's exit status is not looked at: what matters is
// the state it reports afterwards.
void run(const std::string& command)
{
    [[maybe_unused]] int status = std::system(command.c_str());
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

void setUnitState(const std::string& unit, bool active)
{
    if (isUnitActive(unit) == active)
    {
        return;
    }
    run(active ? startCommand(unit) : stopCommand(unit));
}

void reloadUnitFiles()
{
    run(daemonReloadCommand);
}

} // namespace tarvex::ipmi
