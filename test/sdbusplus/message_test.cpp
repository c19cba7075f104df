/*
 * Writes C++ values into D-Bus messages, reads them back, and checks signatures, values and
 * errors. The tests that read build a method call, append to it, seal and rewind it in place, then
 * read from the same object, so nothing has to be sent. That order is fixed: sd-bus refuses reads
 * before the seal and appends after it. The test for failed appends differs, as its error has to
 * come out of a real bus call.
 */
#include "private_bus.hpp"

#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using sdbusplus::message::object_path;

class MessageTest : public sdbusplus::test::PrivateBusTest
{
  protected:
    // Base classes are constructed before members and destroyed after them, so what the base sets
    // up is there for the whole life of this connection.
    sdbusplus::bus_t bus = sdbusplus::bus::new_system();

    // HeaderAccessors compares these four strings literally, so a change here needs one there. No
    // peer of this name has to exist, because these messages are not sent.
    sdbusplus::message_t newMessage()
    {
        return bus.new_method_call("org.example.Peer", "/org/example",
                                   "org.example.Iface", "Method");
    }

    /** Seals the message as sending would and rewinds it for reading. */
    static void sealForReading(sdbusplus::message_t& m)
    {
        // A failed ASSERT returns from this helper alone; the calling test runs on with an
        // unsealed message.
        ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
        // The 1 asks for a rewind to the start of the whole message, not of the container that is
        // open.
        ASSERT_GE(sd_bus_message_rewind(m.get(), 1), 0);
    }

    // A negative error code counts as "not at the end", so an sd-bus failure here fails the
    // expectation too.
    static bool atEnd(sdbusplus::message_t& m)
    {
        return sd_bus_message_at_end(m.get(), 1) > 0;
    }

    // T has to be default constructible and comparable. For a value equal to T{}, such as uint8_t
    // 0, false or an empty vector, the comparison would also pass if read stored nothing; there
    // the end check is what shows that the data was consumed.
    template <typename T>
    void expectRoundTrip(const T& value, const std::string& signature)
    {
        SCOPED_TRACE(signature);
        auto m = newMessage();
        m.append(value);
        sealForReading(m);
        EXPECT_EQ(std::string(m.get_signature()), signature);
        T out{};
        m.read(out);
        EXPECT_EQ(out, value);
        EXPECT_TRUE(atEnd(m));
    }
};

using Dict = std::map<std::string, std::variant<int32_t, std::string, bool>>;
using Record = std::tuple<uint8_t, std::string, std::vector<int32_t>>;

TEST_F(MessageTest, RoundTripsEveryType)
{
    // One row per mapped type, at its edges where it has them.
    expectRoundTrip(uint8_t{0xFF}, "y");
    expectRoundTrip(uint8_t{0}, "y");
    expectRoundTrip(std::numeric_limits<int16_t>::min(), "n");
    expectRoundTrip(std::numeric_limits<uint16_t>::max(), "q");
    expectRoundTrip(std::numeric_limits<int32_t>::min(), "i");
    expectRoundTrip(std::numeric_limits<uint32_t>::max(), "u");
    expectRoundTrip(std::numeric_limits<int64_t>::min(), "x");
    expectRoundTrip(std::numeric_limits<uint64_t>::max(), "t");
    // -1.25 has an exact binary form, so comparing doubles with == is sound here.
    expectRoundTrip(-1.25, "d");
    expectRoundTrip(true, "b");
    expectRoundTrip(false, "b");
    expectRoundTrip(std::string{}, "s");
    // The two escaped bytes are one UTF-8 character. D-Bus strings must be valid UTF-8, so
    // arbitrary bytes could not stand here.
    expectRoundTrip(std::string("caf\xc3\xa9 / \"quoted\""), "s");
    expectRoundTrip(object_path("/xyz/openbmc_project/software/_31"), "o");
    expectRoundTrip(std::vector<uint8_t>{0x00, 0x7F, 0xFF}, "ay");
    expectRoundTrip(std::vector<std::string>{}, "as");
    // std::vector<bool> hands out proxies instead of bool references, and a D-Bus boolean takes
    // four bytes on the wire, so its elements cannot be copied as a block.
    expectRoundTrip(std::vector<bool>{true, false, true}, "ab");
    expectRoundTrip(
        std::vector<object_path>{object_path("/a"), object_path("/a/b")}, "ao");
    expectRoundTrip(
        std::map<std::string, std::vector<std::string>>{{"svc1", {"i1", "i2"}},
                                                        {"svc2", {}}},
        "a{sas}");
    expectRoundTrip(
        Dict{{"Count", int32_t{-3}}, {"Name", std::string("x")}, {"On", true}},
        "a{sv}");
    expectRoundTrip(Record{7, "seven", {1, 2, 3}}, "(ysai)");
    // The first record's empty array still has to be entered and left, or the second record would
    // be read from the wrong place.
    expectRoundTrip(std::vector<Record>{{1, "a", {}}, {2, "b", {-1}}},
                    "a(ysai)");
    // This is the shape of a GetManagedObjects reply: object path, interface name, property name,
    // value.
    expectRoundTrip(
        std::map<object_path, std::map<std::string, Dict>>{
            {object_path("/obj"), {{"xyz.Iface", {{"P", int32_t{1}}}}}}},
        "a{oa{sa{sv}}}");
    // The signature is "v" whatever the variant holds, so this row and the next differ only in the
    // contained type, by which the reader must pick the alternative.
    expectRoundTrip(std::variant<int32_t, std::string>(std::string("s")), "v");
    expectRoundTrip(std::variant<int32_t, std::string>(int32_t{42}), "v");
    // The held type is the second alternative; the reader has to pass over the array one without
    // consuming data.
    expectRoundTrip(std::variant<std::vector<std::string>, uint8_t>(uint8_t{9}),
                    "v");
}

