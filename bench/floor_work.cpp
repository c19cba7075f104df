// The floor of each command's work: the same D-Bus calls on the same number
// of new connections, the same systemctl runs and unit-file reads, made
// with sd-bus and libc directly, with nothing of the provider in between.
//
// Driven by bench/run over stdin/stdout, one line each way:
//   in:  WORK COUNT [FIRST [CLOCK]]   (repetitions FIRST .. FIRST+COUNT-1)
//   out: ok NS NS ...   (one wall time per repetition, in nanoseconds)
//        error TEXT
// CLOCK says when a repetition ends:
//   bus (default)  once the bus daemon has dropped each connection the
//                  work closed (it announces that by NameOwnerChanged): the
//                  provider's reply, sent after its close, reaches the
//                  client only once the bus daemon has got that far;
//                  likewise a journal record, until the journal's reader
//                  has stored it (see sendAndAwaitStored);
//   return         as soon as the last call returns on this side;
//   idle           as bus, then once every other process on this
//                  program's cores has gone back to sleep (it runs on as
//                  SCHED_IDLE): what the work woke in others, the
//                  journal's reader say, is counted too. A diagnostic, for
//                  one core.
// It runs inside the daemon's mount namespace with the daemon's
// environment, so it sees the same bus, systemctl and unit files.

#include "bus_owners.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace floor_work
{

struct PipeCloser
{
    void operator()(FILE* stream) const noexcept
    {
        ::pclose(stream);
    }
};

using bench::Bus;
using Reply = bench::Message;
using Pipe = std::unique_ptr<FILE, PipeCloser>;

using bench::check;

struct BusUnref
{
    void operator()(sd_bus* bus) const noexcept
    {
        sd_bus_unref(bus);
    }
};

// The thread's default system bus, as the provider's default connection
// is the daemon's: shared, lives as long as the process. Brought up to
// running before first use, as the daemon's is by the time it answers:
// until then sd-bus only queues what is sent, and nothing here processes
// the bus to finish the handshake.
sd_bus* defaultBus()
{
    static const std::unique_ptr<sd_bus, BusUnref> bus = [] {
        sd_bus* shared = nullptr;
        check(sd_bus_default_system(&shared), "sd_bus_default_system");
        std::unique_ptr<sd_bus, BusUnref> owned(shared);
        while (check(sd_bus_is_ready(shared), "sd_bus_is_ready") == 0)
        {
            if (check(sd_bus_process(shared, nullptr), "sd_bus_process") == 0)
            {
                check(sd_bus_wait(shared, UINT64_MAX), "sd_bus_wait");
            }
        }
        return owned;
    }();
    return bus.get();
}

struct SlotUnref
{
    void operator()(sd_bus_slot* slot) const noexcept
    {
        sd_bus_slot_unref(slot);
    }
};

using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// ---- when a closed connection is gone for the bus daemon

enum class Clock
{
    bus,
    atReturn,
    idle,
};

// Whether a repetition waits for the bus daemon to drop the connections it
// closed; set per batch by the driver.
bool waitForBus = true;

// Unique names the bus daemon announced gone since the last drain.
std::set<std::string>& goneNames()
{
    static std::set<std::string> names;
    return names;
}

int onNameLost(sd_bus_message* signal, void*, sd_bus_error*)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) >= 0)
    {
        goneNames().insert(name);
    }
    return 0;
}

// The bus daemon sends NameOwnerChanged with an empty new owner once it
// has dropped a connection: only those reach the default bus, matched
// once, before anything is timed, for the life of the connection.
void watchTeardowns()
{
    static const bool watching = [] {
        check(sd_bus_add_match(defaultBus(), nullptr,
                               "type='signal',sender='org.freedesktop.DBus',"
                               "path='/org/freedesktop/DBus',"
                               "interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg2=''",
                               onNameLost, nullptr),
              "sd_bus_add_match");
        return true;
    }();
    (void)watching;
}

// What came in on the default bus between repetitions (the announcements
// of the provider's own closed connections among them), handled before
// the clock starts.
void drainDefaultBus()
{
    while (check(sd_bus_process(defaultBus(), nullptr), "sd_bus_process") > 0)
    {}
    goneNames().clear();
}

// Set when a teardown was not announced in time; the batch then fails.
bool teardownMissed = false;

