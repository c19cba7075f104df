#pragma once

// A private dbus-daemon for one test: its own socket in its own temporary
// directory, so tests run in parallel and never reach the machine's bus.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sdbusplus
{
namespace test
{

/** Sets an environment variable for the object's life, then restores. */
class ScopedEnv
{
  public:
    ScopedEnv(const char* name, const std::string& value) : name(name)
    {
        if (const char* old = std::getenv(name); old != nullptr)
        {
            previous = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        if (previous)
        {
            setenv(name.c_str(), previous->c_str(), 1);
        }
        else
        {
            unsetenv(name.c_str());
        }
    }

  private:
    std::string name;
    std::optional<std::string> previous;
};

/** Owns one fd. */
class Fd
{
  public:
    explicit Fd(int fd = -1) noexcept : fd(fd)
    {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        reset();
    }
    void reset() noexcept
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
        fd = -1;
    }
    int get() const noexcept
    {
        return fd;
    }

  private:
    int fd;
};

/** The daemon's process and temporary directory; the system-bus address
 *  of this process points at it while the object lives. */
class PrivateBus
{
  public:
    PrivateBus()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sdbusplus-XXXXXX")
                .string();
        if (mkdtemp(pattern.data()) == nullptr)
        {
            throw std::runtime_error("mkdtemp failed");
        }
        directory = pattern;
        try
        {
            writeConfig();
            address = startDaemon();
        }
        catch (...)
        {
            stop();
            throw;
        }
        systemAddress.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);
        starterType.emplace("DBUS_STARTER_BUS_TYPE", "system");
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    ~PrivateBus()
    {
        systemAddress.reset();
        starterType.reset();
        stop();
    }

    const std::string& getAddress() const noexcept
    {
        return address;
    }
    const std::filesystem::path& getDirectory() const noexcept
    {
        return directory;
    }
    pid_t getPid() const noexcept
    {
        return pid;
    }

  private:
    void writeConfig()
    {
        std::ofstream config(directory / "bus.conf");
        config << "<!DOCTYPE busconfig PUBLIC "
                  "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/"
                  "busconfig.dtd\">\n"
                  "<busconfig>\n"
                  "  <listen>unix:path="
               << (directory / "bus").string()
               << "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow receive_sender=\"*\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n";
        if (!config)
        {
            throw std::runtime_error("cannot write bus.conf");
        }
    }

    /** Starts the daemon and returns the address it prints. */
    std::string startDaemon()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
        {
            throw std::runtime_error("pipe2 failed");
        }
        Fd readEnd(fds[0]);
        Fd writeEnd(fds[1]);
        // The daemon's own chatter goes to a log beside its socket.
        Fd log(open((directory / "daemon.log").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));

        // Everything the child needs is built before fork().
        std::string configArg =
            "--config-file=" + (directory / "bus.conf").string();
        std::string printArg = "--print-address=3";
        std::vector<char*> argv = {
            const_cast<char*>("dbus-daemon"), configArg.data(),
            const_cast<char*>("--nofork"), printArg.data(), nullptr};

        pid = fork();
        if (pid < 0)
        {
            throw std::runtime_error("fork failed");
        }
        if (pid == 0)
        {
            // The daemon writes to fd 3, which must survive exec.
            if (writeEnd.get() == 3 ? fcntl(3, F_SETFD, 0) < 0
                                    : dup2(writeEnd.get(), 3) < 0)
            {
                _exit(127);
            }
            if (log.get() >= 0)
            {
                dup2(log.get(), STDERR_FILENO);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        writeEnd.reset();

        std::string line;
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                throw std::runtime_error("dbus-daemon did not start");
            }
            pollfd p{readEnd.get(), POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
            {
                continue;
            }
            char buffer[256];
            ssize_t n = read(readEnd.get(), buffer, sizeof(buffer));
            if (n <= 0)
            {
                throw std::runtime_error("dbus-daemon exited early");
            }
            line.append(buffer, static_cast<size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

    void stop() noexcept
    {
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
        std::error_code ec;
        std::filesystem::remove_all(directory, ec);
    }

    std::filesystem::path directory;
    std::string address;
    pid_t pid = -1;
    std::optional<ScopedEnv> systemAddress;
    std::optional<ScopedEnv> starterType;
};

/** A test with a daemon of its own, started before and ended after it. */
class PrivateBusTest : public ::testing::Test
{
  protected:
    PrivateBus daemon;
};

/** Runs step() until done() holds, for at most a few seconds; returns
 *  done(). Keeps a broken test from hanging, never a timing check. */
inline bool pumpUntil(const std::function<bool()>& done,
                      const std::function<void()>& step)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace test
} // namespace sdbusplus
