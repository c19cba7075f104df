/*
 * Runs services::setState, getState and setPort against a fake systemctl and unit files in a
 * temporary directory, and checks the completion code, the outputs, the file contents and the
 * exact commands run. A test puts units or files into a known state, makes the call and compares
 * the fake's log with a list built from the unit tables below. The log gathers everything run
 * during a test, so a test that loops over cases and compares exact logs clears it before each
 * call, or uses a new fake. Comparisons are ordered, so the order of the units in those tables is
 * part of what is checked.
 */
#include "completion_code.hpp"
#include "service_control.hpp"
#include "test_support.hpp"

#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using Log = std::vector<std::string>;
using test::readAll;
using test::writeFile;

// The socket comes first: it is the unit that gives the ssh state, and the logs are compared in
// this order.
const std::vector<std::string> sshUnits{"dropbear.socket",
                                        "system-dropbear.slice"};
// The eth0 socket has to stay in front: the state test takes front() as the one unit asked, and
// its unitStates rows follow this order by index.
const std::vector<std::string> ipmiUnits{
    "phosphor-ipmi-net@eth0.socket", "phosphor-ipmi-net@eth0.service",
    "phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"};
const std::vector<std::string> httpsUnits{"bmcweb.socket", "bmcweb.service"};
const std::vector<std::string> kvmUnits{"start-ipkvm.service"};
const std::vector<std::string> snmpdUnits{"snmpd.service"};

// The whole line is compared, redirection included.
const std::string reload = "systemctl daemon-reload > /dev/null";

// No redirection here, unlike start and stop: the printed answer is what tells the state.
std::string query(const std::string& unit)
{
    return "systemctl is-active " + unit;
}

// The fake service manager and unit files in a temporary directory; the
// machine's own unit-file directory is never read or written here.
class ServiceTable : public ::testing::Test
{
  protected:
    // Each test gets a new fixture, so unit states and failures do not pass from test to test, but
    // they do stay from one loop case to the next within a test.
    test::FakeSystemctl systemctl;
    test::TempDir dir;
    // Built from dir, so it must be declared after it: members are initialised in the order of
    // declaration.
    UnitFiles files = unitFilesIn(dir.path());

    void setAll(const std::vector<std::string>& units, bool active)
    {
        for (const auto& unit : units)
        {
            systemctl.setActive(unit, active);
        }
    }
};

struct SwitchCase
{
    ProtocolType type;
    // Points at one of the lists above, which live as long as the program.
    const std::vector<std::string>* units;
};

const SwitchCase switchCases[] = {
    {ProtocolType::ssh, &sshUnits},     {ProtocolType::ipmi, &ipmiUnits},
    {ProtocolType::https, &httpsUnits}, {ProtocolType::kvm, &kvmUnits},
    {ProtocolType::snmp, &snmpdUnits},
};

// Every other unit of the service starts out active: switching on starts
// only the inactive ones, switching off stops only the active ones, each
// unit asked in the service's order.
TEST_F(ServiceTable, SwitchingTouchesOnlyUnitsInTheOtherState)
{
    for (const auto& c : switchCases)
    {
        // The offset decides which half of the units starts active. A service with one unit is
        // inactive at offset 0 and active at offset 1, so the four pairs give it a start, a
        // needless start, a needless stop and a stop.
        for (auto [enable, offset] : {std::pair{true, 0}, std::pair{true, 1},
                                      std::pair{false, 0}, std::pair{false, 1}})
        {
            Log expected;
            // Filled just for IPMI switched off; for the other cases it stays empty and appending
            // it below changes nothing.
            Log stopsAfterReply;
            for (size_t i = 0; i < c.units->size(); ++i)
            {
                const auto& unit = (*c.units)[i];
                // With offset 0 units 1 and 3 are active, with offset 1 units 0 and 2. Switching
                // ssh on at offset 0 therefore expects the socket's query, its start, then the
                // slice's query and no more.
                bool active = (i + offset) % 2 == 1;
                systemctl.setActive(unit, active);
                expected.push_back(query(unit));
                if (active != enable)
                {
                    auto command = "systemctl " +
                                   std::string(enable ? "start " : "stop ") +
                                   unit + " > /dev/null";
                    // IPMI over LAN is stopped after every unit was asked:
                    // the stops follow the answer.
                    auto& log = c.type == ProtocolType::ipmi && !enable
                                    ? stopsAfterReply
                                    : expected;
                    log.push_back(command);
                }
            }
            // IPMI switched off at offset 1 gives four queries, then the stops of the eth0 and
            // eth1 sockets, which are units 0 and 2.
            expected.insert(expected.end(), stopsAfterReply.begin(),
                            stopsAfterReply.end());
            // The fake outlives the loop, so without this the commands of the earlier combinations
            // would still be in the log.
            systemctl.clearLog();
            EXPECT_EQ(services::setState(c.type, enable), ccSuccess);
            EXPECT_EQ(systemctl.log(), expected)
                << static_cast<int>(c.type) << " " << enable << " " << offset;
        }
    }
}

