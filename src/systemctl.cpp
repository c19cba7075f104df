#include "systemctl.hpp"

#include "atomic_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

extern char** environ;

namespace tarvex::ipmi
{

namespace
{

// The state query reads as much as fgets into a 16-byte buffer would.
constexpr std::size_t firstLineMax = 15;

// systemctl is-active's exit statuses for an active unit and for one
// that is not (LSB's "running" and "not running").
constexpr int isActiveExit = 0;
constexpr int notActiveExit = 3;

// The states systemctl prints for a unit that is not active.
constexpr std::array<std::string_view, 7> notActiveStates{
    "reloading",    "inactive",    "failed",    "activating",
    "deactivating", "maintenance", "refreshing"};

// What the kernel sends the supervisor when the daemon's thread ends.
constexpr int parentDeathSignal = SIGTERM;

int pollTimeoutMs(const Deadline& deadline)
{
    using std::chrono::milliseconds;
    auto left = std::chrono::ceil<milliseconds>(deadline.remaining());
    return static_cast<int>(std::min<milliseconds::rep>(left.count(), 60000));
}

// The supervisor, a shell that leads the run's process group: the command
// runs in a subshell of it, and the supervisor waits for that and exits
// with its status. The kernel sends it parentDeathSignal when the daemon's
// thread that started it ends; its trap then kills the whole group, the
// command and what that started. ($$ in the command is the supervisor's.)
constexpr const char* superviseScript =
    "trap 'kill -KILL 0' TERM; eval \"$1\" & wait $!";

// The child between vfork and exec, on the daemon's memory: only system
// calls, and no return. The run gets its own process group, no handler or
// mask of the daemon's, and no descriptor of the daemon's but 0 to 2.
[[noreturn]] void execSupervisor(const char* const argv[], int stdoutFd,
                                 pid_t daemon)
{
    for (int signal = 1; signal < NSIG; ++signal)
    {
        struct sigaction action
        {};
        if (::sigaction(signal, nullptr, &action) != 0)
        {
            continue;
        }
        // A trap cannot be set for a signal ignored on entry to the shell,
        // and with SIGCHLD ignored its wait would lose the status.
        bool resetIgnored = signal == parentDeathSignal || signal == SIGCHLD;
        if (action.sa_handler != SIG_DFL &&
            (action.sa_handler != SIG_IGN || resetIgnored))
        {
            struct sigaction byDefault
            {};
            byDefault.sa_handler = SIG_DFL;
            ::sigaction(signal, &byDefault, nullptr);
        }
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, parentDeathSignal);
    // The daemon may have ended before the signal was asked for.
    if (::getppid() != daemon)
    {
        ::_exit(127);
    }
    if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO)
    {
        ::dup2(stdoutFd, STDOUT_FILENO);
    }
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
#endif
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
    ::_exit(127);
}

// AddressSanitizer's vfork handling takes the stack for the thread's own,
// and ipmid runs handlers on coroutine stacks: the sanitizer build forks
// (the same child, at the cost of a copy).
#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_SPAWN_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_SPAWN_BY_FORK 1
#endif
#endif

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
// kernel has them (Linux 5.3 on); otherwise the waits poll.
FileDescriptor exitNotifier(pid_t pid)
{
#ifdef SYS_pidfd_open
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return FileDescriptor();
#endif
}

RunResult ended(RunResult::End end, int status = -1)
{
    RunResult result;
    result.end = end;
    result.exitStatus = status;
    return result;
}

} // namespace

RunResult runResultOf(int waitStatus)
{
    if (waitStatus == -1)
    {
        return ended(RunResult::End::exited);
    }
    if (WIFEXITED(waitStatus))
    {
        return ended(RunResult::End::exited, WEXITSTATUS(waitStatus));
    }
    return ended(RunResult::End::signalled);
}

ChildProcess ChildProcess::start(const std::string& command, int stdoutFd)
{
    // Everything the child needs is made before the vfork.
    const char* argv[] = {"sh",   "-c", superviseScript, "sh", command.c_str(),
                          nullptr};
    pid_t daemon = ::getpid();
    // No handler of the daemon's may run in the child, which shares its
    // memory until the exec.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // vfork is called here, not in a helper: its child must not return
    // from the frame that called it.
#ifdef TARVEX_SPAWN_BY_FORK
    pid_t pid = ::fork();
#else
    pid_t pid = ::vfork();
#endif
    if (pid == 0)
    {
        execSupervisor(argv, stdoutFd, daemon);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ChildProcess child;
    if (pid < 0)
    {
        return child;
    }
    // Also here, so the group exists before the owner may kill it.
    ::setpgid(pid, pid);
    child.pid = pid;
    child.notifier = exitNotifier(pid);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept :
    pid(std::exchange(other.pid, -1)), notifier(std::move(other.notifier))
{}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other)
    {
        end();
        pid = std::exchange(other.pid, -1);
        notifier = std::move(other.notifier);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    end();
}

std::optional<int> ChildProcess::reap()
{
    if (pid <= 0)
    {
        return -1;
    }
    int status = 0;
    pid_t r = 0;
    do
    {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
    {
        return std::nullopt;
    }
    pid = -1;
    notifier = FileDescriptor();
    // Reaped elsewhere (SIGCHLD ignored): it has ended, with no status to
    // tell, which no start or stop counts as success.
    return r < 0 ? -1 : status;
}

std::optional<int> ChildProcess::waitUntil(const Deadline& deadline)
{
    while (true)
    {
        if (auto status = reap())
        {
            return status;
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

void ChildProcess::end() noexcept
{
    if (pid <= 0)
    {
        return;
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    pid = -1;
    notifier = FileDescriptor();
}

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
    auto child = ChildProcess::start(command, writeEnd ? writeEnd.get() : -1);
    if (!child)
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
        status = child.waitUntil(deadline);
    }
    if (!status)
    {
        child.end();
        result.end = RunResult::End::timedOut;
        return result;
    }
    auto how = runResultOf(*status);
    result.end = how.end;
    result.exitStatus = how.exitStatus;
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

std::optional<bool> answeredState(std::string_view firstLine)
{
    if (firstLine.ends_with('\n'))
    {
        firstLine.remove_suffix(1);
    }
    if (firstLine == "active")
    {
        return true;
    }
    if (std::find(notActiveStates.begin(), notActiveStates.end(), firstLine) !=
        notActiveStates.end())
    {
        return false;
    }
    return std::nullopt;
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
    if (run.end != RunResult::End::exited)
    {
        return std::nullopt;
    }
    if (run.exitStatus != isActiveExit && run.exitStatus != notActiveExit &&
        run.exitStatus != -1)
    {
        return std::nullopt;
    }
    return answeredState(run.firstLine);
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
