// Runs the real ipmid on a private bus with a test provider, and talks to
// it over the dummy socket and the execute method.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The environment of the test process, which each child inherits with a few additions.
extern char** environ;

namespace
{

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Records a failure and goes on with an empty string. ASSERT macros need a function that returns
// void, so they cannot be used here.
std::string envOrDie(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
    {
        ADD_FAILURE() << name << " is not set";
        return {};
    }
    return value;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process with stdout and stderr in files; killed by its pid.
class Process
{
  public:
    // Starts argv[0], which must be a path since posix_spawn does not search PATH. If the start
    // fails, the test is marked as failed and pid stays -1, which the other methods take to mean
    // that there is no child.
    Process(const std::vector<std::string>& argv,
            const std::vector<std::string>& extraEnv, const fs::path& out,
            const fs::path& err)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            env.emplace_back(*e);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        // envp points into the strings of env, so env must not grow or change from here until the
        // spawn is done.
        for (auto& e : env)
        {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // posix_spawn wants char* and argv is const, so the pointers are taken from a copy that
        // lives until the end of the constructor.
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args)
        {
            argp.push_back(a.data());
        }
        argp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // O_TRUNC empties the file at each start, so a test reads only the output of the process
        // it started.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The error comes back as the return value and not in errno, hence strerror(r) below.
        int r = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(),
                            envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0)
        {
            pid = -1;
            ADD_FAILURE() << "cannot start " << argv[0] << ": "
                          << std::strerror(r);
        }
    }