std::string switchCommand(bool enable, const std::string& unit)
{
    return "systemctl " + std::string(enable ? "start " : "stop ") + unit +
           " > /dev/null";
}

// A failing start or stop answers 0xC1, and every unit after it is still
// asked and switched, in order, as without the failure.
TEST_F(ServiceTable, AFailedUnitRefusesAfterTheRestAreHandled)
{
    struct Case
    {
        ProtocolType type;
        const std::vector<std::string>* units;
        std::vector<std::string> failing;
    };
    // The failing unit's place matters. When dropbear.socket fails first, the slice behind it must
    // still be switched; when bmcweb.service fails last, the success before it must not hide the
    // failure. The IPMI rows do the same across interfaces, once with the last two units failing
    // and once with the first.
    const Case cases[] = {
        {ProtocolType::kvm, &kvmUnits, {"start-ipkvm.service"}},
        {ProtocolType::snmp, &snmpdUnits, {"snmpd.service"}},
        {ProtocolType::ssh, &sshUnits, {"dropbear.socket"}},
        {ProtocolType::https, &httpsUnits, {"bmcweb.service"}},
        // The second interface fails while the first switches.
        {ProtocolType::ipmi,
         &ipmiUnits,
         {"phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"}},
        {ProtocolType::ipmi, &ipmiUnits, {"phosphor-ipmi-net@eth0.socket"}},
    };
    for (const auto& c : cases)
    {
        for (bool enable : {true, false})
        {
            // A fake of its own, so no failure set before applies.
            test::FakeSystemctl fake;
            for (const auto& unit : *c.units)
            {
                // Every unit starts in the opposite state, so each one needs a command and a
                // skipped unit shows as a gap in the log.
                fake.setActive(unit, !enable);
            }
            for (const auto& unit : c.failing)
            {
                // The failure is set for the verb this pass uses; the other verb would not be run.
                fake.setFailing(enable ? "start" : "stop", unit);
            }
            Log expected;
            for (const auto& unit : *c.units)
            {
                // Query and command alternate unit by unit: a unit is switched before the next one
                // is asked.
                expected.push_back(query(unit));
                expected.push_back(switchCommand(enable, unit));
            }
            if (c.type == ProtocolType::ipmi && !enable)
            {
                // Every unit is asked first; the stops follow (here at
                // once: no after-reply runner is installed).
                expected.clear();
                for (const auto& unit : *c.units)
                {
                    expected.push_back(query(unit));
                }
                for (const auto& unit : *c.units)
                {
                    expected.push_back(switchCommand(enable, unit));
                }
            }
            EXPECT_EQ(services::setState(c.type, enable), ccInvalidCommand)
                << c.failing.front() << " " << enable;
            // The completion code alone would not show whether the units after the failed one were
            // handled; the log does.
            EXPECT_EQ(fake.log(), expected) << c.failing.front();
        }
    }
}

// Nothing to run, so a start or stop that would fail is never reached.
TEST_F(ServiceTable, AServiceAlreadyAsAskedSucceedsWithNothingRun)
{
    for (const auto& c : switchCases)
    {
        for (bool enable : {true, false})
        {
            Log expected;
            for (const auto& unit : *c.units)
            {
                systemctl.setActive(unit, enable);
                // With both verbs failing, a needless command would spoil the completion code as
                // well as the log.
                systemctl.setFailing("start", unit);
                systemctl.setFailing("stop", unit);
                expected.push_back(query(unit));
            }
            systemctl.clearLog();
            EXPECT_EQ(services::setState(c.type, enable), ccSuccess);
            EXPECT_EQ(systemctl.log(), expected);
        }
    }
}