void awaitGone(const std::string& name) noexcept
{
    constexpr uint64_t patience = 5'000'000; // µs
    sd_bus* bus = defaultBus();
    while (goneNames().erase(name) == 0)
    {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0 || (r == 0 && sd_bus_wait(bus, patience) <= 0))
        {
            teardownMissed = true;
            return;
        }
    }
}

// A connection opened for one operation, as the provider's are: flushed
// and closed at the end of its scope, and, unless the batch's clock says
// otherwise, held until the bus daemon has dropped it.
class Connection
{
  public:
    Connection() : bus(bench::openSystemBus())
    {}

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection()
    {
        const char* unique = nullptr;
        const bool named =
            waitForBus && sd_bus_get_unique_name(bus.get(), &unique) >= 0;
        const std::string name = named ? unique : "";
        bus.reset();
        if (named)
        {
            awaitGone(name);
        }
    }

    sd_bus* get() const
    {
        return bus.get();
    }

  private:
    Bus bus;
};

Connection openSystem()
{
    return {};
}

struct Method
{
    const char* service;
    const char* path;
    const char* interface;
    const char* member;
};

template <typename... Args>
Reply call(sd_bus* bus, const Method& m, const char* types, Args... args)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, m.service, m.path, m.interface,
                                     m.member, &error, &reply, types, args...);
    std::string name = error.name ? error.name : "";
    sd_bus_error_free(&error);
    if (r < 0)
    {
        throw std::runtime_error(std::string(m.member) + " failed: " + name);
    }
    return Reply(reply);
}

constexpr const char* propertiesIface = "org.freedesktop.DBus.Properties";

uint8_t readByteVariant(sd_bus_message* msg)
{
    uint8_t value = 0;
    if (sd_bus_message_enter_container(msg, 'v', "y") > 0)
    {
        check(sd_bus_message_read_basic(msg, 'y', &value), "read y");
        check(sd_bus_message_exit_container(msg), "exit v");
    }
    return value;
}

double readDoubleVariant(sd_bus_message* msg)
{
    double value = 0.0;
    if (sd_bus_message_enter_container(msg, 'v', "d") > 0)
    {
        check(sd_bus_message_read_basic(msg, 'd', &value), "read d");
        check(sd_bus_message_exit_container(msg), "exit v");
    }
    return value;
}

// ---- power: threshold on the in-band service, reading over the sensors

constexpr Method inbandProperties{"xyz.openbmc_project.Smbios.MDR_V2",
                                  "/xyz/openbmc_project/Smbios/InbandService",
                                  propertiesIface, ""};
constexpr const char* inbandIface = "xyz.openbmc_project.Inband.Inband";

void setThreshold()
{
    Connection bus = openSystem();
    Method set = inbandProperties;
    set.member = "Set";
    call(bus.get(), set, "ssv", inbandIface, "PowerThd", "q", uint16_t{300});
    call(bus.get(),
         Method{inbandProperties.service, inbandProperties.path, inbandIface,
                "SetPower"},
         "q", uint16_t{300});
}

void getThreshold()
{
    Connection bus = openSystem();
    Method getAll = inbandProperties;
    getAll.member = "GetAll";
    Reply reply = call(bus.get(), getAll, "s", inbandIface);
    std::map<std::string, uint16_t> properties;
    check(sd_bus_message_enter_container(reply.get(), 'a', "{sv}"), "a{sv}");
    while (sd_bus_message_enter_container(reply.get(), 'e', "sv") > 0)
    {
        const char* name = nullptr;
        check(sd_bus_message_read_basic(reply.get(), 's', &name), "read s");
        uint16_t value = 0;
        if (sd_bus_message_enter_container(reply.get(), 'v', "q") > 0)
        {
            check(sd_bus_message_read_basic(reply.get(), 'q', &value), "q");
            check(sd_bus_message_exit_container(reply.get()), "exit v");
        }
        else
        {
            check(sd_bus_message_skip(reply.get(), "v"), "skip v");
        }
        properties[name] = value;
        check(sd_bus_message_exit_container(reply.get()), "exit e");
    }
    volatile uint16_t threshold = properties["PowerThd"];
    (void)threshold;
}