    // Also covers a test that ended early: a child still held is killed without grace and reaped,
    // so no process or zombie outlives its test.
    ~Process()
    {
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Sends sig and waits for the exit; the raw wait status.
    std::optional<int> stop(int sig)
    {
        if (pid <= 0)
        {
            return std::nullopt;
        }
        // Polls up to 1000 times with 10 ms between tries, about ten seconds. When that runs out
        // the result is nullopt and pid is kept, so the destructor still kills the child.
        kill(pid, sig);
        int status = 0;
        for (int i = 0; i < 1000; ++i)
        {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
            {
                // The child has been reaped and the system may reuse its number, so it must not be
                // signalled again.
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    bool running() const
    {
        // With WNOHANG, waitpid returns 0 while the child has not yet ended.
        return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
    }

    pid_t id() const
    {
        return pid;
    }

  private:
    pid_t pid = -1;
};

// Waits about ten seconds for a path to appear. A file of whatever kind will do, so a path that is
// already there ends the wait at once.
bool waitForPath(const fs::path& path)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (fs::exists(path))
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One connected dummy-interface client.
class Client
{
  public:
    explicit Client(const fs::path& path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
        // Reads give up after five seconds, so a daemon that does not answer fails the test
        // instead of hanging it.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Client()
    {
        close(fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const Bytes& bytes)
    {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // whole test program.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Empty on EOF or time-out.
    std::optional<Bytes> read(size_t n)
    {
        Bytes out(n);
        size_t got = 0;
        // A stream socket may hand over a reply in pieces, so this collects until n bytes are
        // there. With n == 0 it does not touch the socket and returns an empty but present vector,
        // which reply() needs for answers without data.
        while (got < n)
        {
            ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0)
            {
                return std::nullopt;
            }
            got += static_cast<size_t>(r);
        }
        return out;
    }

    struct Reply
    {
        uint8_t netFn;
        uint8_t cmd;
        uint8_t cc;
        Bytes data;
    };

    // Reads exactly one reply: the 24-byte header, then as many bytes as its length field at
    // offset 8 says. Nothing beyond that is taken, so a second reply stays in the socket for the
    // next call.
    std::optional<Reply> reply()
    {
        auto h = read(24);
        if (!h)
        {
            return std::nullopt;
        }
        int32_t len = 0;
        std::memcpy(&len, h->data() + 8, sizeof(len));
        auto data = read(static_cast<size_t>(len));
        if (!data)
        {
            return std::nullopt;
        }
        return Reply{(*h)[0], (*h)[1], (*h)[4], *data};
    }

    // True only if the daemon closed the connection. A byte that arrives gives 1 and a time-out
    // gives -1, so both an unexpected reply and silence count as false.
    bool atEof()
    {
        uint8_t byte = 0;
        return ::recv(fd, &byte, 1, 0) == 0;
    }

  private:
    int fd = -1;
};

// Builds a request as a client sends it: a 16-byte header with NetFn at 0, command at 2 and the
// length at 4, then the data. lenOverride makes the header claim another length than the data has,
// for the malformed cases.
Bytes frame(uint8_t netFn, uint8_t cmd, const Bytes& data,
            std::optional<uint16_t> lenOverride = std::nullopt)
{
    Bytes f(16 + data.size(), 0);
    f[0] = netFn;
    f[2] = cmd;
    uint16_t len = lenOverride.value_or(static_cast<uint16_t>(data.size()));
    std::memcpy(f.data() + 4, &len, sizeof(len));
    std::copy(data.begin(), data.end(), f.begin() + 16);
    return f;
}

// The three bytes that open the data of each OEM request here; the reply is expected to begin with
// the same three.
const Bytes testIana = {0x01, 0xFF, 0x7F};

// The process's open fds: fd number to readlink text ("socket:[123]").
std::vector<std::pair<int, std::string>> openFds(pid_t pid)
{
    std::vector<std::pair<int, std::string>> fds;
    // With an error code instead of exceptions, an fd that closes between the listing and the
    // readlink is just skipped, and a process that cannot be read gives an empty list.
    std::error_code ec;
    fs::path dir = fs::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& entry : fs::directory_iterator(dir, ec))
    {
        fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec)
        {
            fds.emplace_back(std::stoi(entry.path().filename().string()),
                             target.string());
        }
    }
    return fds;
}

// Inodes of the unix sockets bound to path: the listener and the
// connections accepted on it.
std::vector<std::string> socketInodes(const fs::path& path)
{
    std::vector<std::string> inodes;
    std::ifstream in("/proc/net/unix");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        // Declared inside the loop, so a socket without a path leaves bound empty instead of
        // keeping the one from the line before. That is also why the client's own end, which is
        // not bound, does not match.
        std::string num, refs, proto, flags, type, state, inode, bound;
        fields >> num >> refs >> proto >> flags >> type >> state >> inode >>
            bound;
        if (bound == path.string())
        {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

// The "flags:" of /proc/PID/fdinfo/FD (octal open flags).
std::optional<unsigned long> fdFlags(pid_t pid, int fd)
{
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "fdinfo" /
                     std::to_string(fd));
    std::string key;
    std::string value;
    // The file is made of a name and a value per line, such as "flags: 02000002", so reading words
    // in pairs keeps the two in step.
    while (in >> key >> value)
    {
        if (key == "flags:")
        {
            return std::stoul(value, nullptr, 8);
        }
    }
    return std::nullopt;
}

// Counts lines that contain needle, not occurrences: two in one line count once.
size_t countLines(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.find(needle) != std::string::npos)
        {
            ++count;
        }
    }
    return count;
}

// Gives each test its own directory, its own message bus and, once startDaemon is called, a real
// ipmid attached to that bus. The order matters: the bus socket must exist before the daemon
// starts, and the daemon goes away before the bus does. Requests reach it through Client on the
// dummy socket or through execute() on the bus.
class DaemonTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ipmid-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        busSocket = dir / "bus";
        dummySocket = dir / "ipmi.sock";
        // The policy lets each user own names and send to all others, so the daemon can claim its
        // name without a policy file installed on the machine.
        std::ofstream(dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
               "Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/"
               "busconfig.dtd\">\n"
               "<busconfig><type>system</type>"
               "<listen>unix:path="
            << busSocket.string()
            << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/>"
               "<allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        bus = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/dbus-daemon",
                                     "--config-file=" +
                                         (dir / "bus.conf").string(),
                                     "--nofork", "--nopidfile"},
            std::vector<std::string>{}, dir / "bus.out", dir / "bus.err");
        // An ASSERT in SetUp keeps the test body from running; the bus's own error output says why
        // it did not start.
        ASSERT_TRUE(waitForPath(busSocket)) << readFile(dir / "bus.err");
        busAddress = "unix:path=" + busSocket.string();
    }

