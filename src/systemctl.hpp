#pragma once

#include "atomic_file.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::ipmi
{

// The service manager's command lines, run through the shell. Unit names
// come only from the fixed service tables, never from a request, and are
// appended unquoted.
std::string isActiveCommand(const std::string& unit);
std::string startCommand(const std::string& unit);
std::string stopCommand(const std::string& unit);
inline constexpr const char* daemonReloadCommand =
    "systemctl daemon-reload > /dev/null";

// How long the systemctl runs of one request may take together. It stays
// below the patience of the requester (a D-Bus caller of ipmid waits 25 s
// by default), so a hung service manager is answered as a failure before
// the requester gives up, and the daemon is free again.
inline constexpr std::chrono::seconds systemctlTimeLimit{20};

// A point in time after which no command runs any more.
class Deadline
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(Clock::time_point at) : at(at)
    {}
    static Deadline after(Clock::duration limit)
    {
        return Deadline(Clock::now() + limit);
    }
    // The default for one request's systemctl runs.
    static Deadline forRequest()
    {
        return after(systemctlTimeLimit);
    }

    Clock::duration remaining() const
    {
        auto left = at - Clock::now();
        return left > Clock::duration::zero() ? left : Clock::duration::zero();
    }
    bool passed() const
    {
        return Clock::now() >= at;
    }

  private:
    Clock::time_point at;
};

// How a command run through the shell ended.
struct RunResult
{
    enum class End
    {
        exited,     // the shell exited, with exitStatus
        signalled,  // the shell was ended by a signal
        timedOut,   // not done by the deadline: its process group was killed
        notStarted, // no pipe or no process could be made
    };
    End end = End::notStarted;
    int exitStatus = -1;
    // The first line of standard output (at most 15 characters, line feed
    // included), when it was asked for.
    std::string firstLine;
};

// How a run ended, from its wait status (-1: the status was lost).
RunResult runResultOf(int waitStatus);

// A command run through /bin/sh in a process group of its own, under a
// supervising shell that leads the group: the kernel signals the
// supervisor when the daemon's thread that started it ends, however the
// daemon ends (PR_SET_PDEATHSIG), and the supervisor then kills the whole
// group, so no command, nor anything it started, outlives the daemon. The
// run's exit status is the command's (128 + n when signal n ended it). The
// owner ends the whole group (SIGKILL) and reaps it when it is destroyed
// before the run was reaped.
class ChildProcess
{
  public:
    ChildProcess() = default;
    // Starts the command, its standard output on stdoutFd (-1: the
    // daemon's own); an empty owner when no process could be made.
    static ChildProcess start(const std::string& command, int stdoutFd = -1);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    explicit operator bool() const noexcept
    {
        return pid > 0;
    }
    // The supervisor's pid, also the process group's id.
    pid_t id() const noexcept
    {
        return pid;
    }
    // A descriptor that becomes readable once the run has exited (a pidfd,
    // Linux 5.3 on); -1 where the kernel has none, the caller then polls.
    int exitDescriptor() const noexcept
    {
        return notifier.get();
    }
    // The wait status once the run has exited (-1 when that status was
    // lost), reaping it; nothing while it runs.
    std::optional<int> reap();
    // The wait status once the run has exited, or nothing at the deadline.
    std::optional<int> waitUntil(const Deadline& deadline);
    // Kills the whole group and reaps the run.
    void end() noexcept;

  private:
    pid_t pid = -1;
    FileDescriptor notifier;
};

// Runs `command` through /bin/sh (as ChildProcess) and waits for it until
// the deadline; a run still going then is ended with its whole process
// group (SIGKILL) and reaped. Standard output is read for its first line
// when readFirstLine is set, else left as the daemon's own.
RunResult runCommand(const std::string& command, const Deadline& deadline,
                     bool readFirstLine = false);

// The state a state query's first line names, as systemctl prints them
// (its "active states": active, reloading, inactive, failed, activating,
// deactivating, maintenance, refreshing), the line feed or nothing after
// it: true for active, false for the others, nothing for any other text,
// an empty answer included.
std::optional<bool> answeredState(std::string_view firstLine);

// Whether a wait status from std::system says the command ran and exited
// 0. -1 (no shell could be started), a signal and 127 (the shell found no
// command) all count as failures, like any other non-zero exit.
bool commandSucceeded(int waitStatus);

// Whether a run ended with exit status 0.
bool runSucceeded(const RunResult& run);

// The unit's state from a state query's run: active or not, or nothing
// when the query gave no state. systemctl is-active exits 0 for an active
// unit and 3 for one that is not; it exits otherwise when it could not
// ask (1 and nothing on standard output when it cannot reach the service
// manager), the shell exits 126, 127 or 128 + a signal when it could not
// run it or saw it killed. So a state needs a run that exited 0 or 3
// (or whose status was lost) and printed a state word; one that could not
// be started or was ended for its time has none.
std::optional<bool> activeState(const RunResult& run);

// Asks the service manager for the unit's state within the deadline:
// active or not, or nothing when the query gave no state (activeState).
std::optional<bool> unitState(const std::string& unit,
                              const Deadline& deadline);

// Asks the service manager; a query that gives no state counts as
// inactive.
bool isUnitActive(std::string unit);

// Starts or stops the unit only when its state differs from the wanted one.
// True when nothing had to run or the start or stop command exited 0 in
// time; false, with nothing run, when the state query gave no state. The
// unit is not asked again.
bool setUnitState(const std::string& unit, bool active,
                  const Deadline& deadline);
bool setUnitState(const std::string& unit, bool active);

// Stops the unit without asking for its state first; true when the stop
// command exited 0 in time.
bool stopUnit(const std::string& unit, const Deadline& deadline);

// Makes the service manager re-read unit files after a port change. False
// only when the reload did not finish in time; a reload that failed
// otherwise is not reported.
bool reloadUnitFiles(const Deadline& deadline);
bool reloadUnitFiles();

} // namespace tarvex::ipmi