// The expected names are written out here, so the order of the two queries is checked without
// relying on sshUnits.
TEST_F(ServiceTable, SwitchingOnAnActiveServiceStartsNothing)
{
    setAll(sshUnits, true);
    EXPECT_EQ(services::setState(ProtocolType::ssh, true), ccSuccess);
    EXPECT_EQ(systemctl.log(),
              (Log{query("dropbear.socket"), query("system-dropbear.slice")}));
}

TEST_F(ServiceTable, IpmiStateIsTheEth0SocketAlone)
{
    struct Case
    {
        std::vector<bool> unitStates;
        bool state;
    };
    // The states are in the order of ipmiUnits. In the first row three active units do not make up
    // for the inactive eth0 socket; in the second that socket is enough by itself; in the third an
    // active eth1 socket counts for nothing.
    const Case cases[] = {
        {{false, true, true, true}, false},
        {{true, false, false, false}, true},
        {{false, false, true, false}, false},
    };
    writeFile(files.ipmiNetSocket, "[Socket]\nListenDatagram=623\n");
    for (const auto& c : cases)
    {
        for (size_t i = 0; i < ipmiUnits.size(); ++i)
        {
            systemctl.setActive(ipmiUnits[i], c.unitStates[i]);
        }
        systemctl.clearLog();
        // Preset to the opposite of the expected answer, so an output that was never written fails
        // the check.
        bool state = !c.state;
        uint16_t port = 0;
        EXPECT_EQ(services::getState(ProtocolType::ipmi, &state, &port, files),
                  ccSuccess);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(port, 623);
        // One query and nothing else: the other three units are not asked, and reading the port
        // from the file runs no command.
        EXPECT_EQ(systemctl.log(), Log{query(ipmiUnits.front())});
    }
}

TEST_F(ServiceTable, StateAndPortPerService)
{
    struct Case
    {
        ProtocolType type;
        std::string stateUnit;
        uint16_t port;
    };
    // None of the three ports written here is the service's default, so a right answer must have
    // come from the file.
    writeFile(files.dropbearSocket, "[Socket]\nListenStream=2222\n");
    writeFile(files.ipmiNetSocket, "[Socket]\nListenDatagram=6230\n");
    // The snmpd port is the number after the options, inside the quotes.
    writeFile(files.snmpdService,
              "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d 1610\"\n");
    // No file is written for https and kvm: their ports, 443 and 5900, are fixed.
    const Case cases[] = {
        {ProtocolType::ssh, "dropbear.socket", 2222},
        {ProtocolType::ipmi, "phosphor-ipmi-net@eth0.socket", 6230},
        {ProtocolType::https, "bmcweb.socket", 443},
        {ProtocolType::kvm, "start-ipkvm.service", 5900},
        {ProtocolType::snmp, "snmpd.service", 1610},
    };
    for (const auto& c : cases)
    {
        // The port is reported the same whether the service is active or not.
        for (bool active : {true, false})
        {
            systemctl.setActive(c.stateUnit, active);
            systemctl.clearLog();
            bool state = !active;
            uint16_t port = 0;
            EXPECT_EQ(services::getState(c.type, &state, &port, files),
                      ccSuccess);
            EXPECT_EQ(state, active) << c.stateUnit;
            EXPECT_EQ(port, c.port) << c.stateUnit;
            EXPECT_EQ(systemctl.log(), Log{query(c.stateUnit)});
        }
    }
}

TEST_F(ServiceTable, MissingUnitFilesReportTheExportedDefaults)
{
    struct Case
    {
        ProtocolType type;
        // Points at the variable itself, so the test can change the default that getState falls
        // back on.
        uint16_t* fallback;
    };
    const Case cases[] = {
        {ProtocolType::ssh, &defaultSshPort},
        {ProtocolType::ipmi, &defaultIpmiPort},
        {ProtocolType::snmp, &defaultSnmpdPort},
    };
    // The real defaults are checked before the loop changes them.
    EXPECT_EQ(defaultSshPort, 22);
    EXPECT_EQ(defaultIpmiPort, 623);
    EXPECT_EQ(defaultSnmpdPort, 161);
    for (const auto& c : cases)
    {
        // The default is read when it is needed, not copied at start-up.
        uint16_t saved = *c.fallback;
        *c.fallback = 4321;
        // No unit was made active and an unknown unit reads as inactive, so the call has to turn
        // this to false.
        bool state = true;
        uint16_t port = 0;
        // EXPECT_EQ carries on after a mismatch, so the default is put back below either way. An
        // ASSERT here could return first and leave 4321 to later tests in the same process.
        EXPECT_EQ(services::getState(c.type, &state, &port, files), ccSuccess);
        *c.fallback = saved;
        EXPECT_FALSE(state);
        EXPECT_EQ(port, 4321);
    }
}