TEST_F(MessageTest, AppendsSeveralValuesInOrder)
{
    auto m = newMessage();
    const char* literal = "text";
    // A char array, a const char pointer and a std::string all map to "s"; the five arguments give
    // s, s, y, o and v in that order.
    m.append("abc", literal, uint8_t{1}, object_path("/p"),
             std::variant<std::string>("v"));
    sealForReading(m);
    EXPECT_EQ(std::string(m.get_signature()), "ssyov");

    std::string a;
    std::string b;
    uint8_t c = 0;
    object_path d;
    std::variant<std::string> e;
    m.read(a, b, c, d, e);
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(b, "text");
    EXPECT_EQ(c, 1);
    EXPECT_EQ(d.str, "/p");
    EXPECT_EQ(std::get<std::string>(e), "v");
}

TEST_F(MessageTest, UnpackReturnsValues)
{
    auto m = newMessage();
    m.append(uint32_t{5}, std::string("five"));
    sealForReading(m);
    // The types cannot be deduced from the message, so they are spelled out and must follow the
    // order of the appends.
    auto [number, text] = m.unpack<uint32_t, std::string>();
    EXPECT_EQ(number, 5U);
    EXPECT_EQ(text, "five");
}

// A variant holding none of the expected alternatives is no error: read steps over it, leaves the
// first alternative default constructed, and goes on with the next argument. The uint32 row has
// the same width as the expected int32, so a match by size instead of type would show up.
TEST_F(MessageTest, VariantOfUnexpectedTypeIsSkipped)
{
    using Expected = std::variant<std::string, int32_t>;
    using Nested = std::vector<std::map<std::string, std::variant<int32_t>>>;
    using InnerVariant = std::variant<std::variant<std::string>>;

    struct Case
    {
        const char* name;
        std::function<void(sdbusplus::message_t&)> appendOther;
    };
    std::vector<Case> cases = {
        {"double", [](auto& m) { m.append(std::variant<double>(2.5)); }},
        {"uint32 next to int32",
         [](auto& m) { m.append(std::variant<uint32_t>(7U)); }},
        {"array of dicts of variants",
         [](auto& m) {
             // An array of two dicts, the second one empty, so the skip has to cope with nesting
             // and with a container without elements.
             m.append(std::variant<Nested>(Nested{{{"a", 1}, {"b", 2}}, {}}));
         }},
        {"struct",
         [](auto& m) {
             m.append(std::variant<Record>(Record{1, "r", {4, 5}}));
         }},
        {"variant in a variant",
         [](auto& m) {
             m.append(InnerVariant(std::variant<std::string>("deep")));
         }},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto m = newMessage();
        c.appendOther(m);
        // These two follow the variant directly. A skip that stops too early or too late would
        // garble them or make the read throw.
        m.append(uint32_t{0xC0FFEE}, std::string("after"));
        sealForReading(m);

        // Starts as the second alternative with 99, so a read that left the variable untouched
        // would fail the index check below.
        Expected value = int32_t{99};
        uint32_t sentinel = 0;
        std::string tail;
        EXPECT_NO_THROW(m.read(value, sentinel, tail));
        ASSERT_EQ(value.index(), 0U);
        EXPECT_EQ(std::get<std::string>(value), "");
        // The skip consumed exactly the variant, nested contents included.
        EXPECT_EQ(sentinel, 0xC0FFEEU);
        EXPECT_EQ(tail, "after");
    }
}

