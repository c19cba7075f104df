// The benchmark's floor: a minimal provider, loaded next to libtarvex in the
// same ipmid and registered the same way (the OEM router for the OEM
// command, ipmi::registerHandler for the MCU commands), that does each
// command's contract work with plain sd-bus and libc and nothing else: a
// new sd_bus_open_system connection, flushed and closed after, where the
// provider opens one; the daemon's default bus where the provider uses it;
// popen/system for systemctl; the same unit-file reads and writes; the same
// journal record as lg2 makes. bench/run times libtarvex's command and this
// one's by the same client, shuffled per round, so the ratio is what the
// provider adds, end to end, with nothing modelled outside the daemon.
//
// OEM command: NetFn 0x2E, IANA 0x0ABCDE, command 0x05, the request bytes
// of libtarvex's OEM command after the IANA number. Sub-commands of the
// benchmark's own:
//   0x80 | sub   the same calls on the daemon's shared connection instead
//                of a connection per operation (a reference row: what the
//                connection per operation costs)
//   0x17 0x00 p  set port with the durable rewrite the provider makes
//                (temporary file, fsync, rename, directory fsync)
//   0x20         one `systemctl is-active dropbear.socket` (the stand-in
//                first on PATH): what a forked systemctl costs
//   0x21         one `/bin/systemctl --version`: the real tool's start-up
// MCU commands: NetFn App, libtarvex's command | 0x80 (0x65 -> 0xE5,
// 0x67 -> 0xE7, 0x78 -> 0xF8, 0x7A -> 0xFA); 0xF9 and 0xFB are 0x78 and
// 0x7A on the shared connection.

#include "bus_owners.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <ipmid/api.hpp>
#include <ipmid/oemrouter.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace minimal_provider
{

using bench::check;
using Reply = bench::Message;

constexpr oem::Number minimalIana = 0x0ABCDE;
constexpr ipmi_cmd_t oemCommand = 0x05;

struct BusUnref
{
    void operator()(sd_bus* bus) const noexcept
    {
        sd_bus_unref(bus);
    }
};

// The thread's default bus: in ipmid the daemon's own connection, the one
// libtarvex's shared connection wraps.
sd_bus* defaultBus()
{
    static const std::unique_ptr<sd_bus, BusUnref> bus = [] {
        sd_bus* shared = nullptr;
        check(sd_bus_default(&shared), "sd_bus_default");
        return std::unique_ptr<sd_bus, BusUnref>(shared);
    }();
    return bus.get();
}

// The bus of one operation: a new connection, flushed and closed at the end
// of its scope, or the shared one.
class OperationBus
{
  public:
    explicit OperationBus(bool shared) :
        owned(shared ? bench::Bus() : bench::openSystemBus())
    {}

    sd_bus* get() const
    {
        return owned ? owned.get() : defaultBus();
    }

  private:
    bench::Bus owned;
};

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

template <typename T>
T readVariant(sd_bus_message* msg, char type)
{
    T value{};
    const char contents[2] = {type, '\0'};
    if (sd_bus_message_enter_container(msg, 'v', contents) > 0)
    {
        check(sd_bus_message_read_basic(msg, type, &value), "read");
        check(sd_bus_message_exit_container(msg), "exit v");
    }
    return value;
}

uint16_t readLe16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void writeLe16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

// ---- power: threshold on the in-band service, reading over the sensors

constexpr const char* inbandService = "xyz.openbmc_project.Smbios.MDR_V2";
constexpr const char* inbandPath = "/xyz/openbmc_project/Smbios/InbandService";
constexpr const char* inbandIface = "xyz.openbmc_project.Inband.Inband";

void setThreshold(bool shared, uint16_t value)
{
    OperationBus bus(shared);
    call(bus.get(), Method{inbandService, inbandPath, propertiesIface, "Set"},
         "ssv", inbandIface, "PowerThd", "q", value);
    call(bus.get(), Method{inbandService, inbandPath, inbandIface, "SetPower"},
         "q", value);
}

uint16_t getThreshold(bool shared)
{
    OperationBus bus(shared);
    Reply reply = call(
        bus.get(), Method{inbandService, inbandPath, propertiesIface, "GetAll"},
        "s", inbandIface);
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
    return properties["PowerThd"];
}

uint16_t getPower()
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
        sum += readVariant<double>(value.get(), 'd');
    }
    return static_cast<uint16_t>(static_cast<int32_t>(sum));
}