TEST_F(ServiceTable, HttpsAndKvmThroughTheControl)
{
    systemctl.setActive("bmcweb.socket", true);
    bool state = false;
    uint16_t port = 0;
    // Called without unit files, which is enough for these two services because their ports do not
    // come from one.
    EXPECT_EQ(services::getState(ProtocolType::https, &state, &port),
              ccSuccess);
    EXPECT_TRUE(state);
    EXPECT_EQ(port, 443);
    systemctl.setActive("start-ipkvm.service", false);
    // Set back to true, so the inactive answer has to be written by the call.
    state = true;
    EXPECT_EQ(services::getState(ProtocolType::kvm, &state, &port), ccSuccess);
    EXPECT_FALSE(state);
    EXPECT_EQ(port, 5900);
}

TEST_F(ServiceTable, PortChangeWritesThenReloads)
{
    struct Case
    {
        ProtocolType type;
        // Points into the fixture's files, so the path written here is the one setPort is given.
        std::string* path;
        std::string before;
        uint16_t port;
        std::string after;
    };
    // Two listen lines, one with an address before the port: both must get the new port, the
    // address must stay, and so must the Accept line.
    const std::string sshBefore =
        "[Socket]\nListenStream=192.0.2.5:22\nListenStream=22\nAccept=yes\n";
    // The IPMI row shows that port 0 is accepted and written like any other. The snmpd options
    // hold no port yet, so 162 is added after them, before the closing quote.
    const Case cases[] = {
        {ProtocolType::ssh, &files.dropbearSocket, sshBefore, 830,
         "[Socket]\nListenStream=192.0.2.5:830\nListenStream=830\nAccept="
         "yes\n"},
        {ProtocolType::ipmi, &files.ipmiNetSocket,
         "[Socket]\nListenDatagram=623\nBindToDevice=sys-subsystem-net-"
         "devices-%i.device\n",
         0,
         "[Socket]\nListenDatagram=0\nBindToDevice=sys-subsystem-net-"
         "devices-%i.device\n"},
        {ProtocolType::snmp, &files.snmpdService,
         "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d\"\n", 162,
         "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d 162\"\n"},
    };
    for (const auto& c : cases)
    {
        writeFile(*c.path, c.before);
        systemctl.clearLog();
        EXPECT_EQ(services::setPort(c.type, c.port, files), ccSuccess);
        // The whole content is compared, so the lines without a port must come through unchanged
        // too.
        EXPECT_EQ(readAll(*c.path), c.after);
        // A port change never starts, stops or restarts a unit.
        EXPECT_EQ(systemctl.log(), Log{reload});
    }
}

TEST_F(ServiceTable, UnchangedPortWritesNothingButStillReloads)
{
    struct Case
    {
        ProtocolType type;
        std::string* path;
        std::string content;
        uint16_t port;
    };
    // No final line feed: a rewrite would add one, so any write shows.
    const Case cases[] = {
        {ProtocolType::ssh, &files.dropbearSocket, "ListenStream=22", 22},
        {ProtocolType::ipmi, &files.ipmiNetSocket, "ListenDatagram=[::]:1623",
         1623},
        // No usable port reads as the default.
        {ProtocolType::ipmi, &files.ipmiNetSocket, "ListenDatagram=70000", 623},
        {ProtocolType::snmp, &files.snmpdService,
         "Environment=OPTIONS=\"-Ls0-6d\"", 161},
    };
    // 70000 does not fit in 16 bits, so that file already counts as port 623 and asking for 623
    // changes nothing. The snmpd options without a number count as 161 in the same way. In the
    // bracketed address the port is what follows the last colon.
    for (const auto& c : cases)
    {
        writeFile(*c.path, c.content);
        systemctl.clearLog();
        EXPECT_EQ(services::setPort(c.type, c.port, files), ccSuccess);
        EXPECT_EQ(readAll(*c.path), c.content);
        EXPECT_EQ(systemctl.log(), Log{reload});
    }
}

