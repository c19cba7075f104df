#pragma once

#include "protocol_type.hpp"
#include "systemctl.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    // Where port changes go as drop-ins (<dir>/<unit>.d/tarvex-port.conf),
    // the unit files then only read; empty: the unit files are rewritten.
    std::string dropInDir;
};

// The administrator's unit directory, for the port-config=drop-in build.
inline constexpr const char* dropInUnitDir = "/etc/systemd/system";

UnitFiles unitFilesIn(const std::string& dir);
const UnitFiles& fixedUnitFiles();

// Per-service getters and setters. A getter asks for the state before it
// reads the port; a setter starts only the units that are not active, or
// stops only the ones that are, in the service's unit order, and is true
// when every start or stop it ran succeeded (the others still run after a
// failure). setIpmiState(false) asks each unit's state at once but leaves
// the stops of the active ones to the deferred stops, so a LAN session
// gets its answer before its daemon goes; it is true once they are handed
// over (a stop that then fails leaves a journal record), false when a
// unit's state could not be asked (the active ones still stop). Either
// setIpmiState first settles the stops an earlier one left pending.
// getIpmiInfo reads IPMI over LAN as on while deferred stops are pending or
// running, so that once it reads off, every one of them is over.
void getDropbearInfo(bool* state, uint16_t* port);
void getIpmiInfo(bool* state, uint16_t* port);
void getHttpsInfo(bool* state, uint16_t* port);
void getKvmInfo(bool* state, uint16_t* port);
void getSnmpdInfo(bool* state, uint16_t* port);
bool setSshState(bool enable);
bool setIpmiState(bool enable);
bool setHttpsState(bool enable);
bool setKvmState(bool enable);
bool setSnmpdState(bool enable);

void getDropbearInfo(bool* state, uint16_t* port, const UnitFiles& files);
void getIpmiInfo(bool* state, uint16_t* port, const UnitFiles& files);
void getSnmpdInfo(bool* state, uint16_t* port, const UnitFiles& files);

// The stops that must wait until the answer to the current request has
// left the BMC: switching IPMI over LAN off stops the LAN daemon that
// carries the answer of a LAN session. The provider runs them on the
// host's event loop without holding it (after_reply_stops.cpp); with none
// installed (unit tests, no host) they run at once, within the request.
class DeferredStops
{
  public:
    virtual ~DeferredStops() = default;
    // Takes over the stops of these units, to run in this order after the
    // answer; stops handed over earlier and not yet run are dropped.
    virtual void stopLater(std::vector<std::string> units) = 0;
    // Before a later switch of the same service, so that its answer is the
    // state that stays: stops not yet run are dropped, and one already
    // running is waited for until the deadline, then ended with its group.
    virtual void settle(const Deadline& deadline) = 0;
    // Whether no stop is pending or running.
    virtual bool idle() const = 0;
};
void setDeferredStops(std::shared_ptr<DeferredStops> stops);

// The completion code of a switch: 0xC1 when a start or stop failed.
unsigned char switchOutcome(bool allUnitsDone);

// The completion code of a port change that had to write: success only
// when the rewrite went through and the file reads back the new port.
unsigned char setPortOutcome(bool rewritten, bool readsBack);

// The port of the port line in force for `key` (unit_file::PortScan: the
// first after the last reset of the listener list that is no socket path,
// abstract name or portless vsock), or the default when the file cannot be
// read or holds no usable port line. Read one line at a time.
uint16_t getPortFromUnitFile(const std::string& path, const std::string& key,
                             uint16_t defaultPort);

// Gives each port line in force for `key` the port, its address kept;
// portless listeners, resets and lines before the last reset stay. False,
// with the file left alone, when it cannot be read (or is no regular
// file), no such line is in force, or it cannot be replaced.
bool setPortInUnitFile(const std::string& path, const std::string& key,
                       uint16_t port);

// The SNMP agent's port in its options line in force (the last after the
// last empty Environment=): its first internet listening address's, or
// defaultSnmpdPort.
uint16_t getSnmpdPort();
uint16_t getSnmpdPort(const std::string& path);

// Puts the port in the options line in force, only in its listening
// addresses (one added when there is none); the agent's other options
// stay. False as for setPortInUnitFile, a file without options line or
// with only addresses that carry no port included.
bool setSnmpdPort(uint16_t port);
bool setSnmpdPort(const std::string& path, uint16_t port);

// The network-service back-end (OEM 05, 06, 07). The shipped operations
// read and write the unit files under unitFileDir; tests hand in copies.
namespace services
{

// The state and port of a service; 0xC1 with neither output written when
// the type names no service.
unsigned char getState(ProtocolType type, bool* state, uint16_t* port);
unsigned char getState(ProtocolType type, bool* state, uint16_t* port,
                       const UnitFiles& files);

// Switches a service's units on or off (the per-service set...State
// above): 0xC1 when a start or stop failed or the type names no service.
unsigned char setState(ProtocolType type, bool enable);

// Writes the port when it differs from the one the file holds, then
// reloads unit files even when nothing was written. 0x00 when the file
// held the port already or was rewritten to hold it; 0xC1 when it could
// not be read, holds no line for the port or could not be replaced, the
// file then left as it was. 0xC1 too when the reload does not finish in
// time: what the change wrote is then put back as it was (crash-safely; a
// drop-in that was not there is removed) and a journal record names both
// ports. 0xC1, with nothing read, written or run, for a service whose port
// is fixed or no service.
unsigned char setPort(ProtocolType type, uint16_t port);
// The reload waits until `reloadDeadline` (a request's limit when not
// given).
unsigned char setPort(ProtocolType type, uint16_t port, const UnitFiles& files,
                      const Deadline& reloadDeadline = Deadline::forRequest());

} // namespace services

} // namespace tarvex::ipmi