    // Starts the daemon with the given provider files in that order and returns when its socket
    // path exists. A file already at that path would end the wait too early.
    void startDaemon(std::vector<std::string> providers)
    {
        // Naming a directory that was never created keeps the daemon from scanning its default
        // one, so providers installed on the machine cannot change the results.
        std::vector<std::string> argv{envOrDie("IPMID_BIN"), "--dummy-socket",
                                      dummySocket.string(), "--provider-dir",
                                      (dir / "no-providers").string()};
        for (const auto& p : providers)
        {
            argv.push_back("--provider");
            argv.push_back(p);
        }
        // LG2_FORCE_STDERR sends the daemon's log to stderr, and so into ipmid.err, where several
        // tests search for messages.
        daemon = std::make_unique<Process>(
            argv,
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress,
                                     "LG2_FORCE_STDERR=1"},
            dir / "ipmid.out", dir / "ipmid.err");
        ASSERT_TRUE(waitForPath(dummySocket)) << readFile(dir / "ipmid.err");
    }

    void TearDown() override
    {
        // The daemon is killed first, so it does not see its bus vanish; the files are removed
        // when neither process can write to them.
        daemon.reset();
        bus.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Either error holds the D-Bus error name and the rest stays at zero, or error is empty and
    // the fields are the daemon's answer.
    struct ExecuteReply
    {
        uint8_t netFn = 0;
        uint8_t lun = 0;
        uint8_t cmd = 0;
        uint8_t cc = 0;
        Bytes data;
        std::string error;
    };

    // Calls execute with an optional "privilege" option.
    ExecuteReply execute(uint8_t netFn, uint8_t cmd, const Bytes& data,
                         std::optional<int32_t> privilege = std::nullopt)
    {
        ExecuteReply out;
        sd_bus* raw = nullptr;
        EXPECT_GE(sd_bus_new(&raw), 0);
        std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> client(
            raw, &sd_bus_flush_close_unref);
        // The connection is set up by hand because its address is the private bus. Setting the bus
        // client flag before the start makes sd-bus say Hello to the bus, without which the bus
        // would not route the call.
        sd_bus_set_address(raw, busAddress.c_str());
        sd_bus_set_bus_client(raw, 1);
        EXPECT_GE(sd_bus_start(raw), 0);

        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(raw, &m, "xyz.openbmc_project.Ipmi.Host",
                                       "/xyz/openbmc_project/Ipmi",
                                       "xyz.openbmc_project.Ipmi.Server",
                                       "execute");
        std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(
            m, &sd_bus_message_unref);
        sd_bus_message_append(m, "yyy", netFn, uint8_t{0}, cmd);
        sd_bus_message_append_array(m, 'y', data.data(), data.size());
        // The options array is part of the signature and has to be there even when empty, so it is
        // opened and closed whether or not a privilege is given.
        sd_bus_message_open_container(m, 'a', "{sv}");
        if (privilege)
        {
            sd_bus_message_append(m, "{sv}", "privilege", "i", *privilege);
        }
        sd_bus_message_close_container(m);

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* r = nullptr;
        // The limit is in microseconds, so five seconds. An error reply also lands here, and its
        // name is kept for the test to compare.
        if (sd_bus_call(raw, m, 5000000, &error, &r) < 0)
        {
            out.error = error.name != nullptr ? error.name : "?";
            sd_bus_error_free(&error);
            return out;
        }
        std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(
            r, &sd_bus_message_unref);
        EXPECT_GE(sd_bus_message_enter_container(r, 'r', "yyyyay"), 0);
        EXPECT_GE(sd_bus_message_read(r, "yyyy", &out.netFn, &out.lun, &out.cmd,
                                      &out.cc),
                  0);
        const void* bytes = nullptr;
        size_t size = 0;
        EXPECT_GE(sd_bus_message_read_array(r, 'y', &bytes, &size), 0);
        const auto* first = static_cast<const uint8_t*>(bytes);
        // The array pointer leads into the reply message, which is released on return, so the
        // bytes are copied out.
        out.data.assign(first, first + size);
        return out;
    }

    fs::path dir;
    fs::path busSocket;
    fs::path dummySocket;
    std::string busAddress;
    std::unique_ptr<Process> bus;
    std::unique_ptr<Process> daemon;
};

TEST_F(DaemonTest, BuiltinsOverDummySocket)
{
    startDaemon({});
    Client client(dummySocket);
    client.send(frame(0x06, 0x01, {}));
    auto id = client.reply();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->netFn, 0x07);
    EXPECT_EQ(id->cmd, 0x01);
    EXPECT_EQ(id->cc, 0x00);
    EXPECT_EQ(id->data.size(), 15U);

    // 0xC1 is the expected answer here, not a failure of the test: the group is unknown but its
    // byte must still come back.
    for (uint8_t group : {0x00, 0x03})
    {
        client.send(frame(0x2C, 0x00, {group}));
        auto probe = client.reply();
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->cc, 0xC1);
        EXPECT_EQ(probe->data, Bytes{group});
    }
    // Goodbye: no reply, the daemon closes.
    client.send(frame(0x3F, 0xFF, {}));
    EXPECT_TRUE(client.atEof());
}

