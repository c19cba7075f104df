#pragma once

namespace tarvex::ipmi
{

// Names of the platform's D-Bus services that more than one back-end uses.
inline constexpr const char* propertiesInterface =
    "org.freedesktop.DBus.Properties";

inline constexpr const char* mapperService = "xyz.openbmc_project.ObjectMapper";
inline constexpr const char* mapperPath = "/xyz/openbmc_project/object_mapper";
inline constexpr const char* mapperInterface =
    "xyz.openbmc_project.ObjectMapper";

// The software updater's object: factory reset, and the parent of the
// firmware images it publishes.
inline constexpr const char* softwarePath = "/xyz/openbmc_project/software";

} // namespace tarvex::ipmi
