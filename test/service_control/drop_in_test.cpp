/*
 * Checks how a port change reaches systemd through a drop-in file, from the drop-in's path and
 * text up to whole changes made with services::setPort and read back with services::getState. The
 * fixture holds one temporary directory for unit files, one for drop-ins and a fake systemctl; a
 * test writes a unit file, changes the port, then compares both the content and the directory
 * listings. An empty dropInDir makes the change go into the unit file itself, which the last test
 * uses to cover both ways when the reload hangs.
 */
#include "port_drop_in.hpp"
#include "port_restore.hpp"
#include "service_control.hpp"
#include "test_support.hpp"
#include "unit_file.hpp"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using test::entries;
using test::readAll;
using test::TempDir;
using test::writeFile;

// Only the base name of the unit path counts: its directory is dropped, and a bare name without a
// slash works as well. The @ of a template unit stays in the name, so systemd applies the drop-in
// to each instance, such as eth0.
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

// Ends the last line with a line feed too; no lines at all give an empty string.
std::string joined(const std::vector<std::string>& lines)
{
    std::string content;
    for (const auto& line : lines)
    {
        content += line + "\n";
    }
    return content;
}

// Lines before the last empty assignment are dropped and those after it get the port. In the third
// case ListenStream=1:830 comes back as a bare 830, while [::]:22 keeps its address and becomes
// [::]:830. A socket path has no port and passes through unchanged.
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
        EXPECT_EQ(
            unit_file::listenLinesInForce(joined(c.lines), "ListenStream", 830),
            c.effective)
            << joined(c.lines);
    }
}

// Without the empty assignment systemd would add the drop-in's listeners to the unit file's, and
// the old port would stay open. Environment= needs no such reset, because a later value for the
// same variable replaces the earlier one.
TEST(DropInContent, ResetsThenListsTheListenersInForce)
{
    EXPECT_EQ(drop_in::socketContent(
                  "[Socket]", "ListenStream",
                  {"ListenStream=192.0.2.5:830", "ListenStream=/run/ssh.sock"}),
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
    // Takes the paths of lib and etc, so it has to stay declared after both: members are
    // constructed in declaration order.
    UnitFiles files = [this] {
        auto f = unitFilesIn(lib.path());
        f.dropInDir = etc.path();
        return f;
    }();
    // Built from etc rather than from files.dropInDir, so it still names the same place after a
    // test changes that field.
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
    // With lib at mode 0555 an ordinary user cannot make a temporary file beside the unit file, so
    // success means the change went elsewhere. Root is not held back by modes; for root the
    // comparison of the unit file's content is what tells.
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
    // The exact listing also shows that no temporary file was left beside the drop-in.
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
    // This list is held outside the fixture, so entries from an earlier test have to go first.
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
    writeFile(files.snmpdService,
              "Environment=OPTIONS=\"-Ls0-6d udp:99999\"\n");
    services::getState(ProtocolType::ssh, &state, &port, files);
    EXPECT_EQ(port, defaultSshPort);
    services::getState(ProtocolType::snmp, &state, &port, files);
    EXPECT_EQ(port, defaultSnmpdPort);
    // The order is that of the getState calls: the unit file while it stands alone, then the
    // drop-in that overrides it, then the snmpd unit file, which has no drop-in. 99999 is above
    // 65535, the highest port.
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
    // The options hold no port yet, so 162 is added at their end. The drop-in must repeat the
    // whole value, since systemd replaces OPTIONS as a unit and -Ls0-6d would otherwise be lost.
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
    // A ListenStream line is not where the IPMI port is kept, so this file counts as having no
    // port line.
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
    // A change makes the unit's own .d directory when needed, but not the directory above it.
    files.dropInDir = other.file("missing");
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 830, files), 0xC1);
    EXPECT_EQ(entries(other.path()), std::vector<std::string>{});
}

TEST_F(DropInFiles, TheUnchangedPortWritesNothing)
{
    writeFile(files.dropbearSocket, "[Socket]\nListenStream=22\n");
    // The port is already in effect, so the answer is success without even an empty .d directory
    // being made.
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 22, files), 0);
    EXPECT_EQ(entries(etc.path()), std::vector<std::string>{});
}

