#include "service_control.hpp"

#include "atomic_file.hpp"
#include "completion_code.hpp"
#include "file_lines.hpp"
#include "port_drop_in.hpp"
#include "port_restore.hpp"
#include "systemctl.hpp"
#include "unconverted_port.hpp"
#include "unit_file.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// port-config: where sub-command 07 puts a port (meson sets it).
#ifndef TARVEX_PORT_DROP_INS
#define TARVEX_PORT_DROP_INS 0
#endif

uint16_t defaultIpmiPort = 623;
uint16_t defaultSshPort = 22;
uint16_t defaultSnmpdPort = 161;

namespace tarvex::ipmi
{

namespace
{

constexpr const char* sshPortKey = "ListenStream";
constexpr const char* ipmiPortKey = "ListenDatagram";

// The units of each service in the order they are switched, on and off
// alike; the first one is asked for the service's state. Both IPMI-over-
// LAN interfaces share the eth0 socket's reported state.
constexpr std::array<std::string_view, 2> sshUnits{"dropbear.socket",
                                                   "system-dropbear.slice"};
constexpr std::array<std::string_view, 4> ipmiUnits{
    "phosphor-ipmi-net@eth0.socket", "phosphor-ipmi-net@eth0.service",
    "phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"};
constexpr std::array<std::string_view, 2> httpsUnits{"bmcweb.socket",
                                                     "bmcweb.service"};
constexpr std::array<std::string_view, 1> kvmUnits{"start-ipkvm.service"};
constexpr std::array<std::string_view, 1> snmpdUnits{"snmpd.service"};

bool isActive(std::string_view unit)
{
    return isUnitActive(std::string(unit));
}

// Every unit is handled even after one fails, so a failure leaves the
// service no further from the wanted state than it has to. A unit whose
// state cannot be asked counts as not switched. The runs share one time
// limit, so a hung service manager holds the request no longer than that.
bool switchUnits(std::span<const std::string_view> units, bool enable,
                 const Deadline& deadline = Deadline::forRequest())
{
    bool allDone = true;
    for (auto unit : units)
    {
        allDone = setUnitState(std::string(unit), enable, deadline) && allDone;
    }
    return allDone;
}

// The file is replaced only when it could be read and holds a line for the
// port, so a missing file is never created and a file with nothing to
// change is left as it is, byte for byte.
template <typename Rewrite>
bool rewriteFile(const std::string& path, Rewrite rewrite)
{
    auto content = readFile(path);
    if (!content)
    {
        return false;
    }
    auto rewritten = rewrite(*content);
    return rewritten && replaceFileContent(path, *rewritten);
}

// The file a port change writes: the unit file, or with drop-ins the
// provider's drop-in.
std::string portFile(const UnitFiles& files, const std::string& unitPath)
{
    return files.dropInDir.empty() ? unitPath
                                   : drop_in::path(files.dropInDir, unitPath);
}

// A port change's outcome, and what it wrote: the file and what it held
// before (none when it did not exist), so that it can be put back.
struct PortChange
{
    unsigned char cc = ccSuccess;
    uint16_t previousPort = 0;
    std::optional<std::string> written;
    std::optional<std::string> previousContent;
};

// A port change answers success only when the file holds the port
// afterwards: already (nothing written) or by a rewrite that read back.
template <typename Read, typename Write>
PortChange setPortWhenDifferent(uint16_t port, const std::string& file,
                                Read read, Write write)
{
    PortChange change;
    change.previousPort = read();
    if (change.previousPort == port)
    {
        return change;
    }
    change.previousContent = readFile(file);
    bool rewritten = write();
    if (rewritten)
    {
        change.written = file;
    }
    change.cc = setPortOutcome(rewritten, rewritten && read() == port);
    return change;
}

// Puts back what the change wrote, crash-safely: the old content by the
// same replacement, or a drop-in that was not there taken away.
void undoPortChange(const PortChange& change, uint16_t port)
{
    const auto& file = *change.written;
    const bool restored =
        change.previousContent
            ? replaceFileContent(file, *change.previousContent)
            : drop_in::remove(file);
    reportPortRestore({file, change.previousPort, port, restored});
}

// The port of a "KEY=port" line: a unit file's, or with drop-ins the one
// in effect (the unit file's lines, then the provider's drop-in).
uint16_t socketPort(const UnitFiles& files, const std::string& path,
                    const std::string& key, uint16_t fallback)
{
    if (files.dropInDir.empty())
    {
        return getPortFromUnitFile(path, key, fallback);
    }
    return drop_in::socketPort(drop_in::path(files.dropInDir, path), path, key,
                               fallback);
}

uint16_t snmpdPort(const UnitFiles& files)
{
    if (files.dropInDir.empty())
    {
        return getSnmpdPort(files.snmpdService);
    }
    return drop_in::snmpdPort(
        drop_in::path(files.dropInDir, files.snmpdService), files.snmpdService,
        defaultSnmpdPort);
}

// The same for a port kept on a "KEY=port" line.
PortChange changeSocketPort(const UnitFiles& files, const std::string& path,
                            const std::string& key, uint16_t fallback,
                            uint16_t port)
{
    return setPortWhenDifferent(
        port, portFile(files, path),
        [&] { return socketPort(files, path, key, fallback); },
        [&] {
            return files.dropInDir.empty()
                       ? setPortInUnitFile(path, key, port)
                       : drop_in::setSocketPort(
                             drop_in::path(files.dropInDir, path), path, key,
                             port);
        });
}

PortChange changeSnmpdPort(const UnitFiles& files, uint16_t port)
{
    return setPortWhenDifferent(
        port, portFile(files, files.snmpdService),
        [&files] { return snmpdPort(files); },
        [&files, port] {
            return files.dropInDir.empty()
                       ? setSnmpdPort(files.snmpdService, port)
                       : drop_in::setSnmpdPort(
                             drop_in::path(files.dropInDir, files.snmpdService),
                             files.snmpdService, port);
        });
}

} // namespace

unsigned char switchOutcome(bool allUnitsDone)
{
    return allUnitsDone ? ccSuccess : ccInvalidCommand;
}

unsigned char setPortOutcome(bool rewritten, bool readsBack)
{
    return rewritten && readsBack ? ccSuccess : ccInvalidCommand;
}

UnitFiles unitFilesIn(const std::string& dir)
{
    return {dir + "/dropbear.socket", dir + "/phosphor-ipmi-net@.socket",
            dir + "/snmpd.service", ""};
}

const UnitFiles& fixedUnitFiles()
{
    static const UnitFiles files = [] {
        auto files = unitFilesIn(unitFileDir);
        if (TARVEX_PORT_DROP_INS)
        {
            files.dropInDir = dropInUnitDir;
        }
        return files;
    }();
    return files;
}

uint16_t getPortFromUnitFile(const std::string& path, const std::string& key,
                             uint16_t defaultPort)
{
    unit_file::PortScan scan(key);
    if (!forEachFileLine(path,
                         [&scan](std::string_view line) { scan.add(line); }))
    {
        return defaultPort;
    }
    return reportedPort(scan.reading(defaultPort), path);
}

bool setPortInUnitFile(const std::string& path, const std::string& key,
                       uint16_t port)
{
    return rewriteFile(path, [&key, port](std::string_view content) {
        return unit_file::replacePortLines(content, key, port);
    });
}

uint16_t getSnmpdPort(const std::string& path)
{
    unit_file::OptionsScan scan;
    if (!forEachFileLine(path,
                         [&scan](std::string_view line) { scan.add(line); }))
    {
        return defaultSnmpdPort;
    }
    return reportedPort(scan.reading(defaultSnmpdPort), path);
}

uint16_t getSnmpdPort()
{
    return getSnmpdPort(fixedUnitFiles().snmpdService);
}

bool setSnmpdPort(const std::string& path, uint16_t port)
{
    return rewriteFile(path, [port](std::string_view content) {
        return unit_file::replaceOptionsLines(content, port);
    });
}

bool setSnmpdPort(uint16_t port)
{
    return setSnmpdPort(fixedUnitFiles().snmpdService, port);
}

std::shared_ptr<DeferredStops>& deferredStops()
{
    static std::shared_ptr<DeferredStops> stops;
    return stops;
}

void setDeferredStops(std::shared_ptr<DeferredStops> stops)
{
    deferredStops() = std::move(stops);
}

void getDropbearInfo(bool* state, uint16_t* port, const UnitFiles& files)
{
    *state = isActive(sshUnits.front());
    *port = socketPort(files, files.dropbearSocket, sshPortKey, defaultSshPort);
}

void getIpmiInfo(bool* state, uint16_t* port, const UnitFiles& files)
{
    // A switch-off is not over while its stops are pending or running: the
    // units after the one asked may still run.
    auto stops = deferredStops();
    *state = isActive(ipmiUnits.front()) || (stops && !stops->idle());
    *port =
        socketPort(files, files.ipmiNetSocket, ipmiPortKey, defaultIpmiPort);
}

void getSnmpdInfo(bool* state, uint16_t* port, const UnitFiles& files)
{
    *state = isActive(snmpdUnits.front());
    *port = snmpdPort(files);
}

void getDropbearInfo(bool* state, uint16_t* port)
{
    getDropbearInfo(state, port, fixedUnitFiles());
}

void getIpmiInfo(bool* state, uint16_t* port)
{
    getIpmiInfo(state, port, fixedUnitFiles());
}

void getSnmpdInfo(bool* state, uint16_t* port)
{
    getSnmpdInfo(state, port, fixedUnitFiles());
}

void getHttpsInfo(bool* state, uint16_t* port)
{
    *state = isActive(httpsUnits.front());
    *port = httpsPort;
}

void getKvmInfo(bool* state, uint16_t* port)
{
    *state = isActive(kvmUnits.front());
    *port = kvmPort;
}

bool setSshState(bool enable)
{
    return switchUnits(sshUnits, enable);
}

bool setIpmiState(bool enable)
{
    auto deadline = Deadline::forRequest();
    // Stops left by an earlier switch-off would otherwise undo this one,
    // or run under its state queries.
    auto stops = deferredStops();
    if (stops)
    {
        stops->settle(deadline);
    }
    if (enable)
    {
        return switchUnits(ipmiUnits, enable, deadline);
    }
    // The states are asked now, so the answer says what could be known when
    // it leaves; the stops follow it. A unit whose state cannot be asked
    // counts as not switched; the active ones are still stopped.
    bool allKnown = true;
    std::vector<std::string> active;
    for (auto unit : ipmiUnits)
    {
        auto state = unitState(std::string(unit), deadline);
        if (!state)
        {
            allKnown = false;
        }
        else if (*state)
        {
            active.emplace_back(unit);
        }
    }
    if (active.empty())
    {
        return allKnown;
    }
    if (!stops)
    {
        // The stops have a time limit of their own, as they would after
        // the answer.
        auto stopDeadline = Deadline::forRequest();
        bool allStopped = true;
        for (const auto& unit : active)
        {
            allStopped = stopUnit(unit, stopDeadline) && allStopped;
        }
        return allStopped && allKnown;
    }
    stops->stopLater(std::move(active));
    return allKnown;
}

bool setHttpsState(bool enable)
{
    return switchUnits(httpsUnits, enable);
}

bool setKvmState(bool enable)
{
    return switchUnits(kvmUnits, enable);
}

bool setSnmpdState(bool enable)
{
    return switchUnits(snmpdUnits, enable);
}

namespace services
{

unsigned char getState(ProtocolType type, bool* state, uint16_t* port,
                       const UnitFiles& files)
{
    switch (type)
    {
        case ProtocolType::ssh:
            getDropbearInfo(state, port, files);
            break;
        case ProtocolType::ipmi:
            getIpmiInfo(state, port, files);
            break;
        case ProtocolType::https:
            getHttpsInfo(state, port);
            break;
        case ProtocolType::kvm:
            getKvmInfo(state, port);
            break;
        case ProtocolType::snmp:
            getSnmpdInfo(state, port, files);
            break;
        default:
            return ccInvalidCommand;
    }
    return ccSuccess;
}

unsigned char setPort(ProtocolType type, uint16_t port, const UnitFiles& files,
                      const Deadline& reloadDeadline)
{
    PortChange change;
    switch (type)
    {
        case ProtocolType::ssh:
            change = changeSocketPort(files, files.dropbearSocket, sshPortKey,
                                      defaultSshPort, port);
            break;
        case ProtocolType::ipmi:
            change = changeSocketPort(files, files.ipmiNetSocket, ipmiPortKey,
                                      defaultIpmiPort, port);
            break;
        case ProtocolType::snmp:
            change = changeSnmpdPort(files, port);
            break;
        default:
            return ccInvalidCommand;
    }
    // A reload that hangs fails the change: the manager did not take it,
    // so the file must not hand the new port to the next reload or boot.
    if (!reloadUnitFiles(reloadDeadline))
    {
        if (change.written)
        {
            undoPortChange(change, port);
        }
        return ccInvalidCommand;
    }
    return change.cc;
}

unsigned char getState(ProtocolType type, bool* state, uint16_t* port)
{
    return getState(type, state, port, fixedUnitFiles());
}

unsigned char setState(ProtocolType type, bool enable)
{
    switch (type)
    {
        case ProtocolType::ssh:
            return switchOutcome(setSshState(enable));
        case ProtocolType::ipmi:
            return switchOutcome(setIpmiState(enable));
        case ProtocolType::https:
            return switchOutcome(setHttpsState(enable));
        case ProtocolType::kvm:
            return switchOutcome(setKvmState(enable));
        case ProtocolType::snmp:
            return switchOutcome(setSnmpdState(enable));
        default:
            return ccInvalidCommand;
    }
}

unsigned char setPort(ProtocolType type, uint16_t port)
{
    return setPort(type, port, fixedUnitFiles());
}

} // namespace services

} // namespace tarvex::ipmi
