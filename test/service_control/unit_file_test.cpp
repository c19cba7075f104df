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

TEST(SplitLines, SplitsLikeGetline)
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

TEST(JoinLines, EndsEveryLineWithOneLineFeed)
{
    EXPECT_EQ(joinLines({}), "");
    EXPECT_EQ(joinLines({"a", "", "b\r"}), "a\n\nb\r\n");
    // The missing final line feed is added on any rewrite.
    EXPECT_EQ(joinLines(splitLines("[Socket]\nListenStream=22")),
              "[Socket]\nListenStream=22\n");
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
        EXPECT_EQ(portFromLines(c.lines, "ListenStream", 999),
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
        {"/run/ssh.sock", 999, "/run/ssh.sock", "ListenStream=830"},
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
        {"", 999, "", "ListenStream=830"},
    };
    for (const auto& c : cases)
    {
        const Lines lines{std::string("ListenStream=") + c.value};
        EXPECT_EQ(portFromLines(lines, "ListenStream", 999),
                  (PortReading{c.port, text(c.unconverted)}))
            << c.value;
        const Lines rewritten = replacePortLines(lines, "ListenStream", 830);
        EXPECT_EQ(rewritten, Lines{c.rewritten}) << c.value;
        EXPECT_EQ(portFromLines(rewritten, "ListenStream", 999),
                  (PortReading{830, std::nullopt}))
            << c.value;
    }
}

TEST(PortFromLines, KeyIsTheOneAskedFor)
{
    Lines lines{"ListenStream=22", "ListenDatagram=624"};
    EXPECT_EQ(portFromLines(lines, "ListenDatagram", 623).port, 624);
    EXPECT_EQ(portFromLines({"ListenStream=22"}, "ListenDatagram", 623).port,
              623);
}

TEST(SnmpdPortFromLines, ReadsTheQuotedOptions)
{
    const PortCase cases[] = {
        {{"[Service]", "Environment=OPTIONS=\"-Ls0-6d 162\""}, 162, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d\""}, 999, nullptr},
        {{"Environment=OPTIONS=-Ls0-6d 162"}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d abc\""}, 999, "abc"},
        // The text after the first space of the quoted value is converted.
        {{"Environment=OPTIONS=\"-Lsd -p 162\""}, 999, "-p 162"},
        {{"Environment=OPTIONS=\"x 70000\""}, 999, "70000"},
        {{"Environment=OPTIONS=\"x -1\""}, 999, "-1"},
        {{"Environment=OPTIONS=\"-Ls0-6d 162 udp:161\""}, 162, nullptr},
        {{"Environment=OPTIONS=\"\""}, 999, nullptr},
        // A quote as the last character opens nothing.
        {{"Environment=OPTIONS=\""}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d 162"}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d \""}, 999, ""},
        {{"Environment=OPTIONS=\"-Ls0-6d\" \"x 5\""}, 999, nullptr},
        // Exactly the prefix: the line is an options line without quotes.
        {{"Environment=OPTIONS="}, 999, nullptr},
        {{"Environment=OPTION=\"-Ls0-6d 162\""}, 999, nullptr},
        {{" Environment=OPTIONS=\"-Ls0-6d 162\""}, 999, nullptr},
        {{"Environment=OPTIONS=\"-Ls0-6d\"", "Environment=OPTIONS=\"a 5\""},
         999,
         nullptr},
        {{"Environment=OPTIONSX=\"-Ls0-6d 5\""}, 999, nullptr},
        {{"Environment=OPTIONS=x\"a 7\""}, 7, nullptr},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(snmpdPortFromLines(c.lines, 999),
                  (PortReading{c.port, text(c.unconverted)}))
            << joinLines(c.lines);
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

TEST(ReplacePortLines, ReplacesEveryPortLineAndNothingElse)
{
    Lines before{"[Unit]",
                 "Description=SSH Per-Connection Server",
                 "",
                 "[Socket]",
                 "ListenStream=192.0.2.5:22",
                 " ListenStream=1",
                 "#ListenStream=2",
                 "ListenStreamX=5",
                 "ListenStream=22\r",
                 "Accept=yes"};
    Lines after{"[Unit]",
                "Description=SSH Per-Connection Server",
                "",
                "[Socket]",
                "ListenStream=192.0.2.5:830",
                " ListenStream=1",
                "#ListenStream=2",
                "ListenStream=830",
                "ListenStream=830",
                "Accept=yes"};
    EXPECT_EQ(replacePortLines(before, "ListenStream", 830), after);
    EXPECT_EQ(replacePortLines({"Accept=yes"}, "ListenStream", 830),
              Lines{"Accept=yes"});
}

TEST(ReplaceOptionsLines, ReplacesEveryOptionsLine)
{
    Lines before{"[Service]", "Environment=OPTIONS=\"-Ls0-6d 161\"",
                 "Environment=OPTIONS=-f", "Environment=OPTION=\"-a 1\"",
                 "ExecStart=/usr/sbin/snmpd $OPTIONS -f"};
    Lines after{"[Service]", "Environment=OPTIONS=\"-Ls0-6d 162\"",
                "Environment=OPTIONS=\"-Ls0-6d 162\"",
                "Environment=OPTION=\"-a 1\"",
                "ExecStart=/usr/sbin/snmpd $OPTIONS -f"};
    EXPECT_EQ(replaceOptionsLines(before, 162), after);
}

} // namespace
} // namespace tarvex::ipmi::unit_file
