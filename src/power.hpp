#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvex::ipmi
{

// Only the supplies' input-power sensors make up the reading; the match is
// case-sensitive and may sit anywhere in the sensor's name.
inline bool isInputPowerSensor(const std::string& sensorName)
{
    return sensorName.find("Input") != std::string::npos;
}

// The summed sensor values as the 16-bit power field: truncated toward
// zero to a 32-bit signed integer (saturating at its limits), of which the
// low 16 bits are sent. A NaN sum (a sensor that has no reading publishes
// NaN) has no integer value; it is sent as 0 rather than left to an
// undefined conversion.
inline uint16_t powerFromSum(double sum)
{
    using Limits = std::numeric_limits<int32_t>;
    int32_t whole = 0;
    if (std::isnan(sum))
    {
        whole = 0;
    }
    else if (sum >= static_cast<double>(Limits::max()))
    {
        whole = Limits::max();
    }
    else if (sum <= static_cast<double>(Limits::min()))
    {
        whole = Limits::min();
    }
    else
    {
        whole = static_cast<int32_t>(sum);
    }
    return static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFU);
}

// The power back-end (OEM 00, 01, 02), each step on an operation's connection
// (operation_bus.hpp) except the reading, which uses the thread's default bus.
// 0x00 on success, 0xC1 when a call fails.
namespace power
{

// The paths below the power sensors' tree, in the order given.
std::vector<std::string> inPowerTree(const std::vector<std::string>& paths);

// Writes the threshold property of the in-band service, then asks it to
// apply the value; a refused SetPower leaves the property written.
unsigned char setThreshold(uint16_t value, const std::string& property);

// The threshold property among the in-band service's properties; one the
// service does not publish reads as 0.
unsigned char getThreshold(uint16_t* value, const std::string& property);

// The sum of the supplies' input-power sensors, as powerFromSum sends it;
// 0 with no sensor, 0xC1 when one sensor cannot be read.
unsigned char getReading(uint16_t* power, const std::string& property);

} // namespace power

} // namespace tarvex::ipmi
