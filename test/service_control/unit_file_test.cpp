#include "unit_file.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::ipmi::unit_file
{
namespace
{

using Lines = std::vector<std::string>;

// Every line followed by one line feed: a file's content.
std::string joinLines(const Lines& lines)
{
    std::string content;
    for (const auto& line : lines)
    {
        content += line;
        content += '\n';
    }
    return content;
}

Lines splitLines(std::string_view content)
{
    Lines lines;
    forEachLine(content,
                [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(ForEachLine, SplitsLikeGetline)
{
    struct Case
    {
        std::string content;
        Lines lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a\n", {"a"}},
        {"a", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"\n", {""}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(splitLines(c.content), c.lines) << c.content;
    }
}

TEST(ReplacePortLines, EndsEveryLineWithOneLineFeed)
{
    // The missing final line feed is added on any rewrite.
    EXPECT_EQ(
        replacePortLines("[Socket]\nListenStream=22", "ListenStream", 830),
        "[Socket]\nListenStream=830\n");
    EXPECT_EQ(replacePortLines("a\n\nb\r\nListenStream=22", "ListenStream", 1),
              "a\n\nb\r\nListenStream=1\n");
}

// `unconverted`: the port text that did not convert, which the caller
// reports with its file; none when the lines hold no port text at all.
struct PortCase
{
    Lines lines;
    uint16_t port;
    const char* unconverted;
};

std::optional<std::string> text(const char* unconverted)
{
    return unconverted ? std::optional<std::string>(unconverted) : std::nullopt;
}

TEST(PortFromLines, ReadsTheFirstPortLine)
{
    const PortCase cases[] = {
        {{"[Socket]", "ListenStream=22"}, 22, nullptr},
        {{"ListenStreamX=5"}, 5, nullptr},
        {{" ListenStream=5", "#ListenStream=6", "listenstream=7"},
         999,
         nullptr},
        {{"ListenStream=830", "ListenStream=22"}, 830, nullptr},
        // The first port line ends the search, even when it is unusable.
        {{"ListenStream", "ListenStream=22"}, 999, nullptr},
        {{"ListenStream=x", "ListenStream=22"}, 999, "x"},
        {{"ListenStream=a=22"}, 999, "a=22"},
        {{"[Socket]"}, 999, nullptr},
        {{}, 999, nullptr},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(portFromLines(joinLines(c.lines), "ListenStream", 999),
                  (PortReading{c.port, text(c.unconverted)}))
            << joinLines(c.lines);
    }
}

// Each form of a port line's value: the port read (999 is the default),
// whether the conversion failure is reported, and the line a change to
// port 830 writes. The same on 32- and 64-bit builds: nothing here
// depends on the width of long.
TEST(PortForms, ReadAndRewrittenKeepingTheAddress)
{
    struct Case
    {
        const char* value;
        uint16_t port;
        const char* unconverted;
        const char* rewritten;
    };
    const Case cases[] = {
        {"22", 22, nullptr, "ListenStream=830"},
        {"0", 0, nullptr, "ListenStream=830"},
        {"65535", 65535, nullptr, "ListenStream=830"},
        {"0022", 22, nullptr, "ListenStream=830"},
        // Leading white space is skipped; the digits end at the first
        // other character.
        {"  \t 2200 ", 2200, nullptr, "ListenStream=830"},
        {"22\r", 22, nullptr, "ListenStream=830"},
        {"22abc", 22, nullptr, "ListenStream=830"},
        // The address forms systemd accepts: the port after the address,
        // and the address kept.
        {"0.0.0.0:2200", 2200, nullptr, "ListenStream=0.0.0.0:830"},
        {"192.0.2.5:22", 22, nullptr, "ListenStream=192.0.2.5:830"},
        {" 192.0.2.5:22", 22, nullptr, "ListenStream=192.0.2.5:830"},
        {"[::]:22", 22, nullptr, "ListenStream=[::]:830"},
        {"[2001:db8::5]:2222", 2222, nullptr, "ListenStream=[2001:db8::5]:830"},
        {"[fe80::1%eth0]:22", 22, nullptr, "ListenStream=[fe80::1%eth0]:830"},
        {"eth0:22", 22, nullptr, "ListenStream=eth0:830"},
        {"vsock:2:1234", 1234, nullptr, "ListenStream=vsock:2:830"},
        {"192.0.2.5:70000", 999, "70000", "ListenStream=192.0.2.5:830"},
        // No number after the colon, or no address before it: the bare
        // reading.
        {"[::]:", 999, "[::]:", "ListenStream=830"},
        {"[::]", 999, "[::]", "ListenStream=830"},
        {"[::]22", 999, "[::]22", "ListenStream=830"},
        {"192.0.2.5:", 192, nullptr, "ListenStream=830"},
        {"22:33", 22, nullptr, "ListenStream=830"},
        {"22 :33", 22, nullptr, "ListenStream=830"},
        {"vsock::1234", 1234, nullptr, "ListenStream=vsock::830"},
        // Listeners of another kind: no port, nothing to rewrite.
        {"/run/ssh.sock", 999, nullptr, nullptr},
        {" /run/ssh.sock", 999, nullptr, nullptr},
        {"@ssh", 999, nullptr, nullptr},
        {"vsock:2", 999, nullptr, nullptr},
        {"vsock:", 999, nullptr, nullptr},
        {"vsock:2:", 999, nullptr, nullptr},
        // No usable port: above 65535, signed, too large for any word.
        {"65536", 999, "65536", "ListenStream=830"},
        {"65636", 999, "65636", "ListenStream=830"},
        {"70000", 999, "70000", "ListenStream=830"},
        {"4294967318", 999, "4294967318", "ListenStream=830"},
        {"99999999999999999999999", 999, "99999999999999999999999",
         "ListenStream=830"},
        {"-1", 999, "-1", "ListenStream=830"},
        {"+22", 999, "+22", "ListenStream=830"},
        {" -0", 999, " -0", "ListenStream=830"},
        // The empty assignment resets the list: no listener is left.
        {"", 999, nullptr, nullptr},
        {" \t", 999, nullptr, nullptr},
    };
    for (const auto& c : cases)
    {
        const std::string line = std::string("ListenStream=") + c.value;
        EXPECT_EQ(portFromLines(line, "ListenStream", 999),
                  (PortReading{c.port, text(c.unconverted)}))
            << c.value;
        const auto rewritten = replacePortLines(line, "ListenStream", 830);
        if (c.rewritten == nullptr)
        {
            EXPECT_EQ(rewritten, std::nullopt) << c.value;
            continue;
        }
        ASSERT_TRUE(rewritten) << c.value;
        EXPECT_EQ(*rewritten, std::string(c.rewritten) + "\n") << c.value;
        EXPECT_EQ(portFromLines(*rewritten, "ListenStream", 999),
                  (PortReading{830, std::nullopt}))
            << c.value;
    }
}

TEST(PortFromLines, KeyIsTheOneAskedFor)
{
    const std::string lines = "ListenStream=22\nListenDatagram=624\n";
    EXPECT_EQ(portFromLines(lines, "ListenDatagram", 623).port, 624);
    EXPECT_EQ(portFromLines("ListenStream=22", "ListenDatagram", 623).port,
              623);
}

TEST(SnmpdPortFromLines, ReadsTheQuotedOptions)
{
    const PortCase cases[] = {
        {{"[Service]", "Environment=OPTIONS=\"-Ls0-6d 162\""}, 162, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d\""}, 999, nullptr},
        {{"Environment=OPTIONS=-Ls0-6d 162"}, 999, nullptr},
        // A word that is no number is a host name: the agent's own port.
        {{"Environment=OPTIONS=\"-Ls0-6d abc\""}, 999, nullptr},
        // -p takes the next word (the PID file): no address.
        {{"Environment=OPTIONS=\"-Lsd -p 162\""}, 999, nullptr},
        {{"Environment=OPTIONS=\"x 70000\""}, 999, nullptr},
        {{"Environment=OPTIONS=\"70000 x\""}, 999, "70000"},
        {{"Environment=OPTIONS=\"-Ls0-6d udp:70000\""}, 999, "70000"},
        {{"Environment=OPTIONS=\"x -1\""}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d 162 udp:161\""}, 162, nullptr},
        {{"Environment=OPTIONS=\"\""}, 999, nullptr},
        // A quote as the last character opens nothing.
        {{"Environment=OPTIONS=\""}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d 162"}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d \""}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d\" \"x 5\""}, 999, nullptr},
        // Exactly the prefix: the line is an options line without quotes.
        {{"Environment=OPTIONS="}, 999, nullptr},
        {{"Environment=OPTION=\"-Ls0-6d 162\""}, 999, nullptr},
        {{" Environment=OPTIONS=\"-Ls0-6d 162\""}, 999, nullptr},
        // A later assignment replaces the earlier one; an empty
        // Environment= drops every earlier one.
        {{"Environment=OPTIONS=\"-Ls0-6d\"", "Environment=OPTIONS=\"a 5\""},
         999,
         nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d 5\"",
          "Environment=OPTIONS=\"-Ls0-6d\""},
         999,
         nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d 5\"", "Environment=OPTIONS=\"x 6\""},
         999,
         nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d 5\"", "Environment=OPTIONS=\"-f 6\""},
         6,
         nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d 5\"", "Environment="}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d 5\"",
          "Environment= ", "Environment=OPTIONS=\"-Ls0-6d 7\""},
         7,
         nullptr},
        {{"Environment=OPTIONSX=\"-Ls0-6d 5\""}, 999, nullptr},
        {{"Environment=OPTIONS=x\"7 a\""}, 7, nullptr},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(snmpdPortFromLines(joinLines(c.lines), 999),
                  (PortReading{c.port, text(c.unconverted)}))
            << joinLines(c.lines);
    }
}

