/*
 * Checks how SdBusError turns an errno or an sd_bus_error into a name, a description, an errno and
 * one text of the form "prefix: name: description". The tests need no bus, as they fill the error
 * structures themselves. Copies, moves and a catch as std::exception must keep that text.
 */
#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

using sdbusplus::exception::SdBusError;

TEST(SdBusErrorTest, FromErrnoTakesSdBusNames)
{
    struct Case
    {
        int error;
        const char* name;
    };
    // sd-bus maps errnos with a D-Bus counterpart, and names the rest.
    const Case cases[] = {
        {ENOENT, "org.freedesktop.DBus.Error.FileNotFound"},
        {EINVAL, "org.freedesktop.DBus.Error.InvalidArgs"},
        {EBADE, "System.Error.EBADE"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SdBusError e(c.error, "sd_bus_call");
        EXPECT_STREQ(e.name(), c.name);
        // The name comes from sd-bus but the description from strerror, whether or not the errno
        // has a D-Bus counterpart.
        EXPECT_STREQ(e.description(), std::strerror(c.error));
        EXPECT_EQ(e.get_errno(), c.error);
        EXPECT_EQ(std::string(e.what()), std::string("sd_bus_call: ") + c.name +
                                             ": " + std::strerror(c.error));
    }
}

TEST(SdBusErrorTest, FromBusErrorTakesItOver)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&error, "org.example.Error.Denied", "no access here");
    SdBusError e(&error, "lookup");

    EXPECT_STREQ(e.what(), "lookup: org.example.Error.Denied: no access here");
    EXPECT_STREQ(e.name(), "org.example.Error.Denied");
    EXPECT_STREQ(e.description(), "no access here");
    // The constructor leaves the source structure unset, so the caller has nothing to free
    // afterwards.
    EXPECT_FALSE(sd_bus_error_is_set(&error));
}

TEST(SdBusErrorTest, KnownBusErrorMapsToErrno)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&error, SD_BUS_ERROR_ACCESS_DENIED, "nope");
    SdBusError e(&error, "p");
    EXPECT_EQ(e.get_errno(), EACCES);
}

TEST(SdBusErrorTest, CopiesKeepTheText)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&error, "org.example.Error.X", "text");
    SdBusError original(&error, "p");
    // The copy is taken before the original is moved from. The assigned object starts with a
    // different error, so the loop below also shows that assignment replaces the old text.
    SdBusError copy(original);
    SdBusError moved(std::move(original));
    SdBusError assigned(EIO, "other");
    assigned = copy;

    for (const SdBusError* e : {&copy, &moved, &assigned})
    {
        EXPECT_STREQ(e->what(), "p: org.example.Error.X: text");
        EXPECT_STREQ(e->name(), "org.example.Error.X");
    }
}

TEST(SdBusErrorTest, CaughtAsStdException)
{
    try
    {
        throw SdBusError(EBADE, "prefix");
    }
    catch (const std::exception& e)
    {
        // Only the beginning is compared, because the strerror text follows it.
        EXPECT_EQ(
            std::string(e.what()).rfind("prefix: System.Error.EBADE: ", 0), 0U);
        return;
    }
    FAIL() << "not caught as std::exception";
}

TEST(SdBusErrorTest, FormatMessageToleratesMissingParts)
{
    // A null name and a null description count as empty, while both separators stay: "p", ": ", ""
    // , ": ", "".
    EXPECT_EQ(sdbusplus::exception::formatMessage("p", nullptr, nullptr),
              "p: : ");
}

} // namespace
