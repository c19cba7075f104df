/*
 * Tests the lg2 logging calls in two layers. The formatting helpers are called directly with
 * tables of inputs, while the Lg2Send tests log through the public functions and read back the
 * records that journal_capture collected. Those records and the LG2_FORCE_STDERR variable belong
 * to the whole process, so the fixture resets them around each test.
 */
#include "journal_capture.hpp"

#include <phosphor-logging/lg2.hpp>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using lg2::details::Field;
using lg2::details::formatMessage;
using lg2::details::toFieldText;

struct FormatCase
{
    const char* text;
    std::vector<Field> fields;
    const char* expected;
};

class Lg2Format : public testing::TestWithParam<FormatCase>
{};

TEST_P(Lg2Format, SubstitutesFirstPlaceholderOfEachField)
{
    const auto& c = GetParam();
    EXPECT_EQ(formatMessage(c.text, c.fields), c.expected);
}

// Fields are matched by name, not position: {A}-{B} gives 1-2 although B is listed first. In the
// last row the braces count as part of the match, so A does not match inside {AB}, and x{AB}{A}y
// becomes x21y.
INSTANTIATE_TEST_SUITE_P(
    Table, Lg2Format,
    testing::Values(
        FormatCase{"plain text", {}, "plain text"},
        FormatCase{"plain text", {{"A", "1"}}, "plain text"},
        FormatCase{"port {PORT}", {{"PORT", "623"}}, "port 623"},
        FormatCase{"{A}-{B}", {{"B", "2"}, {"A", "1"}}, "1-2"},
        // Only the first occurrence of a name is replaced.
        FormatCase{"{A} and {A}", {{"A", "x"}}, "x and {A}"},
        // A name given twice fills its first placeholder once.
        FormatCase{"{A} {A}", {{"A", "1"}, {"A", "2"}}, "1 {A}"},
        // A value that looks like a placeholder is not expanded again.
        FormatCase{"{A} {B}", {{"A", "{B}"}, {"B", "b"}}, "{B} b"},
        FormatCase{"{UNKNOWN} stays", {{"A", "1"}}, "{UNKNOWN} stays"},
        FormatCase{"{A}", {{"A", ""}}, ""},
        FormatCase{"x{AB}{A}y", {{"A", "1"}, {"AB", "2"}}, "x21y"}));

enum class Color : uint8_t
{
    red = 3,
};

TEST(Lg2FieldText, RendersValues)
{
    // uint8_t and int8_t are character types to C++ streams and strings; these checks pin that
    // they are rendered as numbers.
    EXPECT_EQ(toFieldText(uint8_t{200}), "200");
    EXPECT_EQ(toFieldText(uint16_t{49871}), "49871");
    EXPECT_EQ(toFieldText(std::numeric_limits<uint32_t>::max()), "4294967295");
    EXPECT_EQ(toFieldText(std::numeric_limits<uint64_t>::max()),
              "18446744073709551615");
    EXPECT_EQ(toFieldText(-5), "-5");
    EXPECT_EQ(toFieldText(int8_t{-1}), "-1");
    EXPECT_EQ(toFieldText(true), "true");
    // An enum is rendered as its underlying number, here 3, not as its name.
    EXPECT_EQ(toFieldText(Color::red), "3");
    EXPECT_EQ(toFieldText("text"), "text");
    EXPECT_EQ(toFieldText(std::string("str")), "str");
    EXPECT_EQ(toFieldText(std::string_view("view")), "view");
    // A typed variable is needed to reach the C string case, since a bare nullptr has a type of
    // its own.
    const char* none = nullptr;
    EXPECT_EQ(toFieldText(none), "(null)");
}

class Lg2Send : public testing::Test
{
  protected:
    void SetUp() override
    {
        journal_capture::records().clear();
        // A value inherited from the environment would otherwise change what the stderr tests see.
        unsetenv("LG2_FORCE_STDERR");
    }
    void TearDown() override
    {
        // Keeps the variable set by the mirroring test from reaching tests that run later.
        unsetenv("LG2_FORCE_STDERR");
    }
};

TEST_F(Lg2Send, SendsOneRecordWithAllEntries)
{
    // The log call must stay on the very next line; anything inserted between the two makes the
    // CODE_LINE check fail.
    unsigned line = __LINE__ + 1;
    lg2::error("port {PORT} of {NAME}", "PORT", uint16_t{623}, "NAME", "ipmi");

    ASSERT_EQ(journal_capture::records().size(), 1U);
    const auto& r = journal_capture::records()[0];
    // Seven entries: the message, the priority, three CODE_ entries and the two named fields. The
    // CODE_ entries are looked up by name, so their order among themselves is not pinned, while
    // the other four have fixed positions.
    ASSERT_EQ(r.size(), 7U) << testing::PrintToString(r);
    EXPECT_EQ(r[0], "MESSAGE=port 623 of ipmi");
    EXPECT_EQ(r[1], "PRIORITY=3");
    EXPECT_NE(journal_capture::field(r, "CODE_FILE").find("lg2_test.cpp"),
              std::string::npos);
    EXPECT_EQ(journal_capture::field(r, "CODE_LINE"), std::to_string(line));
    // GoogleTest compiles each test into a method called TestBody, which is therefore the function
    // that gets logged.
    EXPECT_NE(journal_capture::field(r, "CODE_FUNC").find("TestBody"),
              std::string::npos);
    EXPECT_EQ(r[5], "PORT=623");
    EXPECT_EQ(r[6], "NAME=ipmi");
}

TEST_F(Lg2Send, PriorityFollowsLevel)
{
    // Called from most to least severe, so the captured priorities must count from 0 to 7. The
    // eight results also show that no level is filtered out, not even debug.
    lg2::emergency("m");
    lg2::alert("m");
    lg2::critical("m");
    lg2::error("m");
    lg2::warning("m");
    lg2::notice("m");
    lg2::info("m");
    lg2::debug("m");
    std::vector<std::string> priorities;
    for (const auto& r : journal_capture::records())
    {
        priorities.push_back(journal_capture::field(r, "PRIORITY"));
    }
    EXPECT_EQ(priorities, (std::vector<std::string>{"0", "1", "2", "3", "4",
                                                    "5", "6", "7"}));
}

TEST_F(Lg2Send, MirrorsMessageToStderrWhenForced)
{
    setenv("LG2_FORCE_STDERR", "1", 1);
    testing::internal::CaptureStderr();
    lg2::info("value {V}", "V", 7U);
    // The mirrored line is the formatted message plus a newline, without priority or field names.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "value 7\n");
}

TEST_F(Lg2Send, QuietOnNonTerminalStderr)
{
    // CaptureStderr points fd 2 at a file, which is no terminal.
    testing::internal::CaptureStderr();
    lg2::info("value {V}", "V", 7U);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Silence on stderr must not mean the message was lost; the journal still receives it.
    EXPECT_EQ(journal_capture::records().size(), 1U);
}

} // namespace
