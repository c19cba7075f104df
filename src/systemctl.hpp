#pragma once

#include <string>
#include <string_view>

namespace tarvex::ipmi
{

// The service manager's command lines, run through the shell. Unit names
// come only from the fixed service tables, never from a request, and are
// appended unquoted.
std::string isActiveCommand(const std::string& unit);
std::string startCommand(const std::string& unit);
std::string stopCommand(const std::string& unit);
inline constexpr const char* daemonReloadCommand =
    "systemctl daemon-reload > /dev/null";

// Whether the first line of the state query's answer begins with the word
// active: "active" followed by anything counts; "activating", "inactive",
// short answers and no answer at all do not.
bool isActiveAnswer(std::string_view firstLine);

// Whether a wait status from std::system says the command ran and exited
// 0. -1 (no shell could be started), a signal and 127 (the shell found no
// command) all count as failures, like any other non-zero exit.
bool commandSucceeded(int waitStatus);

// Asks the service manager; a query that cannot run counts as inactive.
bool isUnitActive(std::string unit);

// Starts or stops the unit only when its state differs from the wanted one.
// True when nothing had to run or the start or stop command exited 0; the
// unit is not asked again.
bool setUnitState(const std::string& unit, bool active);

// Stops the unit without asking for its state first; true when the stop
// command exited 0.
bool stopUnit(const std::string& unit);

// Makes the service manager re-read unit files after a port change.
void reloadUnitFiles();

} // namespace tarvex::ipmi
