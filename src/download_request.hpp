#pragma once

#include <string>
#include <string_view>

namespace tarvex::ipmi
{

// Whether a request's file name can travel as a D-Bus string. The bus
// library hands the name over as a zero-terminated text, so only the part
// before the first zero byte counts, and D-Bus strings must be UTF-8
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
// sd-bus skips a string it refuses without failing the message, so a name
// it would refuse must not be appended at all.
bool isSendableName(const std::string& name);

// The UTF-8 check on its own.
bool isValidUtf8(std::string_view text);

} // namespace tarvex::ipmi