void getPower()
{
    sd_bus* bus = defaultBus();
    const char* interfaces[] = {"xyz.openbmc_project.Sensor.Value", nullptr};
    sd_bus_message* msg = nullptr;
    check(sd_bus_message_new_method_call(
              bus, &msg, "xyz.openbmc_project.ObjectMapper",
              "/xyz/openbmc_project/object_mapper",
              "xyz.openbmc_project.ObjectMapper", "GetSubTreePaths"),
          "new call");
    Reply request(msg);
    check(sd_bus_message_append(msg, "si", "/xyz/openbmc_project/sensors/power",
                                int32_t{0}),
          "append");
    check(sd_bus_message_append_strv(msg, const_cast<char**>(interfaces)),
          "append as");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    const int r = sd_bus_call(bus, msg, 0, &error, &answer);
    sd_bus_error_free(&error);
    check(r, "GetSubTreePaths");
    Reply reply(answer);
    char** paths = nullptr;
    check(sd_bus_message_read_strv(answer, &paths), "read as");
    std::vector<std::string> sensors;
    for (char** p = paths; p && *p; ++p)
    {
        sensors.emplace_back(*p);
        std::free(*p);
    }
    std::free(paths);

    double sum = 0.0;
    for (const std::string& path : sensors)
    {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name.find("Input") == std::string::npos)
        {
            continue;
        }
        Reply value = call(bus,
                           Method{"xyz.openbmc_project.PSUSensor", path.c_str(),
                                  propertiesIface, "Get"},
                           "ss", "xyz.openbmc_project.Sensor.Value", "Value");
        sum += readDoubleVariant(value.get());
    }
    volatile uint16_t power = static_cast<uint16_t>(static_cast<int32_t>(sum));
    (void)power;
}

// ---- factory reset and firmware download

void factoryReset()
{
    Connection bus = openSystem();
    call(bus.get(),
         Method{"xyz.openbmc_project.Software.BMC.Updater",
                "/xyz/openbmc_project/software",
                "xyz.openbmc_project.Common.FactoryReset", "Reset"},
         "");
    call(bus.get(),
         Method{"xyz.openbmc_project.State.BMC",
                "/xyz/openbmc_project/state/bmc0", propertiesIface, "Set"},
         "ssv", "xyz.openbmc_project.State.BMC", "RequestedBMCTransition", "s",
         "xyz.openbmc_project.State.BMC.Transition.Reboot");
}

void firmwareUpdate()
{
    Connection bus = openSystem();
    call(bus.get(),
         Method{"xyz.openbmc_project.Software.Download",
                "/xyz/openbmc_project/software",
                "xyz.openbmc_project.Common.TFTP", "DownloadViaTFTP"},
         "ss", "fw.tar", "192.168.1.10");
}

// ---- network services: systemctl through the shell, unit files as text

bool isUnitActive(const std::string& unit)
{
    Pipe pipe(::popen(("systemctl is-active " + unit).c_str(), "r"));
    if (!pipe)
    {
        return false;
    }
    char line[16];
    if (std::fgets(line, sizeof(line), pipe.get()) == nullptr)
    {
        return false;
    }
    return std::string_view(line).starts_with("active");
}

void runCommand(const std::string& command)
{
    [[maybe_unused]] int status = std::system(command.c_str());
}

void setUnitState(const std::string& unit, bool active)
{
    if (isUnitActive(unit) == active)
    {
        return;
    }
    runCommand((active ? "systemctl start " : "systemctl stop ") + unit +
               " > /dev/null");
}

constexpr const char* dropbearSocket = "/lib/systemd/system/dropbear.socket";

uint16_t readPort(const std::string& path, const std::string& key)
{
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
    {
        if (line.starts_with(key))
        {
            const auto eq = line.find('=');
            return eq == std::string::npos
                       ? 22
                       : static_cast<uint16_t>(std::stoul(line.substr(eq + 1)));
        }
    }
    return 22;
}

// The rewrite in place, as the unit-file contract has it.
void writePort(const std::string& path, const std::string& key, uint16_t port)
{
    std::vector<std::string> lines;
    {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line))
        {
            lines.push_back(line.starts_with(key)
                                ? key + "=" + std::to_string(port)
                                : line);
        }
    }
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& line : lines)
    {
        out << line << '\n';
    }
}

