#pragma once

#include "unconverted_port.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace tarvex::ipmi::test
{

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir
{
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const
    {
        return dir;
    }
    std::string file(const std::string& name) const
    {
        return dir + "/" + name;
    }

  private:
    std::string dir;
};

void writeFile(const std::string& path, const std::string& content);
std::string readAll(const std::string& path);
std::vector<std::string> entries(const std::string& dir);

// Whether process `pid` ends (is gone, or a zombie waiting for its
// parent) within `limit`.
bool endsWithin(const std::string& pid, std::chrono::milliseconds limit);

// The unit files' unconverted port texts, kept here instead of going to
// the machine's journal: every test program that links this file installs
// it before any test runs.
std::vector<UnconvertedPort>& unconvertedPorts();

// A systemctl first on PATH for the life of the object. It answers
// is-active as the real one does: the unit's state file as it is
// ("inactive" for an unknown unit), exit 0 when its first line is
// "active", else 3. It logs every invocation as the command line it came from,
// " > /dev/null" included when its standard output was discarded. A verb
// set failing for a unit exits 1 for it, after the log line; a script set
// for a verb and unit runs before that.
class FakeSystemctl
{
  public:
    FakeSystemctl();
    FakeSystemctl(const FakeSystemctl&) = delete;
    FakeSystemctl& operator=(const FakeSystemctl&) = delete;
    ~FakeSystemctl();

    // The exact text is-active prints, e.g. "active\n" or "".
    void setAnswer(const std::string& unit, const std::string& answer);
    void setActive(const std::string& unit, bool active);
    void setFailing(const std::string& verb, const std::string& unit);
    // Shell text the fake runs for that verb and unit after the log line,
    // e.g. "sleep 30" or "kill -KILL $$".
    void setScript(const std::string& verb, const std::string& unit,
                   const std::string& script);
    // A path in the fake's own directory, for a script to write to.
    std::string file(const std::string& name) const;
    std::vector<std::string> log() const;
    void clearLog();

  private:
    TempDir dir;
    std::string oldPath;
};

} // namespace tarvex::ipmi::test
