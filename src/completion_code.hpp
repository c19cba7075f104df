#pragma once

namespace tarvex::ipmi
{

// The two completion codes the OEM command's back-ends answer: every
// failure, whatever its cause, is 0xC1.
inline constexpr unsigned char ccSuccess = 0x00;
inline constexpr unsigned char ccInvalidCommand = 0xC1;

} // namespace tarvex::ipmi
