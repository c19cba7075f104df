/*
 * Stands in for sd_journal_sendv and keeps each journal entry in memory, in the order sent, for
 * tests to look up by field name.
 */
#include "journal_capture.hpp"

#include <sys/uio.h>

extern "C" int sd_journal_sendv(const struct iovec* iov, int n)
{
    journal_capture::Record record;
    for (int i = 0; i < n; ++i)
    {
        // The length is passed along because an iovec does not promise a terminating zero.
        record.emplace_back(static_cast<const char*>(iov[i].iov_base),
                            iov[i].iov_len);
    }
    journal_capture::records().push_back(std::move(record));
    return 0;
}

namespace journal_capture
{

std::vector<Record>& records()
{
    // Built on first use, so logging during static initialization works too.
    static std::vector<Record> all;
    return all;
}

std::string field(const Record& record, const std::string& name)
{
    // Including the equals sign keeps CODE from matching CODE_FILE=.
    std::string prefix = name + "=";
    for (const auto& entry : record)
    {
        if (entry.compare(0, prefix.size(), prefix) == 0)
        {
            return entry.substr(prefix.size());
        }
    }
    return "<missing " + name + ">";
}

} // namespace journal_capture
