#include "unit_file.hpp"

#include <sstream>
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

struct PortCase
{
    Lines lines;
    uint16_t port;
    bool message;
};

TEST(PortFromLines, ReadsTheFirstPortLine)
{
    const PortCase cases[] = {
        {{"[Socket]", "ListenStream=22"}, 22, false},
        // The digits end at the dot.
        {{"ListenStream=0.0.0.0:2200"}, 0, false},
        {{"ListenStream=[::]:22"}, 999, true},
        // The low 16 bits of the number.
        {{"ListenStream=70000"}, 4464, false},
        {{"ListenStream=65536"}, 0, false},
        {{"ListenStreamX=5"}, 5, false},
        {{" ListenStream=5", "#ListenStream=6", "listenstream=7"}, 999, false},
        {{"ListenStream=830", "ListenStream=22"}, 830, false},
        // The first port line ends the search, even when it is unusable.
        {{"ListenStream", "ListenStream=22"}, 999, false},
        {{"ListenStream=x", "ListenStream=22"}, 999, true},
        {{"ListenStream="}, 999, true},
        {{"ListenStream=  \t 2200 "}, 2200, false},
        {{"ListenStream=22\r"}, 22, false},
        {{"ListenStream=a=22"}, 999, true},
        {{"ListenStream=99999999999999999999999"}, 999, true},
        {{"[Socket]"}, 999, false},
        {{}, 999, false},
    };
    for (const auto& c : cases)
    {
        std::ostringstream err;
        EXPECT_EQ(portFromLines(c.lines, "ListenStream", 999, err), c.port)
            << joinLines(c.lines);
        EXPECT_EQ(err.str(),
                  c.message ? "An uncaught exception occurred: stoul\n" : "")
            << joinLines(c.lines);
    }
}

TEST(PortFromLines, KeyIsTheOneAskedFor)
{
    std::ostringstream err;
    Lines lines{"ListenStream=22", "ListenDatagram=624"};
    EXPECT_EQ(portFromLines(lines, "ListenDatagram", 623, err), 624);
    EXPECT_EQ(portFromLines({"ListenStream=22"}, "ListenDatagram", 623, err),
              623);
}

TEST(SnmpdPortFromLines, ReadsTheQuotedOptions)
{
    const PortCase cases[] = {
        {{"[Service]", "Environment=OPTIONS=\"-Ls0-6d 162\""}, 162, false},
        {{"Environment=OPTIONS=\"-Ls0-6d\""}, 999, false},
        {{"Environment=OPTIONS=-Ls0-6d 162"}, 999, false},
        {{"Environment=OPTIONS=\"-Ls0-6d abc\""}, 999, true},
        // The text after the first space of the quoted value is converted.
        {{"Environment=OPTIONS=\"-Lsd -p 162\""}, 999, true},
        {{"Environment=OPTIONS=\"x 70000\""}, 4464, false},
        {{"Environment=OPTIONS=\"-Ls0-6d 162 udp:161\""}, 162, false},
        {{"Environment=OPTIONS=\"\""}, 999, false},
        // A quote as the last character opens nothing.
        {{"Environment=OPTIONS=\""}, 999, false},
        {{"Environment=OPTIONS=\"-Ls0-6d 162"}, 999, false},
        {{"Environment=OPTIONS=\"-Ls0-6d \""}, 999, true},
        {{"Environment=OPTIONS=\"-Ls0-6d\" \"x 5\""}, 999, false},
        // Exactly the prefix: the line is an options line without quotes.
        {{"Environment=OPTIONS="}, 999, false},
        {{"Environment=OPTION=\"-Ls0-6d 162\""}, 999, false},
        {{" Environment=OPTIONS=\"-Ls0-6d 162\""}, 999, false},
        {{"Environment=OPTIONS=\"-Ls0-6d\"", "Environment=OPTIONS=\"a 5\""},
         999,
         false},
        {{"Environment=OPTIONSX=\"-Ls0-6d 5\""}, 999, false},
        {{"Environment=OPTIONS=x\"a 7\""}, 7, false},
    };
    for (const auto& c : cases)
    {
        std::ostringstream err;
        EXPECT_EQ(snmpdPortFromLines(c.lines, 999, err), c.port)
            << joinLines(c.lines);
        EXPECT_EQ(err.str(),
                  c.message ? "An uncaught exception occurred: stoul\n" : "")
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
                 "ListenStream=0.0.0.0:22",
                 " ListenStream=1",
                 "#ListenStream=2",
                 "ListenStreamX=5",
                 "ListenStream=22\r",
                 "Accept=yes"};
    Lines after{"[Unit]",
                "Description=SSH Per-Connection Server",
                "",
                "[Socket]",
                "ListenStream=830",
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