// A reload that does not finish puts back what the change wrote: the unit
// file's old content, the drop-in's old content, or no drop-in at all; the
// answer is 0xC1 and the report names both ports.
TEST_F(DropInFiles, AHungReloadPutsTheOldFileBack)
{
    using namespace std::chrono_literals;
    std::vector<PortRestore> reports;
    setPortRestoreReporter(
        [&reports](const PortRestore& r) { reports.push_back(r); });
    systemctl.setScript("daemon-reload", "", "sleep 30");
    const std::string unit =
        "[Socket]\nListenStream=/run/ssh.sock\nListenStream=2222\n";
    // There is no final line feed on purpose: a rewrite adds one, so only a true restore gives
    // back these exact bytes.
    const std::string snmpd =
        "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d -c /etc/s.conf udp:161\"";
    writeFile(files.dropbearSocket, unit);
    writeFile(files.snmpdService, snmpd);
    // Names the same unit files as files does, but makes changes go into them directly.
    UnitFiles inUnitFiles = files;
    inUnitFiles.dropInDir.clear();
    const std::string oldDropIn =
        "[Socket]\nListenStream=\nListenStream=2200\n";
    struct Case
    {
        const char* name;
        const UnitFiles* files;
        ProtocolType type;
        uint16_t before;
        const char* dropInBefore; // none: no drop-in before
    };
    const Case cases[] = {
        {"unit file", &inUnitFiles, ProtocolType::ssh, 2222, nullptr},
        {"snmpd unit file", &inUnitFiles, ProtocolType::snmp, 161, nullptr},
        {"new drop-in", &files, ProtocolType::ssh, 2222, nullptr},
        {"drop-in", &files, ProtocolType::ssh, 2200, oldDropIn.c_str()},
    };
    for (const auto& c : cases)
    {
        reports.clear();
        const auto& unitPath = c.type == ProtocolType::ssh
                                   ? files.dropbearSocket
                                   : files.snmpdService;
        const bool dropIns = !c.files->dropInDir.empty();
        const auto target = dropIns ? dropIn(unitPath) : unitPath;
        ::mkdir((etc.path() + "/dropbear.socket.d").c_str(), 0755);
        ::unlink(target.c_str());
        // The target was just unlinked, so nothing carries over from the case before: a unit file
        // is written afresh, an old drop-in is put in place, or the target stays absent for the
        // new drop-in case.
        if (!dropIns)
        {
            writeFile(unitPath, c.type == ProtocolType::ssh ? unit : snmpd);
        }
        else if (c.dropInBefore)
        {
            writeFile(target, c.dropInBefore);
        }
        // The fake reload sleeps for 30 s against a deadline of 300 ms, so it cannot finish in
        // time.
        EXPECT_EQ(
            services::setPort(c.type, 830, *c.files, Deadline::after(300ms)),
            0xC1)
            << c.name;
        bool state = false;
        uint16_t port = 0;
        services::getState(c.type, &state, &port, *c.files);
        EXPECT_EQ(port, c.before) << c.name;
        EXPECT_EQ(readAll(files.dropbearSocket), unit) << c.name;
        if (!dropIns)
        {
            EXPECT_EQ(readAll(unitPath),
                      c.type == ProtocolType::ssh ? unit : snmpd)
                << c.name;
        }
        else if (c.dropInBefore)
        {
            EXPECT_EQ(readAll(target), c.dropInBefore) << c.name;
        }
        else
        {
            EXPECT_EQ(entries(etc.path() + "/dropbear.socket.d"),
                      std::vector<std::string>{})
                << c.name;
        }
        // Exactly one report is expected per case, naming the file that was written and not always
        // the unit file: for the last case the drop-in, 2200 and 830.
        EXPECT_EQ(reports,
                  (std::vector<PortRestore>{{target, c.before, 830, true}}))
            << c.name;
    }
    // Nothing written: nothing to put back, still 0xC1.
    reports.clear();
    // 2222 is already the port in the unit file, so no write takes place, yet the reload is still
    // run and its failure decides the answer.
    EXPECT_EQ(services::setPort(ProtocolType::ssh, 2222, inUnitFiles,
                                Deadline::after(300ms)),
              0xC1);
    EXPECT_EQ(reports, std::vector<PortRestore>{});
    // The reporter holds a reference to the local list and must be gone before that list is
    // destroyed.
    setPortRestoreReporter({});
}

} // namespace
} // namespace tarvex::ipmi
