#include "systemctl.hpp"

#include "atomic_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace tarvex::ipmi
{

namespace
{

// The state query reads as much as fgets into a 16-byte buffer would.
constexpr std::size_t firstLineMax = 15;

// The shell's own exit statuses from 126 on: 126 and 127 for a command it
// could not execute or find, 128 + n for one that signal n ended.
constexpr int shellOwnStatus = 126;

int pollTimeoutMs(const Deadline& deadline)
{
    using std::chrono::milliseconds;
    auto left = std::chrono::ceil<milliseconds>(deadline.remaining());
    return static_cast<int>(std::min<milliseconds::rep>(left.count(), 60000));
}

// Owns the attributes and file actions of one posix_spawn.
class SpawnSetup
{
  public:
    SpawnSetup()
    {
        ready = ::posix_spawnattr_init(&attr) == 0;
        if (ready && ::posix_spawn_file_actions_init(&actions) != 0)
        {
            ::posix_spawnattr_destroy(&attr);
            ready = false;
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup()
    {
        if (ready)
        {
            ::posix_spawn_file_actions_destroy(&actions);
            ::posix_spawnattr_destroy(&attr);
        }
    }

    // A process group of its own, so that a time-out ends everything the
    // shell started, and no signal blocked that the daemon may block.
    bool prepare(int stdoutFd)
    {
        if (!ready)
        {
            return false;
        }
        sigset_t none;
        sigemptyset(&none);
        short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
        if (::posix_spawnattr_setflags(&attr, flags) != 0 ||
            ::posix_spawnattr_setpgroup(&attr, 0) != 0 ||
            ::posix_spawnattr_setsigmask(&attr, &none) != 0)
        {
            return false;
        }
        return stdoutFd < 0 || ::posix_spawn_file_actions_adddup2(
                                   &actions, stdoutFd, STDOUT_FILENO) == 0;
    }

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

  private:
    bool ready = false;
};

// Reads the output to its end, keeping its first line (up to the first
// line feed, at most firstLineMax characters); false at the deadline. The
// rest is read too, so the command never dies of a closed pipe.
bool readFirstLineOf(int fd, const Deadline& deadline, std::string& line)
{
    bool lineDone = false;
    while (true)
    {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, pollTimeoutMs(deadline));
        if (r < 0 && errno == EINTR)
        {
            continue;
        }
        if (r == 0 || (r > 0 && deadline.passed()))
        {
            return false;
        }
        char buf[256];
        ssize_t n = r > 0 ? ::read(fd, buf, sizeof(buf)) : -1;
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return true;
        }
        for (ssize_t i = 0; i < n && !lineDone; ++i)
        {
            line.push_back(buf[i]);
            lineDone = buf[i] == '\n' || line.size() == firstLineMax;
        }
    }
}

// A descriptor that becomes readable when the child exits, where the
// kernel has them (Linux 5.3 on); otherwise waitFor polls.
FileDescriptor exitNotifier(pid_t pid)
{
#ifdef SYS_pidfd_open
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return FileDescriptor();
#endif
}

// The child's wait status once it has exited (-1 when that status is
// lost), or nothing at the deadline.
std::optional<int> waitFor(pid_t pid, const Deadline& deadline)
{
    auto notifier = exitNotifier(pid);
    while (true)
    {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
        {
            return status;
        }
        if (r < 0 && errno != EINTR)
        {
            // Reaped elsewhere (SIGCHLD ignored): it has ended, with no
            // status to tell, which no start or stop counts as success.
            return -1;
        }
        if (deadline.passed())
        {
            return std::nullopt;
        }
        if (notifier)
        {
            pollfd pfd{notifier.get(), POLLIN, 0};
            ::poll(&pfd, 1, pollTimeoutMs(deadline));
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// Ends the whole process group and reaps the shell.
void endGroup(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
}

RunResult ended(RunResult::End end, int status = -1)
{
    RunResult result;
    result.end = end;
    result.exitStatus = status;
    return result;
}

} // namespace

RunResult runCommand(const std::string& command, const Deadline& deadline,
                     bool readFirstLine)
{
    if (deadline.passed())
    {
        return ended(RunResult::End::timedOut);
    }
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    if (readFirstLine)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
        {
            return ended(RunResult::End::notStarted);
        }
        readEnd = FileDescriptor(fds[0]);
        writeEnd = FileDescriptor(fds[1]);
    }
    SpawnSetup setup;
    if (!setup.prepare(writeEnd ? writeEnd.get() : -1))
    {
        return ended(RunResult::End::notStarted);
    }
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr,
                      const_cast<char* const*>(argv), environ) != 0)
    {
        return ended(RunResult::End::notStarted);
    }
    writeEnd.close();

    RunResult result;
    bool inTime = true;
    if (readEnd)
    {
        inTime = readFirstLineOf(readEnd.get(), deadline, result.firstLine);
        // As pclose: the rest of the output is not read.
        readEnd.close();
    }
    std::optional<int> status;
    if (inTime)
    {
        status = waitFor(pid, deadline);
    }
    if (!status)
    {
        endGroup(pid);
        result.end = RunResult::End::timedOut;
        return result;
    }
    if (*status == -1)
    {
        result.end = RunResult::End::exited;
    }
    else if (WIFEXITED(*status))
    {
        result.end = RunResult::End::exited;
        result.exitStatus = WEXITSTATUS(*status);
    }
    else
    {
        result.end = RunResult::End::signalled;
    }
    return result;
}

std::string isActiveCommand(const std::string& unit)
{
    return "systemctl is-active " + unit;
}

std::string startCommand(const std::string& unit)
{
    return "systemctl start " + unit + " > /dev/null";
}

std::string stopCommand(const std::string& unit)
{
    return "systemctl stop " + unit + " > /dev/null";
}

bool isActiveAnswer(std::string_view firstLine)
{
    return firstLine.starts_with("active");
}

bool commandSucceeded(int waitStatus)
{
    return waitStatus != -1 && WIFEXITED(waitStatus) &&
           WEXITSTATUS(waitStatus) == 0;
}

bool runSucceeded(const RunResult& run)
{
    return run.end == RunResult::End::exited && run.exitStatus == 0;
}

std::optional<bool> activeState(const RunResult& run)
{
    if (run.end != RunResult::End::exited || run.exitStatus >= shellOwnStatus)
    {
        return std::nullopt;
    }
    return isActiveAnswer(run.firstLine);
}

std::optional<bool> unitState(const std::string& unit, const Deadline& deadline)
{
    return activeState(runCommand(isActiveCommand(unit), deadline, true));
}

bool isUnitActive(std::string unit)
{
    return unitState(unit, Deadline::forRequest()).value_or(false);
}

bool setUnitState(const std::string& unit, bool active,
                  const Deadline& deadline)
{
    auto state = unitState(unit, deadline);
    if (!state)
    {
        return false;
    }
    if (*state == active)
    {
        return true;
    }
    return runSucceeded(
        runCommand(active ? startCommand(unit) : stopCommand(unit), deadline));
}

bool setUnitState(const std::string& unit, bool active)
{
    return setUnitState(unit, active, Deadline::forRequest());
}

bool stopUnit(const std::string& unit, const Deadline& deadline)
{
    return runSucceeded(runCommand(stopCommand(unit), deadline));
}

bool reloadUnitFiles(const Deadline& deadline)
{
    // A failed reload is not reported: the file already holds the port,
    // and the next reload or boot picks it up. One that hangs is, as the
    // service manager then is not taking requests.
    return runCommand(daemonReloadCommand, deadline).end !=
           RunResult::End::timedOut;
}

bool reloadUnitFiles()
{
    return reloadUnitFiles(Deadline::forRequest());
}

} // namespace tarvex::ipmi
