#include "port_drop_in.hpp"
#include "service_control.hpp"
#include "unit_file.hpp"
#include "test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using test::entries;
using test::readAll;
using test::TempDir;
using test::writeFile;

TEST(DropInPath, IsTheUnitsDirectoryUnderTheAdministratorsOne)
{
    EXPECT_EQ(
        drop_in::path("/etc/systemd/system",
                      "/lib/systemd/system/phosphor-ipmi-net@.socket"),
        "/etc/systemd/system/phosphor-ipmi-net@.socket.d/tarvex-port.conf");
    EXPECT_EQ(drop_in::path("/d", "dropbear.socket"),
              "/d/dropbear.socket.d/tarvex-port.conf");
}

// (lines, the listener lines a drop-in lists again, port 830 given)
struct EffectiveCase
{
    std::vector<std::string> lines;
    std::vector<std::string> effective;
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string content;
    for (const auto& line : lines)
    {
        content += line + "\n";
    }
    return content;
}

TEST(DropInListenLines, AnEmptyAssignmentResetsTheList)
{
    const std::vector<EffectiveCase> cases{
        {{"[Socket]", "ListenStream=22"}, {"ListenStream=830"}},
        {{"ListenStream=22", "ListenStream=", "ListenStream=2022"},
         {"ListenStream=830"}},
        {{"ListenStream=", "ListenStream=1:830", "ListenStream=[::]:22"},
         {"ListenStream=830", "ListenStream=[::]:830"}},
        {{"ListenStream=22", "ListenStream="}, {}},
        {{"#ListenStream=22", "Accept=yes"}, {}},
        // systemd strips the value: white space alone is empty too.
        {{"ListenStream=22", "ListenStream= ", "ListenStream=5"},
         {"ListenStream=830"}},
        {{"ListenStream=/run/ssh.sock", "ListenStream=22"},
         {"ListenStream=/run/ssh.sock", "ListenStream=830"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(unit_file::listenLinesInForce(joined(c.lines),
                                                "ListenStream", 830),
                  c.effective)
            << joined(c.lines);
    }
}

TEST(DropInContent, ResetsThenListsTheListenersInForce)
{
    EXPECT_EQ(drop_in::socketContent("[Socket]", "ListenStream",
                                     {"ListenStream=192.0.2.5:830",
                                      "ListenStream=/run/ssh.sock"}),
              "[Socket]\nListenStream=\nListenStream=192.0.2.5:830\n"
              "ListenStream=/run/ssh.sock\n");
    EXPECT_EQ(drop_in::socketContent("[Socket]", "ListenDatagram",
                                     {"ListenDatagram=0"}),
              "[Socket]\nListenDatagram=\nListenDatagram=0\n");
    EXPECT_EQ(drop_in::snmpdContent("Environment=OPTIONS=\"-Ls0-6d 162\""),
              "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d 162\"\n");
}

class DropInFiles : public ::testing::Test
{
  protected:
    // Port changes reload the unit files: never the machine's systemctl.
    test::FakeSystemctl systemctl;
    TempDir lib;
    TempDir etc;
    UnitFiles files = [this] {
        auto f = unitFilesIn(lib.path());
        f.dropInDir = etc.path();
        return f;
    }();
    std::string dropIn(const std::string& unitPath) const
    {
        return drop_in::path(etc.path(), unitPath);
    }
};

TEST_F(DropInFiles, AChangeWritesTheDropInAndNeverTheUnitFile)
{
    const std::string unit = "[Socket]\nListenStream=22\nAccept=yes\n";
    writeFile(files.dropbearSocket, unit);
    ::chmod(lib.path().c_str(), 0555);
    bool state = false;
    uint16_t port = 0;
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 830, files), 0);
    services::getState(ProtocolType::ssh, &state, &port, files);
    EXPECT_EQ(port, 830);
    EXPECT_EQ(readAll(dropIn(files.dropbearSocket)),
              "[Socket]\nListenStream=\nListenStream=830\n");
    EXPECT_EQ(readAll(files.dropbearSocket), unit);
    struct stat st
    {};
    ASSERT_EQ(::stat(dropIn(files.dropbearSocket).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(entries(etc.path() + "/dropbear.socket.d"),
              std::vector<std::string>{"tarvex-port.conf"});
    ::chmod(lib.path().c_str(), 0755);
    EXPECT_EQ(systemctl.log(), (std::vector<std::string>{
                                   "systemctl daemon-reload > /dev/null",
                                   "systemctl is-active dropbear.socket"}));
}

// A port text that does not convert is reported with the file it is in
// effect from: the drop-in when it sets the port, else the unit file.
TEST_F(DropInFiles, AnUnconvertedPortNamesTheFileInEffect)
{
    auto& reports = test::unconvertedPorts();
    reports.clear();
    writeFile(files.dropbearSocket, "[Socket]\nListenStream=x22\n");
    bool state = false;
    uint16_t port = 0;
    services::getState(ProtocolType::ssh, &state, &port, files);
    EXPECT_EQ(port, defaultSshPort);
    ::mkdir((etc.path() + "/dropbear.socket.d").c_str(), 0755);
    writeFile(dropIn(files.dropbearSocket),
              "[Socket]\nListenStream=\nListenStream=-5\n");
    writeFile(files.snmpdService, "Environment=OPTIONS=\"-Ls0-6d udp:99999\"\n");
    services::getState(ProtocolType::ssh, &state, &port, files);
    EXPECT_EQ(port, defaultSshPort);
    services::getState(ProtocolType::snmp, &state, &port, files);
    EXPECT_EQ(port, defaultSnmpdPort);
    EXPECT_EQ(reports, (std::vector<UnconvertedPort>{
                           {files.dropbearSocket, "x22", defaultSshPort},
                           {dropIn(files.dropbearSocket), "-5", defaultSshPort},
                           {files.snmpdService, "99999", defaultSnmpdPort}}));
}

TEST_F(DropInFiles, TheSnmpAgentsOptionsOverrideTheUnitFiles)
{
    writeFile(
        files.snmpdService,
        "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d\"\nExecStart=/s $OPTIONS\n");
    bool state = false;
    uint16_t port = 0;
    services::getState(ProtocolType::snmp, &state, &port, files);
    EXPECT_EQ(port, defaultSnmpdPort);
    EXPECT_EQ(services::setPort(ProtocolType::snmp, 162, files), 0);
    services::getState(ProtocolType::snmp, &state, &port, files);
    EXPECT_EQ(port, 162);
    EXPECT_EQ(readAll(dropIn(files.snmpdService)),
              "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d 162\"\n");
}

TEST_F(DropInFiles, NothingToPutThePortInIsRefusedAndNothingMade)
{
    // No unit file; then one without a port line.
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 830, files), 0xC1);
    writeFile(files.ipmiNetSocket, "[Socket]\nListenStream=623\n");
    EXPECT_EQ(services::setPort(ProtocolType::ipmi, 830, files), 0xC1);
    writeFile(files.snmpdService, "[Service]\nExecStart=/s\n");
    EXPECT_EQ(services::setPort(ProtocolType::snmp, 830, files), 0xC1);
    EXPECT_EQ(entries(etc.path()), std::vector<std::string>{});
}

TEST_F(DropInFiles, AnUnwritableDirectoryIsRefusedAndLeavesNothing)
{
    writeFile(files.dropbearSocket, "[Socket]\nListenStream=22\n");
    // Root writes through modes: a directory in the way of the drop-in's
    // file stops it the same way on every machine.
    ASSERT_EQ(::mkdir((etc.path() + "/dropbear.socket.d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dropIn(files.dropbearSocket).c_str(), 0755), 0);
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 830, files), 0xC1);
    EXPECT_EQ(entries(etc.path() + "/dropbear.socket.d"),
              std::vector<std::string>{"tarvex-port.conf"});
    // No directory for drop-ins at all.
    TempDir other;
    files.dropInDir = other.file("missing");
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 830, files), 0xC1);
    EXPECT_EQ(entries(other.path()), std::vector<std::string>{});
}

TEST_F(DropInFiles, TheUnchangedPortWritesNothing)
{
    writeFile(files.dropbearSocket, "[Socket]\nListenStream=22\n");
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 22, files), 0);
    EXPECT_EQ(entries(etc.path()), std::vector<std::string>{});
}

} // namespace
} // namespace tarvex::ipmi