TEST_F(DaemonTest, ProviderCommandsOverBothTransports)
{
    startDaemon({envOrDie("LIFETIME_PROVIDER")});
    // There is no wait before this check, so it holds only if providers are loaded, and their
    // output written, before the daemon creates its socket.
    EXPECT_NE(readFile(dir / "ipmid.out")
                  .find("lifetime provider: loaded, daemon bus valid"),
              std::string::npos);

    Client client(dummySocket);
    // The request is 01 FF 7F 01 02 03. The handler keeps the first three bytes and turns the rest
    // round, so the reply is 01 FF 7F 03 02 01.
    Bytes request = testIana;
    request.insert(request.end(), {0x01, 0x02, 0x03});
    client.send(frame(0x2E, 0x01, request));
    auto oem = client.reply();
    ASSERT_TRUE(oem);
    EXPECT_EQ(oem->netFn, 0x2F);
    EXPECT_EQ(oem->cc, 0x00);
    Bytes expected = testIana;
    expected.insert(expected.end(), {0x03, 0x02, 0x01});
    EXPECT_EQ(oem->data, expected);

    // The same request over the bus must give the same answer, since both transports lead to the
    // same handlers.
    auto viaBus = execute(0x2E, 0x01, request);
    EXPECT_EQ(viaBus.error, "");
    EXPECT_EQ(viaBus.netFn, 0x2F);
    EXPECT_EQ(viaBus.cmd, 0x01);
    EXPECT_EQ(viaBus.cc, 0x00);
    EXPECT_EQ(viaBus.data, expected);

    auto summed = execute(0x06, 0x65, {0x01, 0x02});
    EXPECT_EQ(summed.cc, 0x00);
    EXPECT_EQ(summed.data, (Bytes{0x5A, 0x02, 0x01}));
}

TEST_F(DaemonTest, HandlerMayBlockOnTheDaemonsOwnBus)
{
    startDaemon({envOrDie("LIFETIME_PROVIDER")});
    // Calls the same command over the bus and then over the socket, three times, so a daemon left
    // stuck by one call is caught by the next. A handler that never returned would show up after
    // five seconds as an error or a missing reply.
    for (int i = 0; i < 3; ++i)
    {
        auto viaBus = execute(0x06, 0x67, {});
        EXPECT_EQ(viaBus.error, "");
        EXPECT_EQ(viaBus.cc, 0x00);
        EXPECT_EQ(viaBus.data, Bytes{32});

        Client client(dummySocket);
        client.send(frame(0x06, 0x67, {}));
        auto viaSocket = client.reply();
        ASSERT_TRUE(viaSocket);
        EXPECT_EQ(viaSocket->cc, 0x00);
        EXPECT_EQ(viaSocket->data, Bytes{32});
    }
}

