#pragma once

#include <sdbusplus/message/native_types.hpp>

namespace tarvex::ipmi
{

// D-Bus object paths. sdbusplus renamed the public name of this type
// (sdbusplus::message::object_path, later sdbusplus::object_path); the class
// behind both names is the same in the pinned stack and in current OpenBMC.
using ObjectPath = sdbusplus::message::details::string_path_wrapper;

} // namespace tarvex::ipmi
