#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::ipmi::test
{

// What the recording back-end answers, and what it has been asked.
struct RecordingBackend
{
    unsigned char result = 0x00;
    // When set, the getters write their outputs whatever the result, so a
    // test can show that a failed get forwards nothing.
    bool writeOutputs = true;
    uint16_t value16 = 0;
    bool state = false;
    uint8_t complexity = 0;
    uint8_t minLength = 0;
    std::vector<std::string> calls;
};

RecordingBackend& backend();

} // namespace tarvex::ipmi::test