TEST_F(DaemonTest, ExecutePrivilegeOption)
{
    startDaemon({envOrDie("LIFETIME_PROVIDER")});
    // Operator command: User is too low, Operator is enough.
    EXPECT_EQ(execute(0x06, 0x65, {0x01, 0x02}, 2).cc, 0xD4);
    // The last argument is the caller's privilege: 2 is User and 3 is Operator. Only that differs
    // from the call above.
    EXPECT_EQ(execute(0x06, 0x65, {0x01, 0x02}, 3).cc, 0x00);
    // OEM commands need Admin; the IANA still comes back.
    auto oem = execute(0x2E, 0x01, testIana, 3);
    EXPECT_EQ(oem.cc, 0xD4);
    EXPECT_EQ(oem.data, testIana);
    // 9 is no privilege level, so the call itself fails with a D-Bus error and no completion code
    // is made.
    EXPECT_EQ(execute(0x06, 0x01, {}, 9).error,
              "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(DaemonTest, ProviderExceptionIsLoggedAnd0xFF)
{
    startDaemon({envOrDie("LIFETIME_PROVIDER")});
    // The exception must turn into a plain 0xFF with no data, and must not reach the bus as an
    // error or end the process.
    auto reply = execute(0x06, 0x66, {0x00});
    EXPECT_EQ(reply.cc, 0xFF);
    EXPECT_TRUE(reply.data.empty());
    // The daemon survives and keeps answering.
    EXPECT_EQ(execute(0x06, 0x01, {}).cc, 0x00);
    // The newline is part of the search, so nothing may follow the message on its line.
    EXPECT_NE(
        readFile(dir / "ipmid.err").find("Handler failed to catch exception\n"),
        std::string::npos);
}

TEST_F(DaemonTest, MalformedClientsDoNotDisturbOthers)
{
    startDaemon({});
    // Connected before the bad clients and used after them, to show that their errors stay within
    // their own connections.
    Client steady(dummySocket);
    {
        Client shortHeader(dummySocket);
        // Three bytes are less than a header. Client closes its socket at the end of the block, so
        // the daemon sees the peer leave in the middle of a frame.
        shortHeader.send({0x06, 0x00, 0x01});
    }
    {
        Client absurd(dummySocket);
        // Only the header is sent, claiming 60000 bytes. The daemon has to close on the length
        // alone; if it waited for the data, atEof would time out and be false.
        absurd.send(frame(0x06, 0x01, {}, 60000));
        EXPECT_TRUE(absurd.atEof());
    }
    {
        Client midFrame(dummySocket);
        // Claims ten data bytes and sends two, so 16 + 2 = 18 bytes are pending when the client
        // leaves. That is the number looked for in the log below.
        midFrame.send(frame(0x2E, 0x05, {0x01, 0x02}, 10));
    }
    // Half a frame from one client does not hold up another.
    Client slow(dummySocket);
    Bytes probe = frame(0x2C, 0x00, {0x03});
    // The cut after ten of 17 bytes falls inside the header, so the daemon has to keep the part it
    // has for this client while it serves another.
    slow.send(Bytes(probe.begin(), probe.begin() + 10));
    steady.send(frame(0x06, 0x01, {}));
    auto id = steady.reply();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->cc, 0x00);
    slow.send(Bytes(probe.begin() + 10, probe.end()));
    auto answered = slow.reply();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->data, Bytes{0x03});

    // Two frames in one write get two replies.
    Bytes two = frame(0x06, 0x01, {});
    // No handler is registered for command 0x02, so the second answer is 0xC1. The two different
    // codes prove that the replies come in the order of the requests.
    Bytes second = frame(0x06, 0x02, {});
    two.insert(two.end(), second.begin(), second.end());
    steady.send(two);
    auto first = steady.reply();
    auto next = steady.reply();
    ASSERT_TRUE(first && next);
    EXPECT_EQ(first->cc, 0x00);
    EXPECT_EQ(next->cc, 0xC1);

    std::string err = readFile(dir / "ipmid.err");
    EXPECT_NE(err.find("left mid-frame with 3 bytes"), std::string::npos)
        << err;
    EXPECT_NE(err.find("sent data_len 60000"), std::string::npos) << err;
    EXPECT_NE(err.find("left mid-frame with 18 bytes"), std::string::npos)
        << err;
    EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonTest, SigtermExitsZeroAfterProviderGlobals)
{
    // The second provider does not exist. That must be logged and passed over, with the daemon
    // still starting and answering.
    startDaemon({envOrDie("LIFETIME_PROVIDER"), (dir / "absent.so").string()});
    EXPECT_NE(readFile(dir / "ipmid.err").find("cannot load provider"),
              std::string::npos);
    EXPECT_EQ(execute(0x06, 0x01, {}).cc, 0x00);

    auto status = daemon->stop(SIGTERM);
    ASSERT_TRUE(status);
    // Checked first because the exit code means something only after a normal exit; a crash while
    // globals are destroyed would end in a signal instead.
    EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Read after the process has ended, when its buffered output has been flushed to the file.
    std::string out = readFile(dir / "ipmid.out");
    EXPECT_NE(out.find("lifetime provider: globals destroyed, daemon "
                       "io_context alive\n"),
              std::string::npos)
        << out;
    // A clean stop also removes the socket file, so the next start does not find a stale one.
    EXPECT_FALSE(fs::exists(dummySocket));
}