// ---- factory reset and firmware download

void factoryReset(bool shared)
{
    OperationBus bus(shared);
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

void firmwareUpdate(bool shared, const std::string& server,
                    const std::string& file)
{
    OperationBus bus(shared);
    call(bus.get(),
         Method{"xyz.openbmc_project.Software.Download",
                "/xyz/openbmc_project/software",
                "xyz.openbmc_project.Common.TFTP", "DownloadViaTFTP"},
         "ss", file.c_str(), server.c_str());
}

// ---- network services: systemctl through the shell, unit files as text

struct PipeCloser
{
    void operator()(FILE* stream) const noexcept
    {
        ::pclose(stream);
    }
};

using Pipe = std::unique_ptr<FILE, PipeCloser>;

// The first line a command prints, through the shell.
std::string firstLine(const std::string& command)
{
    Pipe pipe(::popen(command.c_str(), "r"));
    char line[64] = {};
    if (!pipe || std::fgets(line, sizeof(line), pipe.get()) == nullptr)
    {
        return {};
    }
    return line;
}

bool isUnitActive(const std::string& unit)
{
    return firstLine("systemctl is-active " + unit).starts_with("active");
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
constexpr const char* portKey = "ListenStream";

uint16_t readPort()
{
    std::ifstream file(dropbearSocket);
    std::string line;
    while (std::getline(file, line))
    {
        if (line.starts_with(portKey))
        {
            const auto eq = line.find('=');
            return eq == std::string::npos
                       ? 22
                       : static_cast<uint16_t>(std::stoul(line.substr(eq + 1)));
        }
    }
    return 22;
}

// The unit file with its port line replaced.
std::string withPort(uint16_t port)
{
    std::string content;
    std::ifstream file(dropbearSocket);
    std::string line;
    while (std::getline(file, line))
    {
        content += (line.starts_with(portKey)
                        ? std::string(portKey) + "=" + std::to_string(port)
                        : line) +
                   '\n';
    }
    return content;
}

// The rewrite in place, as the unit-file contract has it.
void writePortInPlace(uint16_t port)
{
    const std::string content = withPort(port);
    std::ofstream out(dropbearSocket, std::ios::trunc);
    out << content;
}

// The rewrite the provider makes instead: a temporary file beside the unit
// file, written whole, synced, renamed over it, and the directory synced.
void writePortDurable(uint16_t port)
{
    const std::string content = withPort(port);
    const std::string path = dropbearSocket;
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    check(fd < 0 ? -errno : 0, "mkstemp");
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
    check(dir < 0 ? -errno : 0, "open dir");
    ::fsync(dir);
    ::close(dir);
}

void setPort(uint16_t port, bool durable)
{
    if (readPort() != port)
    {
        durable ? writePortDurable(port) : writePortInPlace(port);
    }
    runCommand("systemctl daemon-reload > /dev/null");
}

// The units behind each protocol byte of the OEM command.
std::vector<std::string> unitsOf(uint8_t protocol)
{
    switch (protocol)
    {
        case 0x00:
            return {"dropbear.socket", "system-dropbear.slice"};
        case 0x03:
            return {"start-ipkvm.service"};
        default:
            throw std::runtime_error("protocol not in the benchmark");
    }
}

// ---- password policy: one connection per property access

constexpr const char* userService = "xyz.openbmc_project.User.Manager";
constexpr const char* userPath = "/xyz/openbmc_project/user";
constexpr const char* accountPolicy = "xyz.openbmc_project.User.AccountPolicy";

uint8_t getPolicy(bool shared, const char* property)
{
    OperationBus bus(shared);
    Reply reply =
        call(bus.get(), Method{userService, userPath, propertiesIface, "Get"},
             "ss", accountPolicy, property);
    return readVariant<uint8_t>(reply.get(), 'y');
}

void setPolicy(bool shared, const char* property, uint8_t value)
{
    OperationBus bus(shared);
    call(bus.get(), Method{userService, userPath, propertiesIface, "Set"},
         "ssv", accountPolicy, property, "y", value);
}

void setPassword(bool shared, uint8_t level, uint8_t length)
{
    const uint8_t currentLevel = getPolicy(shared, "PasswordComplexity");
    const uint8_t currentLength = getPolicy(shared, "MinPasswordLength");
    if (currentLevel == level && currentLength == length)
    {
        return;
    }
    setPolicy(shared, "PasswordComplexity", level);
    setPolicy(shared, "MinPasswordLength", length);
}

// ---- the OEM command

// Answers one request; throws when its work fails (0xFF then).
ipmi_ret_t runOem(const uint8_t* req, uint8_t* rsp, std::size_t* len)
{
    const std::size_t size = *len;
    *len = 0;
    if (size == 0)
    {
        return ipmi::ccReqDataLenInvalid;
    }
    const bool shared = (req[0] & 0x80) != 0;
    const uint8_t sub = req[0] & 0x7F;
    const auto need = [size](std::size_t n) {
        if (size < n)
        {
            throw std::runtime_error("short request");
        }
    };
    switch (sub)
    {
        case 0x00:
            need(3);
            setThreshold(shared, readLe16(&req[1]));
            return ipmi::ccSuccess;
        case 0x01:
            writeLe16(rsp, getThreshold(shared));
            *len = 2;
            return ipmi::ccSuccess;
        case 0x02:
            writeLe16(rsp, getPower());
            *len = 2;
            return ipmi::ccSuccess;
        case 0x03:
            need(2);
            if (req[1] == 0x00)
            {
                factoryReset(shared);
            }
            return ipmi::ccSuccess;
        case 0x04:
        {
            need(7);
            const std::size_t nameLength = req[6];
            need(7 + nameLength);
            char server[sizeof("255.255.255.255")] = {};
            std::snprintf(server, sizeof(server), "%u.%u.%u.%u", req[2], req[3],
                          req[4], req[5]);
            firmwareUpdate(shared, server,
                           std::string(reinterpret_cast<const char*>(&req[7]),
                                       nameLength));
            rsp[0] = 0x00;
            rsp[1] = 0x00;
            *len = 2;
            return ipmi::ccSuccess;
        }
        case 0x05:
            need(2);
            rsp[0] = isUnitActive(unitsOf(req[1]).front()) ? 1 : 0;
            writeLe16(&rsp[1], readPort());
            *len = 3;
            return ipmi::ccSuccess;
        case 0x06:
            need(3);
            for (const std::string& unit : unitsOf(req[1]))
            {
                setUnitState(unit, req[2] != 0);
            }
            rsp[0] = 0x00;
            *len = 1;
            return ipmi::ccSuccess;
        case 0x07:
        case 0x17:
            need(4);
            setPort(readLe16(&req[2]), sub == 0x17);
            rsp[0] = 0x00;
            *len = 1;
            return ipmi::ccSuccess;
        case 0x08:
            need(3);
            setPassword(shared, req[1], req[2]);
            return ipmi::ccSuccess;
        case 0x09:
            rsp[0] = getPolicy(shared, "PasswordComplexity");
            rsp[1] = getPolicy(shared, "MinPasswordLength");
            *len = 2;
            return ipmi::ccSuccess;
        case 0x20:
            rsp[0] = isUnitActive("dropbear.socket") ? 1 : 0;
            *len = 1;
            return ipmi::ccSuccess;
        case 0x21:
            rsp[0] = firstLine("/bin/systemctl --version").empty() ? 0 : 1;
            *len = 1;
            return ipmi::ccSuccess;
        default:
            return ipmi::ccInvalidCommand;
    }
}

// A function of its own, so that bench/run --callgrind counts it.
[[gnu::noinline]] ipmi_ret_t handleOem(ipmi_cmd_t, const uint8_t* req,
                                       uint8_t* rsp, std::size_t* len)
{
    try
    {
        return runOem(req, rsp, len);
    }
    catch (const std::exception&)
    {
        *len = 0;
        return ipmi::ccUnspecifiedError;
    }
}

// ---- MCU: property reads from the MCU service, signals of a hosted object
// on the daemon's bus (its own path: libtarvex's object is on the same
// connection)

constexpr const char* mcuService = "xyz.openbmc_project.MCU.request";
constexpr const char* mcuPath = "/xyz/openbmc_project/state/mcu";
constexpr const char* hostedPath = "/xyz/openbmc_project/state/mcu_minimal";
constexpr const char* mcuIface = "xyz.openbmc_project.State.mcu";

// 0 on a failed read, as libtarvex answers it.
uint8_t getMcu(bool shared, const char* property, bool* read = nullptr)
{
    try
    {
        OperationBus bus(shared);
        Reply reply =
            call(bus.get(), Method{mcuService, mcuPath, propertiesIface, "Get"},
                 "ss", mcuIface, property);
        if (read != nullptr)
        {
            *read = true;
        }
        return readVariant<uint8_t>(reply.get(), 'y');
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

// The hosted object as the provider serves it: the same three read-write
// properties, flag emits-change, in a vtable on the default bus.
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

struct SlotUnref
{
    void operator()(sd_bus_slot* slot) const noexcept
    {
        sd_bus_slot_unref(slot);
    }
};

struct McuObject
{
    McuValues values;
    std::unique_ptr<sd_bus_slot, SlotUnref> slot;

    McuObject()
    {
        sd_bus_slot* added = nullptr;
        check(sd_bus_add_object_vtable(defaultBus(), &added, hostedPath,
                                       mcuIface, mcuVtable, &values),
              "sd_bus_add_object_vtable");
        slot.reset(added);
    }
};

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
    [[maybe_unused]] const int r = sd_bus_emit_properties_changed(
        defaultBus(), hostedPath, mcuIface, property, nullptr);
}

[[gnu::noinline]] ipmi::RspType<uint8_t, uint8_t> heartBeat()
{
    static uint32_t count = 0;
    publish(&McuValues::heartBeatSignal, "heartBeatSignal", ++count);
    return ipmi::responseSuccess(uint8_t{0x07}, uint8_t{0x67});
}

[[gnu::noinline]] ipmi::RspType<uint8_t, uint8_t> hardDish(uint8_t id,
                                                           uint8_t state)
{
    publish(&McuValues::hardDishId, "hardDishId", id);
    publish(&McuValues::hardDishState, "hardDishState", state);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (getMcu(false, "hardDishOperationOk") != 1)
    {
        return ipmi::responseUnspecifiedError();
    }
    return ipmi::responseSuccess(uint8_t{0x07}, uint8_t{0x65});
}

ipmi::RspType<uint8_t> powerStatusOn(bool shared)
{
    return ipmi::responseSuccess(getMcu(shared, "voltageState"));
}

// The record lg2 makes of the provider's line: the same fields, of the
// same lengths.
ipmi::RspType<uint8_t> powerButtonOn(bool shared)
{
    bool read = false;
    const uint8_t value = getMcu(shared, "powerButtonState", &read);
    if (read)
    {
        sd_journal_send(
            "MESSAGE================ipmiGetPowerButtonStatus %u===============",
            static_cast<unsigned int>(value),
            "LOG2_FMTMSG================ipmiGetPowerButtonStatus "
            "{BUF0}===============",
            "PRIORITY=6", "CODE_FILE=../src/raw_handler.cpp", "CODE_LINE=201",
            "CODE_FUNC=ipmi::RspType<unsigned char> ipmiGetPowerButtonStatus()",
            "BUF0=%u", static_cast<unsigned int>(value),
            "POWER_BUTTON_STATUS=%u", static_cast<unsigned int>(value),
            nullptr);
    }
    return ipmi::responseSuccess(static_cast<uint8_t>(read ? value : 2));
}

[[gnu::noinline]] ipmi::RspType<uint8_t> powerStatus()
{
    return powerStatusOn(false);
}

[[gnu::noinline]] ipmi::RspType<uint8_t> powerButton()
{
    return powerButtonOn(false);
}

ipmi::RspType<uint8_t> powerStatusShared()
{
    return powerStatusOn(true);
}

ipmi::RspType<uint8_t> powerButtonShared()
{
    return powerButtonOn(true);
}

void registerCommand(ipmi::Cmd cmd, auto handler)
{
    if (!ipmi::registerHandler(ipmi::prioOpenBmcBase, ipmi::netFnApp, cmd,
                               ipmi::Privilege::User, std::move(handler)))
    {
        std::fprintf(stderr, "minimal provider: App %#04x not registered\n",
                     static_cast<unsigned int>(cmd));
    }
}

} // namespace minimal_provider

extern "C" __attribute__((constructor)) void registerMinimalProvider()
{
    namespace mp = minimal_provider;
    oem::mutableRouter()->registerHandler(mp::minimalIana, mp::oemCommand,
                                          mp::handleOem);
    mp::registerCommand(0xE7, mp::heartBeat);
    mp::registerCommand(0xE5, mp::hardDish);
    mp::registerCommand(0xFA, mp::powerStatus);
    mp::registerCommand(0xF8, mp::powerButton);
    mp::registerCommand(0xFB, mp::powerStatusShared);
    mp::registerCommand(0xF9, mp::powerButtonShared);
}