// The agent's options: the port read (999 is the default) and the value a
// change to port 2161 writes, every option and every other address part
// kept.
TEST(AgentOptions, OnlyThePortsChange)
{
    struct Case
    {
        const char* options;
        uint16_t port;
        const char* rewritten;
    };
    const Case cases[] = {
        {"-Ls0-6d", 999, "-Ls0-6d 2161"},
        {"", 999, "-Ls0-6d 2161"},
        {"-Ls0-6d 161", 161, "-Ls0-6d 2161"},
        {"-Ls0-6d ", 999, "-Ls0-6d 2161"},
        {"-Ls0-6d -c /etc/snmp/site.conf -I -smux udp:161,udp6:[::1]:161", 161,
         "-Ls0-6d -c /etc/snmp/site.conf -I -smux udp:2161,udp6:[::1]:2161"},
        {"-Ls0-6d -c /etc/snmp/site.conf", 999,
         "-Ls0-6d -c /etc/snmp/site.conf 2161"},
        // Addresses may stand between options.
        {"-Ls0-6d 162 -c /etc/snmp/162.conf", 162,
         "-Ls0-6d 2161 -c /etc/snmp/162.conf"},
        {"-a -Lf /var/log/snmpd.log 1161", 1161,
         "-a -Lf /var/log/snmpd.log 2161"},
        {"-L f /var/log/snmpd.log", 999, "-L f /var/log/snmpd.log 2161"},
        {"-LS0-6 d 162", 162, "-LS0-6 d 2161"},
        {"-Ls0-6d -x tcp:192.0.2.5:705 udp:161", 161,
         "-Ls0-6d -x tcp:192.0.2.5:705 udp:2161"},
        {"--agentXSocket=tcp:192.0.2.5:705 -Ls0-6d", 999,
         "--agentXSocket=tcp:192.0.2.5:705 -Ls0-6d 2161"},
        {"-Ls0-6d -- 162", 162, "-Ls0-6d -- 2161"},
        // Hosts: the default port, then the port added.
        {"-Ls0-6d udp:192.0.2.5", 999, "-Ls0-6d udp:192.0.2.5:2161"},
        {"-Ls0-6d localhost", 999, "-Ls0-6d localhost:2161"},
        {"-Ls0-6d UDP6:[fe80::1]", 999, "-Ls0-6d UDP6:[fe80::1]:2161"},
        {"-Ls0-6d tcp:192.0.2.5:1161", 1161, "-Ls0-6d tcp:192.0.2.5:2161"},
        {"-Ls0-6d tcpipv6:[::1]:1611", 1611, "-Ls0-6d tcpipv6:[::1]:2161"},
        {"-Ls0-6d udp:70000", 999, "-Ls0-6d udp:2161"},
        // A UNIX socket or IPX address carries no port and stays.
        {"-Ls0-6d unix:/run/snmpd.sock,udp:161", 161,
         "-Ls0-6d unix:/run/snmpd.sock,udp:2161"},
        {"-Ls0-6d /run/snmpd.sock 161", 161, "-Ls0-6d /run/snmpd.sock 2161"},
        {"-Ls0-6d unix:/run/snmpd.sock", 999, nullptr},
        {"-Ls0-6d ipx:0AE43409:00D0B721C6C0/1161", 999, nullptr},
        // A bare IPv6 address cannot tell its port: left as it is.
        {"-Ls0-6d udp6:::1", 999, nullptr},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(agentPort(c.options, 999).port, c.port) << c.options;
        const auto rewritten = withAgentPort(c.options, 2161);
        EXPECT_EQ(rewritten, c.rewritten
                                 ? std::optional<std::string>(c.rewritten)
                                 : std::nullopt)
            << c.options;
        if (rewritten)
        {
            EXPECT_EQ(agentPort(*rewritten, 999).port, 2161) << c.options;
        }
    }
}