// The rewrite the provider makes instead: a temporary file beside the unit
// file, written whole, synced, renamed over it, and the directory synced.
void writePortDurable(const std::string& path, const std::string& key,
                      uint16_t port)
{
    std::string content;
    {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line))
        {
            content += (line.starts_with(key) ? key + "=" + std::to_string(port)
                                              : line) +
                       '\n';
        }
    }
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    check(fd, "mkstemp");
    const bool written = ::write(fd, content.data(), content.size()) ==
                             static_cast<ssize_t>(content.size()) &&
                         ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0)
    {
        ::unlink(temporary.c_str());
        throw std::runtime_error("durable rewrite failed");
    }
    const int dir =
        ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY);
    check(dir, "open dir");
    ::fsync(dir);
    ::close(dir);
}

void setPortDurable(uint16_t port)
{
    if (readPort(dropbearSocket, "ListenStream") != port)
    {
        writePortDurable(dropbearSocket, "ListenStream", port);
    }
    runCommand("systemctl daemon-reload > /dev/null");
}

void getStateSsh()
{
    volatile bool state = isUnitActive("dropbear.socket");
    volatile uint16_t port = readPort(dropbearSocket, "ListenStream");
    (void)state;
    (void)port;
}

void setStateSshOn()
{
    setUnitState("dropbear.socket", true);
    setUnitState("system-dropbear.slice", true);
}

void setPort(uint16_t port)
{
    if (readPort(dropbearSocket, "ListenStream") != port)
    {
        writePort(dropbearSocket, "ListenStream", port);
    }
    runCommand("systemctl daemon-reload > /dev/null");
}

// ---- password policy: one connection per property access

constexpr const char* accountPolicy = "xyz.openbmc_project.User.AccountPolicy";
constexpr Method userProperties{"xyz.openbmc_project.User.Manager",
                                "/xyz/openbmc_project/user", propertiesIface,
                                ""};

uint8_t getPolicy(const char* property)
{
    Connection bus = openSystem();
    Method get = userProperties;
    get.member = "Get";
    Reply reply = call(bus.get(), get, "ss", accountPolicy, property);
    return readByteVariant(reply.get());
}

void setPolicy(const char* property, uint8_t value)
{
    Connection bus = openSystem();
    Method set = userProperties;
    set.member = "Set";
    call(bus.get(), set, "ssv", accountPolicy, property, "y", value);
}

void getPassword()
{
    volatile uint8_t level = getPolicy("PasswordComplexity");
    volatile uint8_t length = getPolicy("MinPasswordLength");
    (void)level;
    (void)length;
}

void setPassword(uint8_t level, uint8_t length)
{
    const uint8_t currentLevel = getPolicy("PasswordComplexity");
    const uint8_t currentLength = getPolicy("MinPasswordLength");
    if (currentLevel == level && currentLength == length)
    {
        return;
    }
    setPolicy("PasswordComplexity", level);
    setPolicy("MinPasswordLength", length);
}

// ---- MCU: property reads from the MCU service, signals of the hosted
// object on the thread's default bus

constexpr const char* mcuPath = "/xyz/openbmc_project/state/mcu";
constexpr const char* mcuIface = "xyz.openbmc_project.State.mcu";

uint8_t getMcu(const char* property)
{
    Connection bus = openSystem();
    Reply reply = call(bus.get(),
                       Method{"xyz.openbmc_project.MCU.request", mcuPath,
                              propertiesIface, "Get"},
                       "ss", mcuIface, property);
    return readByteVariant(reply.get());
}

// The hosted object as the provider serves it: the same three read-write
// properties, flag emits-change, in a vtable on the default bus. Each
// property's offset points its getter and setter at its own value.
struct McuValues
{
    uint8_t hardDishState = 0;
    uint8_t hardDishId = 0;
    uint32_t heartBeatSignal = 0;
};

template <char Type>
int getValue(sd_bus*, const char*, const char*, const char*,
             sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    return sd_bus_message_append_basic(reply, Type, userdata);
}

template <char Type>
int setValue(sd_bus*, const char*, const char*, const char*,
             sd_bus_message* value, void* userdata, sd_bus_error*)
{
    return sd_bus_message_read_basic(value, Type, userdata);
}

constexpr uint64_t emitsChange = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