// A link in a unit file's place is never written through: the port it
// leads to is reported, a change of it refused, the link and its target
// as they were.
TEST_F(ServiceTable, ASymlinkedUnitFileIsRefusedForAPortChange)
{
    // A directory of its own for the target, so its listing at the end shows anything left beside
    // it.
    test::TempDir outside;
    const std::string target = outside.file("dropbear.socket");
    writeFile(target, "ListenStream=2222\n");
    // ASSERT, because without the link the rest would test a missing file instead.
    ASSERT_EQ(::symlink(target.c_str(), files.dropbearSocket.c_str()), 0);
    bool state = false;
    uint16_t port = 0;
    ASSERT_EQ(services::getState(ProtocolType::ssh, &state, &port, files),
              ccSuccess);
    EXPECT_EQ(port, 2222);
    systemctl.clearLog();
    // 830 differs from the 2222 behind the link, so a write would be needed and is refused. Asking
    // for 2222 needs no write and succeeds. Both calls reload, hence two entries in the log.
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 830, files),
              ccInvalidCommand);
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 2222, files), ccSuccess);
    EXPECT_EQ(systemctl.log(), (Log{reload, reload}));
    EXPECT_EQ(readAll(target), "ListenStream=2222\n");
    // readlink adds no terminating zero; the zeroed buffer and the one byte held back supply it.
    char link[256] = {};
    ASSERT_GT(::readlink(files.dropbearSocket.c_str(), link, sizeof(link) - 1),
              0);
    // A rewrite that replaced the link with a regular file would fail the readlink above or this
    // comparison.
    EXPECT_EQ(std::string(link), target);
    EXPECT_EQ(test::entries(outside.path()),
              std::vector<std::string>{"dropbear.socket"});
}

// A missing file reads as the default: asking for the default changes
// nothing, asking for another port cannot be done.
TEST_F(ServiceTable, MissingFileIsNeverCreatedByAPortChange)
{
    struct Case
    {
        ProtocolType type;
        uint16_t defaultPort;
    };
    for (auto c : {Case{ProtocolType::ssh, 22}, Case{ProtocolType::ipmi, 623},
                   Case{ProtocolType::snmp, 161}})
    {
        // The list holds the default of each service and 830, which is nobody's default. For ssh,
        // 22 succeeds while 623, 161 and 830 are refused.
        for (uint16_t port : {22, 623, 161, 830})
        {
            systemctl.clearLog();
            EXPECT_EQ(services::setPort(c.type, port, files),
                      port == c.defaultPort ? ccSuccess : ccInvalidCommand)
                << static_cast<int>(c.type) << " " << port;
            // The reload runs after a refusal as well as after a success.
            EXPECT_EQ(systemctl.log(), Log{reload});
        }
    }
    // Checked after all twelve calls, so neither a unit file nor a temporary one may remain.
    EXPECT_TRUE(test::entries(dir.path()).empty());
}

// The file holds nothing to put the port in: refused, the file as it was
// (no final line feed, which a rewrite would add), the reload as always.
TEST_F(ServiceTable, NoLineForThePortIsRefusedWithTheFileKept)
{
    struct Case
    {
        ProtocolType type;
        std::string* path;
        std::string content;
    };
    // The key has to suit the service: ssh takes its port from ListenStream and IPMI from
    // ListenDatagram, so each finds no line in a file with the other's key. The snmpd file has no
    // OPTIONS to add a port to.
    const Case cases[] = {
        {ProtocolType::ssh, &files.dropbearSocket, "[Socket]\nAccept=yes"},
        {ProtocolType::ssh, &files.dropbearSocket, "ListenDatagram=22"},
        {ProtocolType::ipmi, &files.ipmiNetSocket, "ListenStream=623"},
        {ProtocolType::snmp, &files.snmpdService,
         "[Service]\nExecStart=/usr/sbin/snmpd -f"},
    };
    for (const auto& c : cases)
    {
        writeFile(*c.path, c.content);
        systemctl.clearLog();
        // 830 is the default of none of these services, so the request cannot pass as an unchanged
        // port.
        EXPECT_EQ(services::setPort(c.type, 830, files), ccInvalidCommand)
            << c.content;
        EXPECT_EQ(readAll(*c.path), c.content);
        EXPECT_EQ(systemctl.log(), Log{reload});
    }
}

