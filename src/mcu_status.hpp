#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The decisions of the MCU status commands, kept apart from the bus so the
// unit tests reach them directly.
namespace tarvex::ipmi::mcu
{

// The MCU service publishes its state here under its own bus name.
inline constexpr const char* requestService = "xyz.openbmc_project.MCU.request";
// The library's own object: same path and interface, its own bus name.
inline constexpr const char* responseService =
    "xyz.openbmc_project.MCU.response";
inline constexpr const char* objectPath = "/xyz/openbmc_project/state/mcu";
inline constexpr const char* interfaceName = "xyz.openbmc_project.State.mcu";

// Read from the MCU service.
inline constexpr const char* propOperationOk = "hardDishOperationOk";
inline constexpr const char* propVoltageState = "voltageState";
inline constexpr const char* propPowerButtonState = "powerButtonState";

// Published on the library's object.
inline constexpr const char* propHardDishState = "hardDishState";
inline constexpr const char* propHardDishId = "hardDishId";
inline constexpr const char* propHeartBeatSignal = "heartBeatSignal";

// Application commands.
inline constexpr uint8_t cmdSetHardDishStatus = 0x65;
inline constexpr uint8_t cmdGetHeartBeatSignal = 0x67;
inline constexpr uint8_t cmdGetPowerButtonStatus = 0x78;
inline constexpr uint8_t cmdGetPowerStatus = 0x7A;

// The two bytes that acknowledge a command: the response NetFn of the
// Application group (0x06 | 1) and the command itself.
inline constexpr uint8_t ackNetFn = 0x07;

// Completion codes of a property read.
inline constexpr uint8_t readOk = 0x00;
inline constexpr uint8_t readFailed = 0xC1;

// Get Power Button Status answers 0x00 while the MCU reports the button
// as non-zero, and 0x02 when it reports 0 or cannot be read.
inline constexpr uint8_t buttonNonZero = 0x00;
inline constexpr uint8_t buttonZeroOrUnknown = 0x02;

constexpr uint8_t powerButtonStatusByte(uint8_t readResult, uint8_t value)
{
    if (readResult != readOk || value == 0)
    {
        return buttonZeroOrUnknown;
    }
    return buttonNonZero;
}

// Set HardDish Status: at most this many requests wait behind the one
// under way; one more answers 0xC0 (node busy) at once and publishes
// nothing. Each takes up to confirmAttempts x confirmInterval (3 s) plus
// its reads, so with an MCU that never confirms the last in line is
// answered within 3 x 3 s: inside the 10 s ipmitool waits over lanplus at
// its defaults (below), so no answer is made for a requester that has left.
inline constexpr std::size_t maxWaitingRequests = 2;

// A request still waiting this long after it arrived is dropped (0xC0,
// nothing published): by then its requester has certainly given up.
// netipmid, which forwards every LAN request, waits for ipmid's answer for
// sd-bus's default method-call time-out (25 s; it sets none of its own)
// and then answers 0xFF itself; ipmitool over lanplus at its defaults
// resends after 1 s and gives up after 4 tries (1 + 2 + 3 + 4 s = 10 s).
// The channel bridges of the system interface call with the same default
// time-out.
inline constexpr std::chrono::seconds requesterPatience{25};

// Set HardDish Status waits this many times for the MCU's confirmation,
// this long before each read.
inline constexpr int confirmAttempts = 3;
inline constexpr std::chrono::seconds confirmInterval{1};

// The MCU confirms a disk-status request by reporting 1. Each attempt
// first gives it time (sleep), then reads the flag (read(byte)); a failed
// read leaves the byte as it was, so it counts as one unconfirmed attempt.
template <typename Reader, typename Sleeper>
bool awaitConfirmation(Reader&& read, Sleeper&& sleep)
{
    uint8_t confirmation = 0;
    for (int attempt = 0; attempt < confirmAttempts; ++attempt)
    {
        sleep();
        read(confirmation);
        if (confirmation == 1)
        {
            return true;
        }
    }
    return false;
}

} // namespace tarvex::ipmi::mcu
