/*
 * Checks the two name tests of the download request, isValidUtf8 and isSendableName. The first
 * runs over a table of byte sequences that lie at the edges of well-formed UTF-8. The second runs
 * over names with zero or malformed bytes in chosen places.
 */
#include "download_request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

struct Utf8Case
{
    const char* what;
    std::string bytes;
    bool valid;
};

class Utf8 : public testing::TestWithParam<Utf8Case>
{};

TEST_P(Utf8, AcceptsExactlyWellFormedText)
{
    EXPECT_EQ(isValidUtf8(GetParam().bytes), GetParam().valid)
        << GetParam().what;
}

// Several rows sit on either side of one limit: ED 9F BF is U+D7FF and passes, ED A0 80 would be
// U+D800 and fails; F4 8F BF BF is U+10FFFF and passes, F4 90 80 80 is one past it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8,
    testing::Values(
        Utf8Case{"empty", "", true}, Utf8Case{"ascii", "fw.tar", true},
        Utf8Case{"two bytes", "\xC3\xA9", true},
        Utf8Case{"three bytes", "\xE2\x82\xAC", true},
        Utf8Case{"four bytes", "\xF0\x9F\x98\x80", true},
        Utf8Case{"last code point", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"last before surrogates", "\xED\x9F\xBF", true},
        Utf8Case{"lone continuation", "\x80", false},
        Utf8Case{"ff", "fw\xFF.tar", false},
        Utf8Case{"overlong two bytes", "\xC0\xAF", false},
        Utf8Case{"overlong c1", "\xC1\xBF", false},
        Utf8Case{"overlong three bytes", "\xE0\x80\xAF", false},
        Utf8Case{"overlong four bytes", "\xF0\x80\x80\xAF", false},
        Utf8Case{"surrogate", "\xED\xA0\x80", false},
        Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", false},
        Utf8Case{"f5 lead", "\xF5\x80\x80\x80", false},
        Utf8Case{"cut short at the end", "fw\xE2\x82", false},
        Utf8Case{"ascii where a continuation belongs", "\xE2\x41\x41", false},
        Utf8Case{"fourth byte not a continuation", "\xF0\x9F\x98\x41", false}));

TEST(SendableName, OnlyThePartBeforeTheFirstZeroByteCounts)
{
    // The explicit length of 4 keeps the zero byte and the FF behind it in the string; built from
    // the bare literal it would end at "fw".
    EXPECT_TRUE(isSendableName(std::string("fw\0\xFF", 4)));
    EXPECT_FALSE(isSendableName(std::string("f\xFF\0w", 4)));
    EXPECT_TRUE(isSendableName(std::string("\0\xFF", 2)));
    EXPECT_TRUE(isSendableName(""));
    EXPECT_FALSE(isSendableName("fw\xC3"));
}

} // namespace
} // namespace tarvex::ipmi
