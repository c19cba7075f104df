#pragma once

#include "protocol_type.hpp"

#include <cstdint>
#include <string>

// The ports reported when a unit file holds no usable port. Exported and
// writable; read each time a default is needed.
extern uint16_t defaultIpmiPort;
extern uint16_t defaultSshPort;
extern uint16_t defaultSnmpdPort;

namespace tarvex::ipmi
{

inline constexpr const char* unitFileDir = "/lib/systemd/system";

inline constexpr uint16_t httpsPort = 443;
inline constexpr uint16_t kvmPort = 5900;

// The three unit files that hold a port. The shipped operations use the
// ones under unitFileDir; tests hand in copies elsewhere.
struct UnitFiles
{
    std::string dropbearSocket;
    std::string ipmiNetSocket;
    std::string snmpdService;
};

UnitFiles unitFilesIn(const std::string& dir);
const UnitFiles& fixedUnitFiles();

// Per-service getters and setters. A getter asks for the state before it
// reads the port; a setter starts only the units that are not active, or
// stops only the ones that are, in the service's unit order.
void getDropbearInfo(bool* state, uint16_t* port);
void getIpmiInfo(bool* state, uint16_t* port);
void getHttpsInfo(bool* state, uint16_t* port);
void getKvmInfo(bool* state, uint16_t* port);
void getSnmpdInfo(bool* state, uint16_t* port);
void setSshState(bool enable);
void setIpmiState(bool enable);
void setHttpsState(bool enable);
void setKvmState(bool enable);
void setSnmpdState(bool enable);

void getDropbearInfo(bool* state, uint16_t* port, const UnitFiles& files);
void getIpmiInfo(bool* state, uint16_t* port, const UnitFiles& files);
void getSnmpdInfo(bool* state, uint16_t* port, const UnitFiles& files);

// The state and port of a service; 0xC1 with neither output written when
// the type names no service.
unsigned char protocolState(ProtocolType type, bool* state, uint16_t* port,
                            const UnitFiles& files);

// Writes the port when it differs from the one the file holds, then
// reloads unit files even when nothing was written. 0xC1, with nothing
// read, written or run, for a service whose port is fixed or no service.
unsigned char protocolPort(ProtocolType type, uint16_t port,
                           const UnitFiles& files);

// The port of the first line of the file that begins with `key`, or the
// default when the file cannot be read or holds no usable port line.
uint16_t getPortFromUnitFile(const std::string& path, const std::string& key,
                             uint16_t defaultPort);

// Rewrites every line that begins with `key` as key=port; a file that
// cannot be read is left alone.
void setPortInUnitFile(const std::string& path, const std::string& key,
                       uint16_t port);

// The SNMP agent's port in its options line, or defaultSnmpdPort.
uint16_t getSnmpdPort();
uint16_t getSnmpdPort(const std::string& path);

// Rewrites every options line of the SNMP agent's unit with the port.
void setSnmpdPort(uint16_t port);
void setSnmpdPort(const std::string& path, uint16_t port);

} // namespace tarvex::ipmi
