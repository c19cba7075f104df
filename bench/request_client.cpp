// The benchmark's client: sends one IPMI request at a time, by either of
// the two ways in, and times it from the first byte sent to the whole
// reply, so that both ways are measured by the same program:
//   frame    ipmitool's dummy protocol on one kept connection to the
//            bridge's socket (IPMI_DUMMY_SOCK), as ipmitool speaks it;
//   execute  ipmid's D-Bus method execute on one kept connection to the
//            system bus (DBUS_SYSTEM_BUS_ADDRESS), as a channel bridge
//            calls it.
//
// Driven by bench/run over stdin/stdout, one line each way:
//   in:  frame|execute NETFN CMD [HEXDATA]
//   out: ok NS CC [HEXDATA]
//        error TEXT
// For the reference points a user would pick instead, one process per
// call, timed from the first spawn to the last exit:
//   in:  spawn ARG... [; ARG...]...
//   out: ok NS STATUS          (the first non-zero exit status, else 0)
// For the daemon's start-up, on a connection of its own made before the
// daemon starts:
//   in:  watch NAME            (subscribes to NAME's owner changes)
//   out: ok 0 0
//   in:  await NETFN CMD [HEXDATA]
//   out: ok OWNED ANSWERED CC  (steady-clock ns when NAME got an owner
//                               and when the first request was answered)