const sd_bus_vtable mcuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_WRITABLE_PROPERTY("hardDishState", "y", getValue<'y'>, setValue<'y'>,
                             offsetof(McuValues, hardDishState), emitsChange),
    SD_BUS_WRITABLE_PROPERTY("hardDishId", "y", getValue<'y'>, setValue<'y'>,
                             offsetof(McuValues, hardDishId), emitsChange),
    SD_BUS_WRITABLE_PROPERTY("heartBeatSignal", "u", getValue<'u'>,
                             setValue<'u'>,
                             offsetof(McuValues, heartBeatSignal), emitsChange),
    SD_BUS_VTABLE_END};

struct McuObject
{
    McuValues values;
    Slot slot;

    McuObject()
    {
        sd_bus_slot* added = nullptr;
        check(sd_bus_add_object_vtable(defaultBus(), &added, mcuPath, mcuIface,
                                       mcuVtable, &values),
              "sd_bus_add_object_vtable");
        slot.reset(added);
    }
};

// One object for the process, whatever the property's type.
McuObject& mcuObject()
{
    static McuObject object;
    return object;
}

// Stores the value and publishes it through the vtable: sd-bus looks the
// property up and calls its getter, as for the provider's set_property.
template <typename T>
void publish(T McuValues::*member, const char* property, T value)
{
    mcuObject().values.*member = value;
    check(sd_bus_emit_properties_changed(defaultBus(), mcuPath, mcuIface,
                                         property, nullptr),
          "emit");
}

void heartBeat()
{
    static uint32_t count = 0;
    publish(&McuValues::heartBeatSignal, "heartBeatSignal", ++count);
}

// ---- when the journal's reader has stored a record
//
// A record wakes the journal's reader; on one core the scheduler runs it
// before the sender goes on, so the provider's reply, sent after its
// record, reaches the client only once the reader is done with it. With
// the bus clock a repetition that sends a record also waits for that: until
// the log the simulated BMC's reader appends one line per record to
// (FLOOR_JOURNAL_LOG) has grown.

class Inotify
{
  public:
    explicit Inotify(const char* path) :
        fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        check(fd < 0 ? -errno : 0, "inotify_init1");
        check(inotify_add_watch(fd, path, IN_MODIFY) < 0 ? -errno : 0,
              "inotify_add_watch");
    }
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;
    ~Inotify()
    {
        close(fd);
    }

    // Drops the events queued so far.
    void drain() const
    {
        std::array<char, 4096> events{};
        while (read(fd, events.data(), events.size()) > 0)
        {}
    }

    // False when nothing was written within the patience.
    bool wait(int patienceMs) const
    {
        pollfd entry{fd, POLLIN, 0};
        const bool ready = poll(&entry, 1, patienceMs) > 0;
        drain();
        return ready;
    }

  private:
    int fd;
};

off_t fileSize(const char* path)
{
    struct stat st
    {};
    check(stat(path, &st) < 0 ? -errno : 0, "stat journal log");
    return st.st_size;
}

template <typename Send>
void sendAndAwaitStored(Send send)
{
    const char* log = std::getenv("FLOOR_JOURNAL_LOG");
    if (!waitForBus || log == nullptr)
    {
        send();
        return;
    }
    static const Inotify watch(log);
    watch.drain();
    const off_t before = fileSize(log);
    send();
    while (fileSize(log) <= before)
    {
        if (!watch.wait(5000))
        {
            throw std::runtime_error("the journal's reader stored no record");
        }
    }
}

// The record the daemon's logging API (lg2) makes of it: the same fields,
// of the same lengths.
void powerButton()
{
    const uint8_t value = getMcu("powerButtonState");
    sendAndAwaitStored([value] {
        sd_journal_send(
            "MESSAGE================ipmiGetPowerButtonStatus %u===============",
            static_cast<unsigned int>(value),
            "LOG2_FMTMSG================ipmiGetPowerButtonStatus "
            "{BUF0}===============",
            "PRIORITY=6", "CODE_FILE=../src/raw_handler.cpp", "CODE_LINE=201",
            "CODE_FUNC=ipmi::RspType<unsigned char> ipmiGetPowerButtonStatus()",
            "BUF0=%u", static_cast<unsigned int>(value), nullptr);
    });
}

void hardDish(uint8_t id)
{
    publish(&McuValues::hardDishId, "hardDishId", id);
    publish(&McuValues::hardDishState, "hardDishState", id);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    volatile uint8_t ok = getMcu("hardDishOperationOk");
    (void)ok;
}

