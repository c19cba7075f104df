#pragma once

#include <string>
#include <vector>

// The test binaries define sd_journal_sendv themselves; being in the
// executable, that definition wins over libsystemd's for the binary and
// for libipmid alike, so every record the code under test sends lands
// here instead of in the machine's journal.
namespace journal_capture
{

using Record = std::vector<std::string>;

std::vector<Record>& records();

// The value of NAME= in a record, or "<missing NAME>".
std::string field(const Record& record, const std::string& name);

} // namespace journal_capture
