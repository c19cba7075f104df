#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarvex::ipmi
{

// A port change the service manager did not take: the file the change
// wrote (a unit file or the provider's drop-in) was given back what it
// held before, or that failed too.
struct PortRestore
{
    std::string file;
    uint16_t previousPort = 0;
    uint16_t requestedPort = 0;
    bool restored = false;

    bool operator==(const PortRestore&) const = default;
};

using PortRestoreReporter = std::function<void(const PortRestore&)>;

// Where the reports go: the journal from load on (installPortRestoreJournal
// in port_restore_journal.cpp); dropped until a reporter is set.
void setPortRestoreReporter(PortRestoreReporter reporter);
void installPortRestoreJournal();

void reportPortRestore(const PortRestore& report);

} // namespace tarvex::ipmi