// One repetition of a work item; rep numbers the repetitions of a
// measurement from 0, and the driver's measurements are even in length,
// so alternating items come back to where they started.
using Work = std::function<void(unsigned rep)>;

const std::map<std::string, Work>& works()
{
    static const std::map<std::string, Work> table{
        {"nothing", [](unsigned) {}},
        {"set_threshold", [](unsigned) { setThreshold(); }},
        {"get_threshold", [](unsigned) { getThreshold(); }},
        {"get_power", [](unsigned) { getPower(); }},
        {"factory_reset", [](unsigned) { factoryReset(); }},
        {"firmware_update", [](unsigned) { firmwareUpdate(); }},
        {"get_state_ssh", [](unsigned) { getStateSsh(); }},
        {"set_state_ssh_on", [](unsigned) { setStateSshOn(); }},
        {"toggle_kvm",
         [](unsigned rep) { setUnitState("start-ipkvm.service", rep % 2); }},
        {"set_port_same", [](unsigned) { setPort(22); }},
        {"set_port_toggle", [](unsigned rep) { setPort(rep % 2 ? 22 : 830); }},
        {"set_port_toggle_durable",
         [](unsigned rep) { setPortDurable(rep % 2 ? 22 : 830); }},
        {"get_password", [](unsigned) { getPassword(); }},
        {"set_password_same", [](unsigned) { setPassword(3, 10); }},
        {"set_password_toggle",
         [](unsigned rep) {
             rep % 2 ? setPassword(3, 10) : setPassword(4, 12);
         }},
        {"heartbeat", [](unsigned) { heartBeat(); }},
        {"power_status", [](unsigned) { getMcu("voltageState"); }},
        {"power_button", [](unsigned) { powerButton(); }},
        {"hard_dish",
         [](unsigned rep) { hardDish(static_cast<uint8_t>(rep % 2 + 1)); }},
    };
    return table;
}

// The repetition alone, a function of its own so that bench/run
// --callgrind counts the work and not the reporting around it.
[[gnu::noinline]] void runOnce(const Work& work, unsigned rep)
{
    work(rep);
}

// Runs on as the lowest class there is, so that the scheduler gives this
// program the core again only once nothing else on it wants to run.
void awaitIdle()
{
    const sched_param none{};
    check(sched_setscheduler(0, SCHED_IDLE, &none) == 0 ? 0 : -errno,
          "SCHED_IDLE");
    sched_yield();
    check(sched_setscheduler(0, SCHED_OTHER, &none) == 0 ? 0 : -errno,
          "SCHED_OTHER");
}

std::string runBatch(const Work& work, unsigned count, unsigned first,
                     Clock clock)
{
    std::ostringstream out;
    out << "ok";
    for (unsigned rep = first; rep < first + count; ++rep)
    {
        drainDefaultBus();
        const auto start = std::chrono::steady_clock::now();
        runOnce(work, rep);
        if (clock == Clock::idle)
        {
            awaitIdle();
        }
        const auto end = std::chrono::steady_clock::now();
        if (teardownMissed)
        {
            teardownMissed = false;
            throw std::runtime_error("a closed connection was not dropped");
        }
        out << ' '
            << std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                   .count();
    }
    return out.str();
}

} // namespace floor_work

int main()
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream request(line);
        std::string name;
        unsigned count = 0;
        unsigned first = 0;
        std::string clock = "bus";
        request >> name >> count >> first >> clock;
        const auto& works = floor_work::works();
        const auto found = works.find(name);
        if (found == works.end())
        {
            std::cout << "error unknown work " << name << std::endl;
            continue;
        }
        static const std::map<std::string, floor_work::Clock> clocks{
            {"bus", floor_work::Clock::bus},
            {"return", floor_work::Clock::atReturn},
            {"idle", floor_work::Clock::idle},
        };
        const auto chosen = clocks.find(clock);
        if (chosen == clocks.end())
        {
            std::cout << "error unknown clock " << clock << std::endl;
            continue;
        }
        floor_work::waitForBus = chosen->second != floor_work::Clock::atReturn;
        try
        {
            floor_work::watchTeardowns();
            std::cout << floor_work::runBatch(found->second, count, first,
                                              chosen->second)
                      << std::endl;
        }
        catch (const std::exception& e)
        {
            std::cout << "error " << e.what() << std::endl;
        }
    }
    return 0;
}
