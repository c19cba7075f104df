/*
 * Keeps one reporter for the whole process and calls it for a reading whose text did not convert;
 * the port is returned either way.
 */
#include "unconverted_port.hpp"

#include <utility>

namespace tarvex::ipmi
{

namespace
{

UnconvertedPortReporter& reporter()
{
    // Built on first use, so a caller during static initialisation finds it ready.
    static UnconvertedPortReporter current;
    return current;
}

} // namespace

void setUnconvertedPortReporter(UnconvertedPortReporter replacement)
{
    reporter() = std::move(replacement);
}

uint16_t reportedPort(const unit_file::PortReading& reading,
                      const std::string& file)
{
    if (reading.unconverted && reporter())
    {
        reporter()(UnconvertedPort{file, *reading.unconverted, reading.port});
    }
    return reading.port;
}

} // namespace tarvex::ipmi