TEST(WrittenForms, AreDecimalWithNothingAfter)
{
    EXPECT_EQ(portLine("ListenStream", 830), "ListenStream=830");
    EXPECT_EQ(portLine("ListenDatagram", 0), "ListenDatagram=0");
    EXPECT_EQ(portLine("ListenDatagram", 65535), "ListenDatagram=65535");
    EXPECT_EQ(optionsLine(162), "Environment=OPTIONS=\"-Ls0-6d 162\"");
    EXPECT_EQ(optionsLine(0), "Environment=OPTIONS=\"-Ls0-6d 0\"");
    EXPECT_EQ(optionsLine(7).find("7"), 29U);
}

// Socket lines before and after a change to port 830: only the lines in
// force that give a port change.
TEST(ReplacePortLines, ChangesOnlyThePortLinesInForce)
{
    struct Case
    {
        const char* name;
        Lines before;
        Lines after; // empty: nothing to change
    };
    const Case cases[] = {
        {"every port line, other lines as they were",
         {"[Unit]", "Description=SSH Per-Connection Server", "", "[Socket]",
          "ListenStream=192.0.2.5:22", " ListenStream=1", "#ListenStream=2",
          "ListenStreamX=5", "ListenStream=22\r", "Accept=yes"},
         {"[Unit]", "Description=SSH Per-Connection Server", "", "[Socket]",
          "ListenStream=192.0.2.5:830", " ListenStream=1", "#ListenStream=2",
          "ListenStream=830", "ListenStream=830", "Accept=yes"}},
        {"a path listener beside the port",
         {"[Socket]", "ListenStream=/run/dropbear.sock", "ListenStream=22"},
         {"[Socket]", "ListenStream=/run/dropbear.sock", "ListenStream=830"}},
        {"the reset and the lines before it stay",
         {"[Socket]", "ListenStream=22", "ListenStream=", "ListenStream=2022"},
         {"[Socket]", "ListenStream=22", "ListenStream=", "ListenStream=830"}},
        {"a reset by another listener setting",
         {"ListenStream=22", "ListenDatagram = ", "ListenStream=[::]:2022",
          "ListenStream=@ssh"},
         {"ListenStream=22", "ListenDatagram = ", "ListenStream=[::]:830",
          "ListenStream=@ssh"}},
        {"two resets",
         {"ListenStream=1", "ListenStream=", "ListenStream=2",
          "ListenStream=", "ListenStream=3", "ListenStream=vsock:2"},
         {"ListenStream=1", "ListenStream=", "ListenStream=2",
          "ListenStream=", "ListenStream=830", "ListenStream=vsock:2"}},
        {"nothing after the reset", {"ListenStream=22", "ListenStream="}, {}},
        {"a lone path", {"[Socket]", "ListenStream=/run/ssh.sock"}, {}},
        {"a lone abstract name", {"ListenStream=@ssh"}, {}},
        {"no port line", {"Accept=yes"}, {}},
    };
    for (const auto& c : cases)
    {
        const auto rewritten =
            replacePortLines(joinLines(c.before), "ListenStream", 830);
        if (c.after.empty())
        {
            EXPECT_EQ(rewritten, std::nullopt) << c.name;
            continue;
        }
        EXPECT_EQ(rewritten, joinLines(c.after)) << c.name;
    }
}