// Both targets have the same type but end up with different alternatives, the third for "text" and
// the second for 3. The uint16 must not be widened into the int32 that is listed first.
TEST_F(MessageTest, VariantPicksTheMatchingAlternative)
{
    auto m = newMessage();
    m.append(std::variant<std::string>("text"),
             std::variant<uint16_t>(uint16_t{3}));
    sealForReading(m);
    std::variant<int32_t, uint16_t, std::string> first;
    std::variant<int32_t, uint16_t, std::string> second;
    m.read(first, second);
    EXPECT_EQ(std::get<std::string>(first), "text");
    EXPECT_EQ(std::get<uint16_t>(second), 3);
}

// Outside a variant there is no skipping: a type that differs from the one asked for throws, even
// where the bytes would fit, as with int32 read as uint32.
TEST_F(MessageTest, ReadOfAnotherTypeThrows)
{
    struct Case
    {
        const char* name;
        std::function<void(sdbusplus::message_t&)> fill;
        std::function<void(sdbusplus::message_t&)> read;
    };
    std::vector<Case> cases = {
        {"string as uint32", [](auto& m) { m.append(std::string("1")); },
         [](auto& m) {
             uint32_t v = 0;
             m.read(v);
         }},
        {"int32 as uint32", [](auto& m) { m.append(int32_t{1}); },
         [](auto& m) {
             uint32_t v = 0;
             m.read(v);
         }},
        {"string as object path", [](auto& m) { m.append(std::string("/a")); },
         [](auto& m) {
             object_path v;
             m.read(v);
         }},
        {"plain value as variant", [](auto& m) { m.append(int32_t{1}); },
         [](auto& m) {
             // The target is a variant but the message holds a bare int32. The missing variant
             // wrapper is the mismatch; the int32 itself would fit.
             std::variant<int32_t> v;
             m.read(v);
         }},
        {"array of other elements",
         [](auto& m) { m.append(std::vector<int32_t>{1}); },
         [](auto& m) {
             std::vector<std::string> v;
             m.read(v);
         }},
        {"dict of other values",
         [](auto& m) {
             m.append(std::map<std::string, int32_t>{{"a", 1}});
         },
         [](auto& m) {
             std::map<std::string, std::string> v;
             m.read(v);
         }},
        {"struct of other fields",
         [](auto& m) {
             m.append(std::tuple<int32_t, int32_t>{1, 2});
         },
         [](auto& m) {
             std::tuple<int32_t, std::string> v;
             m.read(v);
         }},
        {"past the end", [](auto& m) { m.append(uint8_t{1}); },
         [](auto& m) {
             uint8_t a = 0;
             uint8_t b = 0;
             // The message holds one byte: a takes it, and b finds the message at its end.
             m.read(a, b);
         }},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto m = newMessage();
        c.fill(m);
        sealForReading(m);
        EXPECT_THROW(c.read(m), sdbusplus::exception::SdBusError);
    }
}

// append itself does not throw. The failure stays with the message and is raised by the call that
// would send it.
TEST_F(MessageTest, FailedAppendSurfacesAtCall)
{
    struct Case
    {
        const char* name;
        std::function<void(sdbusplus::message_t&)> badAppend;
    };
    const Case cases[] = {
        {"invalid object path",
         [](auto& m) { m.append(object_path("no/leading/slash")); }},
        {"value unlike the open variant's type",
         [](auto& m) {
             // Opened by hand: the typed append never mismatches itself.
             sd_bus_message_open_container(m.get(), 'v', "s");
             // The string alone would fit the open variant, yet it must not make up for the int32
             // that failed before it.
             m.append(int32_t{1}, std::string("ignored after the failure"));
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Its own connection: the daemon may drop one that sent garbage.
        auto caller = sdbusplus::bus::new_system();
        // The bus daemon answers GetId itself, so an absent service cannot be the reason for the
        // throw.
        auto m = caller.new_method_call("org.freedesktop.DBus",
                                        "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId");
        EXPECT_NO_THROW(c.badAppend(m));
        EXPECT_THROW(caller.call(m), sdbusplus::exception::SdBusError);
    }
}

TEST_F(MessageTest, HeaderAccessors)
{
    auto m = newMessage();
    EXPECT_STREQ(m.get_path(), "/org/example");
    EXPECT_STREQ(m.get_interface(), "org.example.Iface");
    EXPECT_STREQ(m.get_member(), "Method");
    EXPECT_STREQ(m.get_destination(), "org.example.Peer");
    EXPECT_TRUE(m.is_method_call("org.example.Iface", "Method"));
    EXPECT_FALSE(m.is_method_error());

    sdbusplus::message_t copy = m;
    // A copy shares the underlying sd_bus_message, so both wrappers return the same pointer.
    EXPECT_EQ(copy.get(), m.get());
    sdbusplus::message_t moved = std::move(copy);
    EXPECT_EQ(moved.get(), m.get());
    // The move leaves its source empty, which the conversion to bool reports as false.
    EXPECT_FALSE(copy);
}

} // namespace
