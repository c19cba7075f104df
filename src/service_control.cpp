#include "service_control.hpp"

#include "atomic_file.hpp"
#include "oem_command.hpp"
#include "systemctl.hpp"
#include "unit_file.hpp"

#include <array>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

void switchUnits(std::span<const std::string_view> units, bool enable)
{
    for (auto unit : units)
    {
        setUnitState(std::string(unit), enable);
    }
}

std::vector<std::string> readLines(const std::string& path)
{
    auto content = readFile(path);
    return content ? unit_file::splitLines(*content)
                   : std::vector<std::string>{};
}

// The written content replaces the file only when it could be read, so a
// missing file is never created.
template <typename Rewrite>
void rewriteFile(const std::string& path, Rewrite rewrite)
{
    auto content = readFile(path);
    if (!content)
    {
        return;
    }
    auto lines = rewrite(unit_file::splitLines(*content));
    replaceFileContent(path, unit_file::joinLines(lines));
}

} // namespace

UnitFiles unitFilesIn(const std::string& dir)
{
    return {dir + "/dropbear.socket", dir + "/phosphor-ipmi-net@.socket",
            dir + "/snmpd.service"};
}

const UnitFiles& fixedUnitFiles()
{
    static const UnitFiles files = unitFilesIn(unitFileDir);
    return files;
}

uint16_t getPortFromUnitFile(const std::string& path, const std::string& key,
                             uint16_t defaultPort)
{
    return unit_file::portFromLines(readLines(path), key, defaultPort,
                                    std::cerr);
}

void setPortInUnitFile(const std::string& path, const std::string& key,
                       uint16_t port)
{
    rewriteFile(path, [&key, port](std::vector<std::string> lines) {
        return unit_file::replacePortLines(std::move(lines), key, port);
    });
}

uint16_t getSnmpdPort(const std::string& path)
{
    return unit_file::snmpdPortFromLines(readLines(path), defaultSnmpdPort,
                                         std::cerr);
}

uint16_t getSnmpdPort()
{
    return getSnmpdPort(fixedUnitFiles().snmpdService);
}

void setSnmpdPort(const std::string& path, uint16_t port)
{
    rewriteFile(path, [port](std::vector<std::string> lines) {
        return unit_file::replaceOptionsLines(std::move(lines), port);
    });
}

void setSnmpdPort(uint16_t port)
{
    setSnmpdPort(fixedUnitFiles().snmpdService, port);
}

void getDropbearInfo(bool* state, uint16_t* port, const UnitFiles& files)
{
    *state = isActive(sshUnits.front());
    *port =
        getPortFromUnitFile(files.dropbearSocket, sshPortKey, defaultSshPort);
}

void getIpmiInfo(bool* state, uint16_t* port, const UnitFiles& files)
{
    *state = isActive(ipmiUnits.front());
    *port =
        getPortFromUnitFile(files.ipmiNetSocket, ipmiPortKey, defaultIpmiPort);
}

void getSnmpdInfo(bool* state, uint16_t* port, const UnitFiles& files)
{
    *state = isActive(snmpdUnits.front());
    *port = getSnmpdPort(files.snmpdService);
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

void setSshState(bool enable)
{
    switchUnits(sshUnits, enable);
}

void setIpmiState(bool enable)
{
    switchUnits(ipmiUnits, enable);
}

void setHttpsState(bool enable)
{
    switchUnits(httpsUnits, enable);
}

void setKvmState(bool enable)
{
    switchUnits(kvmUnits, enable);
}

void setSnmpdState(bool enable)
{
    switchUnits(snmpdUnits, enable);
}

unsigned char protocolState(ProtocolType type, bool* state, uint16_t* port,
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

unsigned char protocolPort(ProtocolType type, uint16_t port,
                           const UnitFiles& files)
{
    switch (type)
    {
        case ProtocolType::ssh:
            if (getPortFromUnitFile(files.dropbearSocket, sshPortKey,
                                    defaultSshPort) != port)
            {
                setPortInUnitFile(files.dropbearSocket, sshPortKey, port);
            }
            break;
        case ProtocolType::ipmi:
            if (getPortFromUnitFile(files.ipmiNetSocket, ipmiPortKey,
                                    defaultIpmiPort) != port)
            {
                setPortInUnitFile(files.ipmiNetSocket, ipmiPortKey, port);
            }
            break;
        case ProtocolType::snmp:
            if (getSnmpdPort(files.snmpdService) != port)
            {
                setSnmpdPort(files.snmpdService, port);
            }
            break;
        default:
            return ccInvalidCommand;
    }
    reloadUnitFiles();
    return ccSuccess;
}

unsigned char TarvexCmdControl::getProtocolState(ProtocolType type, bool* state,
                                                 uint16_t* port)
{
    return protocolState(type, state, port, fixedUnitFiles());
}

unsigned char TarvexCmdControl::setProtocolState(ProtocolType type, bool enable)
{
    switch (type)
    {
        case ProtocolType::ssh:
            setSshState(enable);
            break;
        case ProtocolType::ipmi:
            setIpmiState(enable);
            break;
        case ProtocolType::https:
            setHttpsState(enable);
            break;
        case ProtocolType::kvm:
            setKvmState(enable);
            break;
        case ProtocolType::snmp:
            setSnmpdState(enable);
            break;
        default:
            return ccInvalidCommand;
    }
    return ccSuccess;
}

unsigned char TarvexCmdControl::setProtocolPort(ProtocolType type,
                                                uint16_t port)
{
    return protocolPort(type, port, fixedUnitFiles());
}

} // namespace tarvex::ipmi