TEST(PortFromLines, ReadsTheFirstPortLineInForce)
{
    const PortCase cases[] = {
        {{"ListenStream=/run/dropbear.sock", "ListenStream=22"}, 22, nullptr},
        {{"ListenStream=@ssh", "ListenStream=vsock:2", "ListenStream=2222"},
         2222,
         nullptr},
        {{"ListenStream=22", "ListenStream=", "ListenStream=2022"},
         2022,
         nullptr},
        {{"ListenStream=x", "ListenStream=", "ListenStream=2022"},
         2022,
         nullptr},
        {{"ListenStream=22", "ListenStream=\r"}, 999, nullptr},
        {{"ListenStream=22", "ListenFIFO=", "ListenStream=/run/x"},
         999,
         nullptr},
        // ListenStreamX is no listener setting: its empty value is a port
        // text that does not convert.
        {{"ListenStreamX=", "ListenStream=22"}, 999, ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(portFromLines(joinLines(c.lines), "ListenStream", 999),
                  (PortReading{c.port, text(c.unconverted)}))
            << joinLines(c.lines);
    }
}

TEST(ListenLinesInForce, AreWhatADropInListsAgain)
{
    EXPECT_EQ(listenLinesInForce(
                  joinLines({"[Socket]", "ListenStream=22",
                             "ListenStream=", "ListenStream=/run/ssh.sock",
                             "ListenStream=192.0.2.5:2022",
                             "ListenDatagram=5000", "Accept=yes"}),
                  "ListenStream", 830),
              (Lines{"ListenStream=/run/ssh.sock", "ListenStream=192.0.2.5:830",
                     "ListenDatagram=5000"}));
}

// The options line in force is the only one that changes.
TEST(ReplaceOptionsLines, ChangesTheOptionsLineInForce)
{
    struct Case
    {
        const char* name;
        Lines before;
        Lines after; // empty: nothing to change
    };
    const Case cases[] = {
        {"the simple line",
         {"[Service]", "Environment=OPTIONS=\"-Ls0-6d 161\"",
          "ExecStart=/usr/sbin/snmpd $OPTIONS -f"},
         {"[Service]", "Environment=OPTIONS=\"-Ls0-6d 162\"",
          "ExecStart=/usr/sbin/snmpd $OPTIONS -f"}},
        {"the last assignment",
         {"Environment=OPTIONS=\"-Ls0-6d 161\"", "Environment=OPTION=\"-a 1\"",
          "Environment=OPTIONS=\"-Ls0-6d -c /etc/snmp/a.conf\""},
         {"Environment=OPTIONS=\"-Ls0-6d 161\"", "Environment=OPTION=\"-a 1\"",
          "Environment=OPTIONS=\"-Ls0-6d -c /etc/snmp/a.conf 162\""}},
        {"no quotes: the simple line",
         {"Environment=OPTIONS=-f"},
         {"Environment=OPTIONS=\"-Ls0-6d 162\""}},
        {"after the value's closing quote",
         {"Environment=OPTIONS=\"-Ls0-6d udp:161\" X=1"},
         {"Environment=OPTIONS=\"-Ls0-6d udp:162\" X=1"}},
        {"dropped by an empty Environment=",
         {"Environment=OPTIONS=\"-Ls0-6d 161\"", "Environment="},
         {}},
        {"only a UNIX socket",
         {"Environment=OPTIONS=\"-Ls0-6d unix:/run/snmpd.sock\""},
         {}},
        {"no options line", {"[Service]"}, {}},
    };
    for (const auto& c : cases)
    {
        const auto rewritten = replaceOptionsLines(joinLines(c.before), 162);
        if (c.after.empty())
        {
            EXPECT_EQ(rewritten, std::nullopt) << c.name;
            continue;
        }
        EXPECT_EQ(rewritten, joinLines(c.after)) << c.name;
    }
}

} // namespace
} // namespace tarvex::ipmi::unit_file
