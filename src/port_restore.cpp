/*
 * Keeps one process-wide callback and passes each report to it synchronously.
 */
#include "port_restore.hpp"

#include <utility>

namespace tarvex::ipmi
{

namespace
{

PortRestoreReporter& reporter()
{
    static PortRestoreReporter current;
    return current;
}

} // namespace

void setPortRestoreReporter(PortRestoreReporter replacement)
{
    reporter() = std::move(replacement);
}

void reportPortRestore(const PortRestore& report)
{
    // Calling an empty std::function would throw std::bad_function_call.
    if (reporter())
    {
        reporter()(report);
    }
}

} // namespace tarvex::ipmi
