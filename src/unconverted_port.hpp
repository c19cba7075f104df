#pragma once

#include "unit_file.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace tarvex::ipmi
{

// A unit file's port text that does not convert to a port: the file then
// reads as holding the default port, and the administrator is told in the
// journal which file, which text and which port is used instead.
struct UnconvertedPort
{
    std::string file;
    std::string text;
    uint16_t defaultPort = 0;

    bool operator==(const UnconvertedPort&) const = default;
};

using UnconvertedPortReporter = std::function<void(const UnconvertedPort&)>;

// Where the reports go. The provider sends them to the journal from load
// on (installUnconvertedPortJournal); until a reporter is set (unit tests,
// no host) they are dropped.
void setUnconvertedPortReporter(UnconvertedPortReporter reporter);

// Sets the journal reporter: one lg2 warning per report, with the file,
// the text and the port used (unconverted_port_journal.cpp).
void installUnconvertedPortJournal();

// The reading's port, a text that did not convert reported first.
uint16_t reportedPort(const unit_file::PortReading& reading,
                      const std::string& file);

} // namespace tarvex::ipmi