TEST_F(DaemonTest, StaleSocketFileIsReplaced)
{
    // startDaemon cannot be used in this test: it waits for the path to exist, and this plain file
    // would satisfy it before the daemon had done anything.
    std::ofstream(dummySocket) << "stale";
    daemon = std::make_unique<Process>(
        std::vector<std::string>{envOrDie("IPMID_BIN"), "--dummy-socket",
                                 dummySocket.string(), "--provider-dir",
                                 (dir / "none").string()},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress},
        dir / "ipmid.out", dir / "ipmid.err");
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i)
    {
        // Only a real socket at the path shows that the stale file was replaced. 500 tries at 10
        // ms give it about five seconds.
        if (fs::is_socket(dummySocket))
        {
            served = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(served) << readFile(dir / "ipmid.err");
    Client client(dummySocket);
    client.send(frame(0x06, 0x01, {}));
    EXPECT_TRUE(client.reply());
}

// Providers run systemctl through the shell; the dummy sockets must not
// leak into those children.
TEST_F(DaemonTest, DummySocketsAreCloseOnExec)
{
    startDaemon({});
    Client client(dummySocket);
    client.send(frame(0x06, 0x01, {}));
    // Waiting for an answer makes sure the connection has been accepted, so its fd exists when the
    // list is taken.
    ASSERT_TRUE(client.reply());

    std::vector<std::string> inodes = socketInodes(dummySocket);
    size_t checked = 0;
    for (const auto& [fd, target] : openFds(daemon->id()))
    {
        for (const auto& inode : inodes)
        {
            // The inode number ties the two views together: /proc/net/unix says which sockets
            // belong to the path, and the fd links say which numbers they have in the daemon.
            if (target != "socket:[" + inode + "]")
            {
                continue;
            }
            ++checked;
            auto flags = fdFlags(daemon->id(), fd);
            ASSERT_TRUE(flags) << "fd " << fd;
            EXPECT_NE(*flags & O_CLOEXEC, 0U)
                << "fd " << fd << " flags " << std::oct << *flags;
        }
    }
    // The listener and the accepted connection.
    EXPECT_EQ(checked, 2U);
}

// With no fd left, a connection stays queued and accept fails at once
// each time: the daemon must wait between tries, keep serving the clients
// it has, and take the queued ones once fds are free again.
TEST_F(DaemonTest, AcceptOutOfFdsBacksOffAndRecovers)
{
    startDaemon({});
    auto steady = std::make_unique<Client>(dummySocket);
    steady->send(frame(0x06, 0x01, {}));
    ASSERT_TRUE(steady->reply());

    // Not one fd more than the daemon holds now.
    rlimit limit{};
    // The limits are read first because only the soft one is to change; the hard limit goes back
    // as it was.
    ASSERT_EQ(prlimit(daemon->id(), RLIMIT_NOFILE, nullptr, &limit), 0);
    // The limit bounds fd numbers and not their count: with numbers 0 to N-1 in use, a limit of N
    // leaves none free.
    limit.rlim_cur = openFds(daemon->id()).size();
    ASSERT_EQ(prlimit(daemon->id(), RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < 16; ++i)
    {
        // connect succeeds as soon as the kernel has queued the connection, with no accept needed.
        // Sixteen of them would also use up the odd free number if the daemon's fds have gaps.
        queued.push_back(std::make_unique<Client>(dummySocket));
    }
    fs::path err = dir / "ipmid.err";
    bool failing = false;
    for (int i = 0; i < 500 && !failing; ++i)
    {
        failing =
            readFile(err).find("dummy accept failed") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(failing) << readFile(err);
    // Gives a daemon that retried without a pause time to write far more than the 50 lines allowed
    // below.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The connection accepted earlier must be served while accept keeps failing.
    steady->send(frame(0x2C, 0x00, {0x03}));
    auto answered = steady->reply();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->data, Bytes{0x03});
    EXPECT_LT(countLines(readFile(err), "dummy accept failed"), 50U);

    // Closing steady frees an fd in the daemon. The limit is not raised again, so recovery has to
    // work with what the closed clients give back.
    queued.clear();
    steady.reset();
    // This client queues behind connections whose peers have already gone. Its answer shows that
    // the daemon took those, dropped them and resumed accepting, all within the five seconds a
    // read may take.
    Client late(dummySocket);
    late.send(frame(0x06, 0x01, {}));
    auto id = late.reply();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->cc, 0x00);
    EXPECT_TRUE(daemon->running());
}

} // namespace
