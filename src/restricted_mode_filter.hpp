#pragma once

namespace tarvex::ipmi
{

// Registers the host filter that refuses the OEM command's sub-commands
// other than reads on the system interface while the host's
// RestrictionMode is Whitelist (restricted_mode.hpp). Run once, at load.
void installRestrictedModeFilter();

} // namespace tarvex::ipmi