#include "bus_owners.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace request_client
{

using Bytes = std::vector<uint8_t>;

// What both links' send functions return, so main can print a result without knowing which way it
// came. The completion code is kept apart from the data and is not repeated as its first byte.
struct Reply
{
    uint8_t cc = 0;
    Bytes data;
};

using bench::check;

// ---- ipmitool's dummy protocol

constexpr std::size_t requestHeaderSize = 16;
// Of these 24 bytes send uses the completion code at offset 4 and the data length at offset 8; the
// data follows the header directly.
constexpr std::size_t replyHeaderSize = 24;
// Upper bound for a length taken from the wire, checked before any memory is sized by it.
constexpr std::size_t replyDataMax = 1024;

// A stream socket may take fewer bytes than offered, so the loop moves past what was accepted and
// offers the rest. It returns when nothing is left; size 0 makes no system call.
void writeAll(int fd, const uint8_t* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0)
        {
            check(-errno, "write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Blocks until exactly size bytes have arrived. A 24-byte header may come as 10 bytes and then 14;
// the second read then starts at offset 10. Size 0 returns at once, which is how a reply without
// data is handled.
void readAll(int fd, uint8_t* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0)
        {
            check(-errno, "read");
        }
        // A read of 0 means the peer closed the stream. Without this case the loop would spin for
        // ever, as size would never shrink.
        if (n == 0)
        {
            throw std::runtime_error("the bridge closed the connection");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Owns one connected socket from construction to destruction. Requests and replies carry no number
// to pair them here, so send must finish with one reply before the next request goes out.
class FrameLink
{
  public:
    explicit FrameLink(const char* path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The comparison is >= because strcpy below also writes the terminating zero: a path of
        // exactly sizeof(sun_path) characters would run one byte over.
        if (std::strlen(path) >= sizeof(address.sun_path))
        {
            throw std::runtime_error("socket path too long");
        }
        std::strcpy(address.sun_path, path);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            check(-errno, "socket");
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address)) != 0)
        {
            // close may overwrite errno, so it is saved first. The descriptor is closed by hand
            // because the destructor does not run for an object whose constructor throws.
            const int error = errno;
            ::close(fd);
            check(-error, "connect");
        }
    }

    // A copy would hold the same descriptor, and both destructors would write the goodbye to it
    // and close it.
    FrameLink(const FrameLink&) = delete;
    FrameLink& operator=(const FrameLink&) = delete;

    ~FrameLink()
    {
        // The client's goodbye: netfn 0x3F, cmd 0xFF, no data, no reply.
        std::array<uint8_t, requestHeaderSize> bye{};
        bye[0] = 0x3F;
        bye[2] = 0xFF;
        // The result is ignored: no reply is awaited and a destructor has no way to report a
        // failure.
        [[maybe_unused]] const ssize_t n = ::write(fd, bye.data(), bye.size());
        ::close(fd);
    }

    // Builds header and data in one buffer, so the request goes out without a separate write for
    // the data, then reads the fixed header to learn how much data follows. Bytes not set here
    // stay zero. For netfn 0x2E, cmd 0x05 and 3 data bytes the buffer has 19 bytes, with 3 in the
    // length field at offset 4.
    Reply send(uint8_t netfn, uint8_t cmd, const Bytes& data)
    {
        Bytes request(requestHeaderSize + data.size());
        request[0] = netfn;
        request[2] = cmd;
        const auto size = static_cast<uint16_t>(data.size());
        // The length is copied in the host's byte order, as is the reply's length below; memcpy
        // avoids any alignment demand on the byte buffer.
        std::memcpy(&request[4], &size, sizeof(size));
        std::copy(data.begin(), data.end(),
                  request.begin() + requestHeaderSize);
        writeAll(fd, request.data(), request.size());

        std::array<uint8_t, replyHeaderSize> header{};
        readAll(fd, header.data(), header.size());
        int32_t length = 0;
        std::memcpy(&length, &header[8], sizeof(length));
        // The sign is tested first: cast to size_t, a negative length would become a huge number.
        if (length < 0 || static_cast<std::size_t>(length) > replyDataMax)
        {
            throw std::runtime_error("reply length out of range");
        }
        Reply reply;
        reply.cc = header[4];
        reply.data.resize(static_cast<std::size_t>(length));
        readAll(fd, reply.data.data(), reply.data.size());
        return reply;
    }

  private:
    int fd = -1;
};

// ---- ipmid's execute

using bench::Message;

// Keeps one bus connection for both the timed calls and the wait for a name's owner. The match
// registered by watch holds a pointer to this object, so the object must stay at its address while
// the subscription lives.
class ExecuteLink
{
  public:
    ExecuteLink() : bus(bench::openSystemBus())
    {}

    // The arguments are appended in the order of the method's signature: netfn, lun (0 here),
    // command, the data as a byte array, and a dictionary of options.
    Reply send(uint8_t netfn, uint8_t cmd, const Bytes& data)
    {
        sd_bus_message* raw = nullptr;
        check(sd_bus_message_new_method_call(
                  bus.get(), &raw, "xyz.openbmc_project.Ipmi.Host",
                  "/xyz/openbmc_project/Ipmi",
                  "xyz.openbmc_project.Ipmi.Server", "execute"),
              "new call");
        Message call(raw);
        check(sd_bus_message_append(raw, "yyy", netfn, uint8_t{0}, cmd),
              "append");
        check(sd_bus_message_append_array(raw, 'y', data.data(), data.size()),
              "append ay");
        // The dictionary is left empty, but it must still be opened and closed, or the message
        // would lack its last argument.
        check(sd_bus_message_open_container(raw, 'a', "{sv}"), "open a{sv}");
        check(sd_bus_message_close_container(raw), "close a{sv}");

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* answer = nullptr;
        // A timeout of 0 selects sd-bus's default timeout; the call blocks until the reply, an
        // error or that timeout.
        const int r = sd_bus_call(bus.get(), raw, 0, &error, &answer);
        // The name is copied before sd_bus_error_free releases the string it comes from.
        const std::string name = error.name ? error.name : "";
        sd_bus_error_free(&error);
        if (r < 0)
        {
            throw std::runtime_error("execute: " + name);
        }
        Message reply(answer);
        uint8_t rnetfn = 0;
        uint8_t rlun = 0;
        uint8_t rcmd = 0;
        Reply out;
        // The reply is one structure, so it has to be entered before its fields can be read.
        // Netfn, lun and command are read to get past them and are then dropped.
        check(sd_bus_message_enter_container(answer, 'r', "yyyyay"), "enter");
        check(
            sd_bus_message_read(answer, "yyyy", &rnetfn, &rlun, &rcmd, &out.cc),
            "read");
        const void* bytes = nullptr;
        std::size_t size = 0;
        check(sd_bus_message_read_array(answer, 'y', &bytes, &size), "read ay");
        const auto* first = static_cast<const uint8_t*>(bytes);
        // bytes points into the reply message, so the data is copied out while that message is
        // still held.
        out.data.assign(first, first + size);
        return out;
    }

    // Subscribes to the owner changes of a bus name; takeOwner waits
    // for the first that gives it one.
    void watch(const std::string& name)
    {
        sd_bus_slot* added = nullptr;
        check(sd_bus_match_signal(bus.get(), &added, "org.freedesktop.DBus",
                                  "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameOwnerChanged",
                                  onOwnerChanged, this),
              "match NameOwnerChanged");
        // Replacing the slot drops the subscription of an earlier watch, so one name is watched at
        // a time.
        watchSlot.reset(added);
        watched = name;
        owned = false;
    }

    // Runs the bus connection until onOwnerChanged sets owned. Call watch first, before the name
    // can appear: an owner gained earlier sends no new signal. If the signal has already been
    // handled, it returns at once.
    void awaitOwner()
    {
        constexpr uint64_t patience = 60'000'000; // µs
        while (!owned)
        {
            // sd_bus_process returns 0 when nothing was left to handle, and the wait happens just
            // then; waiting with messages still queued could sleep past the awaited one. The limit
            // applies to a single wait, so other traffic on the connection starts it afresh.
            if (check(sd_bus_process(bus.get(), nullptr), "process") == 0 &&
                check(sd_bus_wait(bus.get(), patience), "wait") == 0)
            {
                throw std::runtime_error(watched + " got no owner");
            }
        }
    }

  private:
    // Called from sd_bus_process for owner changes of any name, hence the comparison with watched.
    // An empty new owner means that the name was given up, which must not end the wait.
    static int onOwnerChanged(sd_bus_message* signal, void* userdata,
                              sd_bus_error*)
    {
        auto* self = static_cast<ExecuteLink*>(userdata);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) >=
                0 &&
            self->watched == name && newOwner[0] != '\0')
        {
            self->owned = true;
        }
        // Zero tells sd-bus that the message may go on to other handlers.
        return 0;
    }

    struct SlotUnref
    {
        void operator()(sd_bus_slot* slot) const noexcept
        {
            sd_bus_slot_unref(slot);
        }
    };

    bench::Bus bus;
    // Declared after bus, so it is destroyed first and the match is removed while the connection
    // still exists.
    std::unique_ptr<sd_bus_slot, SlotUnref> watchSlot;
    std::string watched;
    bool owned = false;
};

