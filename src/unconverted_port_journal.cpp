/*
 * Routes unconverted port reports to the journal by registering a lambda that captures nothing, so
 * it stays valid after the installing function has returned.
 */
#include "unconverted_port.hpp"

#include <phosphor-logging/lg2.hpp>

namespace tarvex::ipmi
{

void installUnconvertedPortJournal()
{
    setUnconvertedPortReporter([](const UnconvertedPort& report) {
        lg2::warning("The port text '{PORT_TEXT}' in {UNIT_FILE} does not "
                     "convert to a port; the default port {DEFAULT_PORT} is "
                     "used",
                     "PORT_TEXT", report.text, "UNIT_FILE", report.file,
                     "DEFAULT_PORT", report.defaultPort);
    });
}

} // namespace tarvex::ipmi
