/*
 * Checks how object_path takes the last element off a path, finds the parent, and joins a new
 * element on. Joining escapes characters that a path may not hold, and filename undoes it, so the
 * two must stay inverse.
 */
#include <sdbusplus/message/native_types.hpp>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace
{

using sdbusplus::message::object_path;

TEST(ObjectPathTest, Filename)
{
    struct Case
    {
        const char* path;
        const char* filename;
    };
    // An element that starts with an underscore is decoded: _ and two hex digits make one byte. In
    // _41bc the 41 gives 'A' and bc stays, hence "Abc"; image_a is returned as it is. One broken
    // escape empties the whole result, even after a good one, as in _41_g1.
    const Case cases[] = {
        {"/xyz/openbmc_project/software/1a2b3c4d", "1a2b3c4d"},
        {"/xyz/openbmc_project/software/image_a", "image_a"},
        {"/top", "top"},
        {"/a/_2fdev_2fsda", "/dev/sda"},
        {"/a/_31_2e0", "1.0"},
        {"/a/_41bc", "Abc"},
        {"/a/_2F", "/"},
        {"", ""},
        {"/", ""},
        {"/a/b/", ""},
        {"/a/_", ""},
        {"/a/_4", ""},
        {"/a/_zz", ""},
        {"/a/_41_", ""},
        {"/a/_41_g1", ""},
        {"no-slash", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(object_path(c.path).filename(), c.filename);
    }
}

TEST(ObjectPathTest, ParentPath)
{
    struct Case
    {
        const char* path;
        const char* parent;
    };
    // The root is its own parent, and a trailing slash counts as an empty last element.
    const Case cases[] = {
        {"/a/b/c", "/a/b"}, {"/a", "/"}, {"/", "/"},
        {"/a/b/", "/a/b"},  {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(object_path(c.path).parent_path().str, c.parent);
    }
}

TEST(ObjectPathTest, AppendedElementComesBackAsFilename)
{
    const char* elements[] = {
        "plain",       "",       "1.0",      "a b",
        "under_score", "9lives", "/dev/sda", "caf\xc3\xa9"};
    for (const char* element : elements)
    {
        SCOPED_TRACE(element);
        object_path joined = object_path("/base") / element;
        EXPECT_EQ(joined.filename(), element);
        EXPECT_EQ(joined.parent_path().str, "/base");
        // Skips the six characters of "/base/" to look at the escaped element alone.
        for (char c : joined.str.substr(6))
        {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_')
                << joined.str;
        }
    }
    // Joining to the root must not double the slash.
    EXPECT_EQ((object_path("/") / "x").str, "/x");
}

TEST(ObjectPathTest, ConvertsToAndFromStrings)
{
    std::string text = "/a/b";
    object_path fromString = text;
    object_path fromLiteral = "/a/b";
    EXPECT_EQ(fromString, fromLiteral);
    const std::string& asString = fromString;
    EXPECT_EQ(asString, text);
    std::string taken = object_path("/moved");
    EXPECT_EQ(taken, "/moved");

    // Inserted in reverse, so the order comes from the comparison.
    std::map<object_path, int> ordered{{object_path("/b"), 2},
                                       {object_path("/a"), 1}};
    EXPECT_EQ(ordered.begin()->first.str, "/a");
}

} // namespace