// ---- one process per call

struct FileActions
{
    posix_spawn_file_actions_t actions{};

    FileActions()
    {
        posix_spawn_file_actions_init(&actions);
        // The children must not share the client's own streams: one reading stdin could swallow
        // the driver's next request, and output on stdout would mix with the answer lines.
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        {
            posix_spawn_file_actions_addopen(
                &actions, fd, "/dev/null",
                fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
    }

    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    ~FileActions()
    {
        posix_spawn_file_actions_destroy(&actions);
    }
};

// Runs each command line in turn, output discarded; the first non-zero
// exit status, else 0.
int spawnAll(const std::vector<std::vector<std::string>>& commands)
{
    // Built on the first call and reused for later ones; spawning does not change it.
    static const FileActions quiet;
    int status = 0;
    for (const auto& command : commands)
    {
        std::vector<char*> argv;
        for (const std::string& arg : command)
        {
            // The pointers refer to the strings in commands, which outlive the spawn. The cast is
            // needed because posix_spawnp takes char* const[], although it does not modify the
            // arguments.
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawnp returns a positive error number instead of setting errno, so it is negated
        // to suit check.
        check(-posix_spawnp(&pid, argv[0], &quiet.actions, nullptr, argv.data(),
                            environ),
              argv[0]);
        int wstatus = 0;
        // A signal may interrupt the wait, which is then repeated, so that the child is reaped and
        // its time counted in full.
        while (::waitpid(pid, &wstatus, 0) < 0)
        {
            if (errno != EINTR)
            {
                check(-errno, "waitpid");
            }
        }
        // A child that ended by a signal has no exit status and counts as 128.
        const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
        // Later commands run even after a failure, but do not replace its status: exits of 0, 3
        // and 5 give 3.
        if (status == 0)
        {
            status = code;
        }
    }
    return status;
}

// Splits on blanks, without quoting, so a semicolon separates commands when it stands as a word of
// its own: "a b ; c" gives {a, b} and {c}.
std::vector<std::vector<std::string>> splitCommands(std::istringstream& in)
{
    std::vector<std::vector<std::string>> commands(1);
    std::string word;
    while (in >> word)
    {
        if (word == ";")
        {
            commands.emplace_back();
        }
        else
        {
            commands.back().push_back(word);
        }
    }
    // Doubled or trailing semicolons leave empty commands, which would give spawnAll a null
    // program name. With none left, spawnAll runs nothing and returns 0.
    std::erase_if(commands, [](const auto& c) { return c.empty(); });
    return commands;
}

// ---- the driver's protocol

Bytes fromHex(const std::string& hex)
{
    // Two digits make one byte, so "0aff" gives 0x0A and 0xFF; an empty string gives no bytes.
    if (hex.size() % 2 != 0)
    {
        throw std::runtime_error("odd hex length");
    }
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
    {
        out.push_back(
            static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string toHex(const Bytes& data)
{
    std::ostringstream out;
    for (uint8_t byte : data)
    {
        // The width applies to one output only and is set again for each byte. The cast makes the
        // byte print as a number, not a character: 5 becomes "05".
        out << std::hex << std::setw(2) << std::setfill('0')
            << static_cast<unsigned>(byte);
    }
    return out.str();
}

template <typename Duration>
long long nanoseconds(Duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

} // namespace request_client

int main()
{
    using namespace request_client;
    const char* socketPath = std::getenv("IPMI_DUMMY_SOCK");
    // Both links are made when first needed and kept for later lines, so a connection is set up
    // once and outside the timed span.
    std::unique_ptr<FrameLink> frames;
    std::unique_ptr<ExecuteLink> execute;
    std::string line;
    // Each line gets one answer line, and std::endl flushes it so that a driver waiting on the
    // pipe is not left hanging. End of input ends the program.
    while (std::getline(std::cin, line))
    {
        std::istringstream request(line);
        std::string way;
        request >> way;
        try
        {
            if (way == "spawn")
            {
                const auto commands = splitCommands(request);
                const auto start = std::chrono::steady_clock::now();
                const int status = spawnAll(commands);
                const auto end = std::chrono::steady_clock::now();
                std::cout << "ok " << nanoseconds(end - start) << ' ' << status
                          << std::endl;
                continue;
            }
            if (way == "watch")
            {
                std::string name;
                request >> name;
                if (!execute)
                {
                    execute = std::make_unique<ExecuteLink>();
                }
                execute->watch(name);
                std::cout << "ok 0 0" << std::endl;
                continue;
            }
            unsigned netfn = 0;
            unsigned cmd = 0;
            std::string hex;
            // Netfn and command are read as hexadecimal, with or without 0x. A missing third word
            // leaves hex empty, which means no data.
            request >> std::hex >> netfn >> cmd >> hex;
            if (way == "await")
            {
                if (!execute)
                {
                    throw std::runtime_error("await without watch");
                }
                execute->awaitOwner();
                // Taken before the request is built, so the second time point includes the first
                // call in full. Both are readings of the clock, not durations, and compare only
                // with the same clock.
                const auto owned = std::chrono::steady_clock::now();
                const Reply reply =
                    execute->send(static_cast<uint8_t>(netfn),
                                  static_cast<uint8_t>(cmd), fromHex(hex));
                const auto answered = std::chrono::steady_clock::now();
                std::cout << "ok " << nanoseconds(owned.time_since_epoch())
                          << ' ' << nanoseconds(answered.time_since_epoch())
                          << ' ' << static_cast<unsigned>(reply.cc)
                          << std::endl;
                continue;
            }
            // Decoded before the clock starts, so that parsing does not count as request time.
            const Bytes data = fromHex(hex);
            Reply reply;
            std::chrono::steady_clock::time_point start;
            std::chrono::steady_clock::time_point end;
            if (way == "frame")
            {
                if (!frames)
                {
                    if (socketPath == nullptr)
                    {
                        throw std::runtime_error("IPMI_DUMMY_SOCK is not set");
                    }
                    frames = std::make_unique<FrameLink>(socketPath);
                }
                start = std::chrono::steady_clock::now();
                reply = frames->send(static_cast<uint8_t>(netfn),
                                     static_cast<uint8_t>(cmd), data);
                end = std::chrono::steady_clock::now();
            }
            else if (way == "execute")
            {
                if (!execute)
                {
                    execute = std::make_unique<ExecuteLink>();
                }
                start = std::chrono::steady_clock::now();
                reply = execute->send(static_cast<uint8_t>(netfn),
                                      static_cast<uint8_t>(cmd), data);
                end = std::chrono::steady_clock::now();
            }
            else
            {
                throw std::runtime_error("unknown way " + way);
            }
            // The completion code is printed in decimal, the data in hexadecimal: 0xC1 appears as
            // 193.
            std::cout << "ok " << nanoseconds(end - start) << ' '
                      << static_cast<unsigned>(reply.cc) << ' '
                      << toHex(reply.data) << std::endl;
        }
        catch (const std::exception& e)
        {
            // A failed request becomes an answer line and the loop goes on, so one bad line does
            // not end the run.
            std::cout << "error " << e.what() << std::endl;
        }
    }
    return 0;
}
