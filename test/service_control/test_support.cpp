/*
 * Gives tests scratch directories, file helpers, a fake systemctl and a bounded wait for a process
 * to end, and collects port reports in one shared vector. FakeSystemctl writes a shell script into
 * its own TempDir and puts that directory first on PATH. From then on the test and the script meet
 * only through files there: the setters write entries the script looks up, and the script appends
 * the log that the test reads back.
 */
#include "test_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvex::ipmi::test
{

std::vector<UnconvertedPort>& unconvertedPorts()
{
    // Built on the first call, so a report made during static initialization already finds a live
    // vector.
    static std::vector<UnconvertedPort> kept;
    return kept;
}

namespace
{

// The constant exists for its initializer, which installs the reporter during static
// initialization.
const bool keptOffTheJournal = [] {
    setUnconvertedPortReporter([](const UnconvertedPort& report) {
        unconvertedPorts().push_back(report);
    });
    return true;
}();

} // namespace

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/tmp") + "/tarvex-sc.XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ignored);
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing first brings out errors in buffered data; a failed open also ends up here.
    if (!out.flush())
    {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A missing file and an empty one both give an empty string.
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
    {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

FakeSystemctl::FakeSystemctl()
{
    std::filesystem::create_directory(dir.file("state"));
    std::filesystem::create_directory(dir.file("fail"));
    std::filesystem::create_directory(dir.file("do"));
    std::string script = dir.file("systemctl");
    // The script logs first, then sources the do entry, then checks the fail entry. Sourcing runs
    // that text in the same shell, so an exit or a kill of $$ in it ends the fake itself.
    writeFile(script,
              "#!/bin/sh\n"
              "d='" +
                  dir.path() +
                  "'\n"
                  "line=\"systemctl $*\"\n"
                  "if [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]; then\n"
                  "    line=\"$line > /dev/null\"\n"
                  "fi\n"
                  "printf '%s\\n' \"$line\" >>\"$d/log\"\n"
                  "if [ -f \"$d/do/$1 $2\" ]; then\n"
                  "    . \"$d/do/$1 $2\"\n"
                  "fi\n"
                  "if [ -f \"$d/fail/$1 $2\" ]; then\n"
                  "    exit 1\n"
                  "fi\n"
                  "if [ \"$1\" = is-active ]; then\n"
                  "    if [ -f \"$d/state/$2\" ]; then\n"
                  "        cat \"$d/state/$2\"\n"
                  "        read -r s <\"$d/state/$2\" || true\n"
                  "    else\n"
                  "        echo inactive; s=inactive\n"
                  "    fi\n"
                  "    [ \"$s\" = active ] || exit 3\n"
                  "fi\n");
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    oldPath = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
}

// This body runs before dir is destroyed, so PATH stops naming the directory before it is removed.
FakeSystemctl::~FakeSystemctl()
{
    ::setenv("PATH", oldPath.c_str(), 1);
}

void FakeSystemctl::setAnswer(const std::string& unit,
                              const std::string& answer)
{
    writeFile(dir.file("state/" + unit), answer);
}

void FakeSystemctl::setActive(const std::string& unit, bool active)
{
    setAnswer(unit, active ? "active\n" : "inactive\n");
}

void FakeSystemctl::setFailing(const std::string& verb, const std::string& unit)
{
    // Only the file's existence counts. The name is the first two arguments, so "stop a.service"
    // matches `systemctl stop a.service` but not a call with an option before the unit.
    writeFile(dir.file("fail/" + verb + " " + unit), "");
}

void FakeSystemctl::setScript(const std::string& verb, const std::string& unit,
                              const std::string& script)
{
    writeFile(dir.file("do/" + verb + " " + unit), script + "\n");
}

std::string FakeSystemctl::file(const std::string& name) const
{
    return dir.file(name);
}

std::vector<std::string> FakeSystemctl::log() const
{
    std::vector<std::string> lines;
    // Without a log file, as before the first call or after clearLog, the result is empty.
    std::ifstream in(dir.file("log"));
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

void FakeSystemctl::clearLog()
{
    std::filesystem::remove(dir.file("log"));
}

namespace
{

bool processEnded(const std::string& pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string content;
    if (!std::getline(stat, content))
    {
        return true;
    }
    // The state follows the parenthesized command name, which may itself contain ")". In "12 (a)
    // b) Z 1" the last one is at index 8 and the state at 10.
    auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 &&
           content[close + 2] == 'Z';
}

} // namespace

bool endsWithin(const std::string& pid, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!processEnded(pid) && std::chrono::steady_clock::now() < until)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checked once more, so an end during the last sleep still counts.
    return processEnded(pid);
}

} // namespace tarvex::ipmi::test