TEST_F(ServiceTable, FixedPortsAndNonServicesAreRefusedWithNothingRun)
{
    // A file that could take a port is present, so the refusals come from the service type and not
    // from a missing file.
    writeFile(files.dropbearSocket, "ListenStream=22");
    for (int type = 0; type < 256; ++type)
    {
        auto t = static_cast<ProtocolType>(type);
        // These three have a port that can be changed; https and kvm stay in the loop with the
        // values that are no service.
        if (t == ProtocolType::ssh || t == ProtocolType::ipmi ||
            t == ProtocolType::snmp)
        {
            continue;
        }
        // Even the port a service already has is refused: 443 for https here, 5900 for kvm on the
        // next line.
        EXPECT_EQ(services::setPort(t, 443), ccInvalidCommand) << type;
        EXPECT_EQ(services::setPort(t, 5900), ccInvalidCommand) << type;
        EXPECT_EQ(services::setPort(t, 22, files), ccInvalidCommand) << type;
    }
    // Not even a reload is run, unlike a refused change for ssh, IPMI or snmpd.
    EXPECT_TRUE(systemctl.log().empty());
    EXPECT_EQ(readAll(files.dropbearSocket), "ListenStream=22");
}

TEST_F(ServiceTable, NonServicesLeaveOutputsAsPreset)
{
    // The five services take the values below 5; every other value of the byte is tried.
    for (int type = 5; type < 256; ++type)
    {
        auto t = static_cast<ProtocolType>(type);
        bool state = true;
        // A value no service reports here, so both a cleared and a filled-in port would show.
        uint16_t port = 0xBEEF;
        EXPECT_EQ(services::getState(t, &state, &port), ccInvalidCommand);
        EXPECT_EQ(services::getState(t, &state, &port, files),
                  ccInvalidCommand);
        EXPECT_TRUE(state);
        EXPECT_EQ(port, 0xBEEF);
        EXPECT_EQ(services::setState(t, true), ccInvalidCommand);
        EXPECT_EQ(services::setState(t, false), ccInvalidCommand);
    }
    EXPECT_TRUE(systemctl.log().empty());
}

// No request byte ever reaches a command line: whatever the service byte,
// only the fixed units and verbs appear.
TEST_F(ServiceTable, OnlyFixedUnitNamesReachTheShell)
{
    // A set, because the order and number of commands do not matter here, just that each line is a
    // known one.
    std::set<std::string> allowed{reload};
    for (const auto* units :
         {&sshUnits, &ipmiUnits, &httpsUnits, &kvmUnits, &snmpdUnits})
    {
        for (const auto& unit : *units)
        {
            allowed.insert(query(unit));
            allowed.insert("systemctl start " + unit + " > /dev/null");
            allowed.insert("systemctl stop " + unit + " > /dev/null");
        }
    }
    // Gives ssh a line to rewrite, so its port change gets as far as writing the file.
    writeFile(files.dropbearSocket, "ListenStream=22\n");
    for (int type = 0; type < 256; ++type)
    {
        auto t = static_cast<ProtocolType>(type);
        bool state = false;
        uint16_t port = 0;
        // The results are ignored on purpose: refused or not, what counts is the commands left in
        // the log, which is not cleared between types.
        services::getState(t, &state, &port, files);
        services::setState(t, true);
        services::setState(t, false);
        // The type value doubles as the port, so the port number varies over the calls too and
        // must not show up in a command.
        services::setPort(t, static_cast<uint16_t>(type), files);
    }
    auto log = systemctl.log();
    // An empty log would let the loop below pass without checking anything.
    EXPECT_FALSE(log.empty());
    for (const auto& line : log)
    {
        // The whole line must match, so extra text after a known unit name fails as well.
        EXPECT_TRUE(allowed.contains(line)) << line;
    }
}

} // namespace
} // namespace tarvex::ipmi
