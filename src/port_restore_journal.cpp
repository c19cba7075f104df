/*
 * Routes port restore reports to the journal as errors, worded by whether the file was put back.
 */
#include "port_restore.hpp"

#include <phosphor-logging/lg2.hpp>

namespace tarvex::ipmi
{

void installPortRestoreJournal()
{
    setPortRestoreReporter([](const PortRestore& report) {
        if (report.restored)
        {
            // Still an error with the file back in place, because the requested port was not
            // taken.
            lg2::error("The service manager did not reload after the port "
                       "change from {PREVIOUS_PORT} to {REQUESTED_PORT}; "
                       "{UNIT_FILE} is put back as it was",
                       "PREVIOUS_PORT", report.previousPort, "REQUESTED_PORT",
                       report.requestedPort, "UNIT_FILE", report.file);
            return;
        }
        // For a change from 623 to 664, the file keeps 664 though the service manager did not
        // reload.
        lg2::error("The service manager did not reload after the port "
                   "change from {PREVIOUS_PORT} to {REQUESTED_PORT}, and "
                   "{UNIT_FILE} could not be put back: it holds the new port",
                   "PREVIOUS_PORT", report.previousPort, "REQUESTED_PORT",
                   report.requestedPort, "UNIT_FILE", report.file);
    });
}

} // namespace tarvex::ipmi
