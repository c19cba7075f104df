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

// Whether the first line of the state query's answer says active: the word
// followed by a line feed or by nothing. "activating", "inactive", short
// answers and no answer at all are not active.
bool isActiveAnswer(std::string_view firstLine);

// Asks the service manager; a query that cannot run counts as inactive.
bool isUnitActive(std::string unit);

// Starts or stops the unit only when its state differs from the wanted one.
// The outcome is not checked: the unit is not asked again.
void setUnitState(const std::string& unit, bool active);

// Makes the service manager re-read unit files after a port change.
void reloadUnitFiles();

} // namespace tarvex::ipmi
