#include "service_control.hpp"

#include "atomic_file.hpp"
#include "completion_code.hpp"
#include "port_drop_in.hpp"
#include "systemctl.hpp"
#include "unconverted_port.hpp"
#include "unit_file.hpp"

#include <array>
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

std::vector<std::string> readLines(const std::string& path)
{
    auto content = readFile(path);
    return content ? unit_file::splitLines(*content)
                   : std::vector<std::string>{};
}

// The file is replaced only when it could be read and holds a line for the
// port, so a missing file is never created and a file with nothing to
// change is left as it is, byte for byte.
template <typename HasLine, typename Rewrite>
bool rewriteFile(const std::string& path, HasLine hasLine, Rewrite rewrite)
{
    auto content = readFile(path);
    if (!content)
    {
        return false;
    }
    auto lines = unit_file::splitLines(*content);
    if (!hasLine(lines))
    {
        return false;
    }
    return replaceFileContent(path, unit_file::joinLines(rewrite(lines)));
}

// A port change answers success only when the file holds the port
// afterwards: already (nothing written) or by a rewrite that read back.
template <typename Read, typename Write>
unsigned char setPortWhenDifferent(uint16_t port, Read read, Write write)
{
    if (read() == port)
    {
        return ccSuccess;
    }
    bool rewritten = write();
    return setPortOutcome(rewritten, rewritten && read() == port);
}

// The port of a "KEY=port" line: a unit file's, or with drop-ins the one
// in effect (the provider's drop-in first, else the unit file).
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
unsigned char setSocketPort(const UnitFiles& files, const std::string& path,
                            const std::string& key, uint16_t fallback,
                            uint16_t port)
{
    return setPortWhenDifferent(
        port, [&] { return socketPort(files, path, key, fallback); },
        [&] {
            return files.dropInDir.empty()
                       ? setPortInUnitFile(path, key, port)
                       : drop_in::setSocketPort(
                             drop_in::path(files.dropInDir, path), path, key,
                             port);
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
    return reportedPort(
        unit_file::portFromLines(readLines(path), key, defaultPort), path);
}

bool setPortInUnitFile(const std::string& path, const std::string& key,
                       uint16_t port)
{
    return rewriteFile(
        path,
        [&key](const std::vector<std::string>& lines) {
            return unit_file::hasPortLine(lines, key);
        },
        [&key, port](std::vector<std::string> lines) {
            return unit_file::replacePortLines(std::move(lines), key, port);
        });
}

uint16_t getSnmpdPort(const std::string& path)
{
    return reportedPort(
        unit_file::snmpdPortFromLines(readLines(path), defaultSnmpdPort), path);
}

uint16_t getSnmpdPort()
{
    return getSnmpdPort(fixedUnitFiles().snmpdService);
}

bool setSnmpdPort(const std::string& path, uint16_t port)
{
    return rewriteFile(path, unit_file::hasOptionsLine,
                       [port](std::vector<std::string> lines) {
                           return unit_file::replaceOptionsLines(
                               std::move(lines), port);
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

unsigned char setPort(ProtocolType type, uint16_t port, const UnitFiles& files)
{
    unsigned char cc = ccSuccess;
    switch (type)
    {
        case ProtocolType::ssh:
            cc = setSocketPort(files, files.dropbearSocket, sshPortKey,
                               defaultSshPort, port);
            break;
        case ProtocolType::ipmi:
            cc = setSocketPort(files, files.ipmiNetSocket, ipmiPortKey,
                               defaultIpmiPort, port);
            break;
        case ProtocolType::snmp:
            cc = setPortWhenDifferent(
                port, [&files] { return snmpdPort(files); },
                [&files, port] {
                    return files.dropInDir.empty()
                               ? setSnmpdPort(files.snmpdService, port)
                               : drop_in::setSnmpdPort(
                                     drop_in::path(files.dropInDir,
                                                   files.snmpdService),
                                     files.snmpdService, port);
                });
            break;
        default:
            return ccInvalidCommand;
    }
    // A reload that hangs fails the change: the manager did not take it.
    if (!reloadUnitFiles() && cc == ccSuccess)
    {
        cc = ccInvalidCommand;
    }
    return cc;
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
