/*
 * Runs a D-Bus object server and a client as two connections inside the test process, and checks
 * replies, return values and the signals sent. Neither side may simply block on the other, so
 * calls and waits go through helpers that are given both the io context and the client. A match on
 * the client turns the server's signals into text and collects them in arrival order. Tests drain
 * the signals of initialize first, so that later waits see what came after. The closing part emits
 * signals on a lower-level interface and on the bus itself, first open and then closed.
 */
#include "async_helpers.hpp"
#include "private_bus.hpp"

#include <boost/asio/io_context.hpp>
#include <sdbusplus/asio/connection.hpp>
#include <sdbusplus/asio/object_server.hpp>
#include <sdbusplus/bus.hpp>
#include <sdbusplus/bus/match.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>
#include <sdbusplus/server/interface.hpp>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Value = std::variant<uint32_t, std::string, bool>;
using PropertyMap = std::map<std::string, Value>;
using sdbusplus::message::object_path;

constexpr const char* objPath = "/xyz/test/obj";
constexpr const char* ifaceName = "xyz.test.Iface";

// The string is what remains once the other two are ruled out. A type added to Value needs its own
// branch here, or std::get throws std::bad_variant_access.
std::string describe(const Value& value)
{
    if (const auto* u = std::get_if<uint32_t>(&value))
    {
        return std::to_string(*u);
    }
    if (const auto* b = std::get_if<bool>(&value))
    {
        return *b ? "true" : "false";
    }
    return std::get<std::string>(value);
}

// The map iterates in key order, so the text is alphabetical whatever the order on the wire, for
// example "Count=0,Flag=false,Name=a".
std::string describe(const PropertyMap& properties)
{
    std::string text;
    for (const auto& [name, value] : properties)
    {
        text += (text.empty() ? "" : ",") + name + "=" + describe(value);
    }
    return text;
}

/** A signal as "Member path detail", detail per kind of signal. */
std::string describeSignal(sdbusplus::message_t& m)
{
    // The object manager's signals name the object in their body.
    std::string member = m.get_member();
    std::string text = member + " ";
    if (member == "InterfacesAdded")
    {
        object_path path;
        std::map<std::string, PropertyMap> interfaces;
        // The body is read in wire order: the path, then a dict from interface name to its
        // properties.
        m.read(path, interfaces);
        text += path.str + " ";
        for (const auto& [name, properties] : interfaces)
        {
            text += name + "{" + describe(properties) + "}";
        }
    }
    else if (member == "InterfacesRemoved")
    {
        object_path path;
        // A removal carries interface names alone, without properties.
        std::vector<std::string> interfaces;
        m.read(path, interfaces);
        text += path.str + " ";
        for (const auto& name : interfaces)
        {
            text += name;
        }
    }
    else if (member == "PropertiesChanged")
    {
        std::string interface;
        PropertyMap changed;
        std::vector<std::string> invalidated;
        // The object is not in this body, so the path comes from the header. The invalidated names
        // are read but left out of the text.
        m.read(interface, changed, invalidated);
        text += std::string(m.get_path()) + " " + interface + " " +
                describe(changed);
    }
    else
    {
        text += m.get_path();
    }
    return text;
}

// Member order matters here: members are destroyed in reverse, so the match goes before the client
// bus it is registered on, and the connection before the io context it runs on.
class ObjectServerTest : public sdbusplus::test::PrivateBusTest
{
  protected:
    ObjectServerTest()
    {
        sd_bus* raw = nullptr;
        if (sd_bus_open_system(&raw) < 0)
        {
            // ASSERT macros cannot be used in a constructor, so a failure is thrown.
            throw std::runtime_error("sd_bus_open_system failed");
        }
        conn = std::make_shared<sdbusplus::asio::connection>(io, raw);
        // The connection holds a reference of its own, so the one from opening is given back.
        sd_bus_unref(raw);
        // The unique name serves as call destination and as match sender, so no well-known name
        // has to be requested.
        serverName = conn->get_unique_name();
        // Registered before a test body can create a server, so the first signals are not missed.
        // The sender filter keeps out other connections, the daemon included.
        watch = std::make_unique<sdbusplus::bus::match_t>(
            client, "type='signal',sender='" + serverName + "'",
            [this](sdbusplus::message_t& m) {
                signals.push_back(describeSignal(m));
            });
    }

    /** Pumps until count signals are in; returns what arrived. */
    std::vector<std::string> waitForSignals(size_t count)
    {
        // The condition is "at least count", so a surplus that is already in gets returned too and
        // fails a comparison of the whole vector. One that arrives later turns up in the next
        // wait.
        sdbusplus::test::pumpUntil(
            [this, count]() { return signals.size() >= count; },
            [this]() { sdbusplus::test::pumpOnce(io, client); });
        auto got = std::move(signals);
        // A moved-from vector is valid but its content is unspecified, so it is emptied
        // explicitly.
        signals.clear();
        return got;
    }

    sdbusplus::message_t clientCall(const char* path, const char* interface,
                                    const char* member)
    {
        return client.new_method_call(serverName.c_str(), path, interface,
                                      member);
    }

    sdbusplus::message_t setFromClient(const std::string& property,
                                       const Value& value)
    {
        auto m = clientCall(objPath, "org.freedesktop.DBus.Properties", "Set");
        // Passing a Value makes the third argument a variant, as Set requires; a bare uint32 would
        // give the wrong signature.
        m.append(ifaceName, property, value);
        // The result can be empty or an error reply, so callers assert that it is set before they
        // ask for the kind.
        return sdbusplus::test::callPumping(io, client, m);
    }

    sdbusplus::message_t getManagedObjects()
    {
        // The manager is asked at the root, above objPath, and answers for the objects below it.
        auto m = clientCall("/", "org.freedesktop.DBus.ObjectManager",
                            "GetManagedObjects");
        return sdbusplus::test::callPumping(io, client, m);
    }

    /** Count (uint32, refuses above 100), Name (string), Flag (bool), in
     *  that order: not the alphabetical one. */
    std::shared_ptr<sdbusplus::asio::dbus_interface>
        addStandardInterface(sdbusplus::asio::object_server& server)
    {
        auto iface = server.add_interface(objPath, ifaceName);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(iface->register_property(
            "Name", std::string("a"),
            [this](const std::string& requested, std::string& stored) {
                ++nameSetterCalls;
                stored = requested;
                return true;
            }));
        EXPECT_TRUE(iface->register_property(
            "Count", uint32_t{0},
            [this](const uint32_t& requested, uint32_t& stored) {
                // Counted before the range check, so a refused request counts as a setter call as
                // well. The totals in the tests rely on this.
                ++countSetterCalls;
                if (requested > 100)
                {
                    // Returning false refuses the request and leaves the stored value as it was.
                    return false;
                }
                stored = requested;
                return true;
            }));
        EXPECT_TRUE(iface->register_property(
            "Flag", false, [](const bool& requested, bool& stored) {
                stored = requested;
                return true;
            }));
        return iface;
    }

    boost::asio::io_context io;
    std::shared_ptr<sdbusplus::asio::connection> conn;
    std::string serverName;
    sdbusplus::bus_t client = sdbusplus::bus::new_system();
    std::unique_ptr<sdbusplus::bus::match_t> watch;
    std::vector<std::string> signals;
    int countSetterCalls = 0;
    int nameSetterCalls = 0;
};

// The properties stand in alphabetical order because describe goes through a map, not because they
// are sent that way.
const std::string added = std::string("InterfacesAdded ") + objPath + " " +
                          ifaceName + "{Count=0,Flag=false,Name=a}";

std::string changed(const std::string& detail)
{
    return std::string("PropertiesChanged ") + objPath + " " + ifaceName + " " +
           detail;
}

TEST_F(ObjectServerTest, InitializeAnnouncesInterfaceThenEachProperty)
{
    sdbusplus::asio::object_server server(conn);
    auto iface = addStandardInterface(server);
    EXPECT_FALSE(iface->initialized());
    EXPECT_TRUE(iface->initialize());
    // A second initialize is refused.
    EXPECT_FALSE(iface->initialize());

    // One InterfacesAdded and one signal for each of the three properties make four. The property
    // signals follow the order of registration, Name, Count, Flag, which an alphabetical loop
    // would not give.
    EXPECT_EQ(
        waitForSignals(4),
        (std::vector<std::string>{added, changed("Name=a"), changed("Count=0"),
                                  changed("Flag=false")}));
}

TEST_F(ObjectServerTest, RegistrationRefusals)
{
    sdbusplus::asio::object_server server(conn);
    auto iface = server.add_interface(objPath, ifaceName);
    auto store = [](const uint32_t& requested, uint32_t& stored) {
        stored = requested;
        return true;
    };
    // D-Bus member names are limited to ASCII letters, digits and underscores and may not be
    // empty.
    for (const char* bad :
         {"", "Bad-Name", "has space", "dot.ted", "caf\xc3\xa9", "a/b"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(iface->register_property(bad, uint32_t{1}, store));
    }
    EXPECT_TRUE(iface->register_property("Ok_9", uint32_t{1}, store));
    // A taken name is refused even with the same type, and the first value stays.
    EXPECT_FALSE(iface->register_property("Ok_9", uint32_t{2}, store));
    // Before initialize, set_property is refused too, while registration is open; afterwards it is
    // the reverse.
    EXPECT_FALSE(iface->set_property("Ok_9", uint32_t{3}));

    ASSERT_TRUE(iface->initialize());
    EXPECT_FALSE(iface->register_property("Late", uint32_t{1}, store));

    auto m = clientCall(objPath, "org.freedesktop.DBus.Properties", "GetAll");
    m.append(ifaceName);
    auto reply = sdbusplus::test::callPumping(io, client, m);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply.is_method_error());
    auto all = reply.unpack<PropertyMap>();
    // The single entry shows that the refused calls left no trace: neither the values 2 and 3 nor
    // the property Late.
    EXPECT_EQ(describe(all), "Ok_9=1");
}

TEST_F(ObjectServerTest, SetPropertySignalsOnlyOnChange)
{
    sdbusplus::asio::object_server server(conn);
    auto iface = addStandardInterface(server);
    ASSERT_TRUE(iface->initialize());
    waitForSignals(4);

    // Count goes from 0 to 5 and is signalled. The same 5 again runs the setter but changes
    // nothing, so no signal follows.
    EXPECT_TRUE(iface->set_property("Count", uint32_t{5}));
    EXPECT_TRUE(iface->set_property("Count", uint32_t{5}));
    // Still true although the setter refuses 500: the result says that the property exists and the
    // type fits, not that the value was stored.
    EXPECT_TRUE(iface->set_property("Count", uint32_t{500}));
    // A wrong type or an unknown name returns false without running a setter, so the count stays
    // at 3 for 5, 5 and 500.
    EXPECT_FALSE(iface->set_property("Count", std::string("5")));
    EXPECT_FALSE(iface->set_property("Unknown", uint32_t{5}));
    // Besides accepting a literal for a string property, this change ends the wait below. Signals
    // keep their order, so an unwanted one from the calls above would arrive before it.
    EXPECT_TRUE(iface->set_property("Name", "b"));
    EXPECT_EQ(countSetterCalls, 3);
    EXPECT_EQ(nameSetterCalls, 1);

    // The unchanged and the refused value send nothing between these.
    EXPECT_EQ(waitForSignals(2), (std::vector<std::string>{changed("Count=5"),
                                                           changed("Name=b")}));
}

TEST_F(ObjectServerTest, ClientSetRunsSetterAndSignalsOnlyOnChange)
{
    sdbusplus::asio::object_server server(conn);
    auto iface = addStandardInterface(server);
    ASSERT_TRUE(iface->initialize());
    waitForSignals(4);

    auto first = setFromClient("Count", uint32_t{7});
    ASSERT_TRUE(first);
    EXPECT_FALSE(first.is_method_error());
    auto same = setFromClient("Count", uint32_t{7});
    ASSERT_TRUE(same);
    EXPECT_FALSE(same.is_method_error());
    // Unlike set_property on the server side, a refusal by the setter reaches the client as an
    // error reply.
    auto refused = setFromClient("Count", uint32_t{1000});
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused.is_method_error());
    EXPECT_STREQ(refused.get_error()->name,
                 "org.freedesktop.DBus.Error.InvalidArgs");
    // The type is checked before the setter, so this request does not add to the count of 3.
    auto wrongType = setFromClient("Count", std::string("7"));
    ASSERT_TRUE(wrongType);
    EXPECT_TRUE(wrongType.is_method_error());
    EXPECT_EQ(countSetterCalls, 3);

    // Changed last, so that its signal marks the end of what the client's requests caused.
    EXPECT_TRUE(iface->set_property("Name", std::string("z")));
    EXPECT_EQ(waitForSignals(2), (std::vector<std::string>{changed("Count=7"),
                                                           changed("Name=z")}));

    auto get = clientCall(objPath, "org.freedesktop.DBus.Properties", "Get");
    get.append(ifaceName, "Count");
    auto reply = sdbusplus::test::callPumping(io, client, get);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply.is_method_error());
    // The stored value is still 7; the refused 1000 and the string left it alone.
    EXPECT_EQ(std::get<uint32_t>(reply.unpack<Value>()), 7U);
}

TEST_F(ObjectServerTest, ReadOnlyPropertyRefusesClientSet)
{
    sdbusplus::asio::object_server server(conn);
    auto iface = server.add_interface(objPath, ifaceName);
    // Registered without a setter, which makes the property read-only for clients.
    ASSERT_TRUE(iface->register_property("Count", uint32_t{4}));
    ASSERT_TRUE(iface->initialize());
    waitForSignals(2);

    auto refused = setFromClient("Count", uint32_t{5});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused.is_method_error());
    // The server itself may still change it. The next wait must return this change first, which
    // shows that the refused 5 sent no signal.
    EXPECT_TRUE(iface->set_property("Count", uint32_t{6}));
    EXPECT_EQ(waitForSignals(1),
              (std::vector<std::string>{changed("Count=6")}));
}

TEST_F(ObjectServerTest, DestructionRemovesTheInterface)
{
    sdbusplus::asio::object_server server(conn);
    auto iface = addStandardInterface(server);
    ASSERT_TRUE(iface->initialize());
    waitForSignals(4);

    // The server gives up its share of the interface; a second call finds nothing to remove.
    EXPECT_TRUE(server.remove_interface(iface));
    EXPECT_FALSE(server.remove_interface(iface));
    // The test holds the last reference, so the interface is destroyed here and the removal is
    // announced.
    iface.reset();
    EXPECT_EQ(waitForSignals(1),
              (std::vector<std::string>{std::string("InterfacesRemoved ") +
                                        objPath + " " + ifaceName}));

    auto get = clientCall(objPath, "org.freedesktop.DBus.Properties", "Get");
    get.append(ifaceName, "Count");
    auto reply = sdbusplus::test::callPumping(io, client, get);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply.is_method_error());
}

TEST_F(ObjectServerTest, ObjectManagerLivesWithTheServer)
{
    auto server = std::make_unique<sdbusplus::asio::object_server>(conn);
    auto iface = addStandardInterface(*server);
    ASSERT_TRUE(iface->initialize());
    waitForSignals(4);

    auto managed = getManagedObjects();
    ASSERT_TRUE(managed);
    ASSERT_FALSE(managed.is_method_error());
    auto objects = managed.unpack<
        std::map<object_path, std::map<std::string, PropertyMap>>>();
    // An ASSERT, because the operator[] below would insert an empty entry for a missing object and
    // hide the real cause.
    ASSERT_EQ(objects.count(object_path(objPath)), 1U);
    EXPECT_EQ(describe(objects[object_path(objPath)][ifaceName]),
              "Count=0,Flag=false,Name=a");

    server.reset();
    // Asking again at the same path now gives an error, as the manager went away with the server.
    auto gone = getManagedObjects();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone.is_method_error());

    // The interface outlives the server: still served, and its removal
    // is not announced without a manager.
    EXPECT_TRUE(iface->set_property("Count", uint32_t{2}));
    iface.reset();
    // A signal sent after the removal bounds the wait. An InterfacesRemoved would have come before
    // it and broken the comparison.
    auto marker = conn->new_signal("/marker", "xyz.test.Marker", "Done");
    marker.signal_send();
    auto got = waitForSignals(2);
    EXPECT_EQ(got,
              (std::vector<std::string>{changed("Count=2"), "Done /marker"}));
}

TEST_F(ObjectServerTest, SkippedManagerStillServesProperties)
{
    // The second argument turns the object manager off.
    sdbusplus::asio::object_server server(conn, true);
    auto iface = addStandardInterface(server);
    ASSERT_TRUE(iface->initialize());
    // No InterfacesAdded without a manager; the property signals still go.
    EXPECT_EQ(waitForSignals(3),
              (std::vector<std::string>{changed("Name=a"), changed("Count=0"),
                                        changed("Flag=false")}));
    auto managed = getManagedObjects();
    ASSERT_TRUE(managed);
    EXPECT_TRUE(managed.is_method_error());
}

TEST_F(ObjectServerTest, InitializeLetsARefusedSignalOut)
{
    sdbusplus::asio::object_server server(conn);
    auto iface = addStandardInterface(server);
    // This closes the server's connection alone; the client has its own.
    sd_bus_close(conn->get());
    EXPECT_THROW(iface->initialize(), sdbusplus::exception::SdBusError);
    // Nothing is left half set up.
    EXPECT_FALSE(iface->initialized());
    // As for an interface that was not initialized yet, set_property returns false without
    // attempting a signal.
    EXPECT_FALSE(iface->set_property("Count", uint32_t{1}));
}

TEST_F(ObjectServerTest, SetPropertyLetsARefusedSignalOut)
{
    sdbusplus::asio::object_server server(conn);
    auto iface = addStandardInterface(server);
    ASSERT_TRUE(iface->initialize());
    waitForSignals(4);
    sd_bus_close(conn->get());

    EXPECT_THROW(iface->set_property("Count", uint32_t{5}),
                 sdbusplus::exception::SdBusError);
    // signal_property sends the current value without running the setter, so it does not count
    // towards the two setter calls below.
    EXPECT_THROW(iface->signal_property("Count"),
                 sdbusplus::exception::SdBusError);
    // The value was stored before the signal failed: setting it again is
    // no change, so nothing is sent and nothing thrown.
    EXPECT_TRUE(iface->set_property("Count", uint32_t{5}));
    EXPECT_EQ(countSetterCalls, 2);
    // Destruction cannot announce the removal either, and stays quiet.
    EXPECT_TRUE(server.remove_interface(iface));
    EXPECT_NO_THROW(iface.reset());
}

// sd-bus refuses a bus made by another process (-ECHILD), so in a forked
// child adding the object manager fails: the server is made all the same.
TEST_F(ObjectServerTest, FailedObjectManagerIsNotRaised)
{
    // Forked, not re-executed: the child must hold the parent's bus.
    testing::FLAGS_gtest_death_test_style = "fast";
    // The exit code names the outcome: 2 if the bus did not refuse the child as expected, so the
    // case was not exercised, 3 if no interface came back, 0 on success. Leaving through _exit
    // skips the destructors, so the child does not tear down what it inherited from the parent.
    EXPECT_EXIT(
        {
            sd_bus_slot* probe = nullptr;
            if (sd_bus_add_object_manager(conn->get(), &probe, "/") != -ECHILD)
            {
                _exit(2);
            }
            sdbusplus::asio::object_server server(conn);
            auto iface = server.add_interface(objPath, ifaceName);
            _exit(iface != nullptr ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// sd-bus takes a negative result as failure, so the result of the append is passed on. The "u" has
// to agree with the vtable entry and with the width of the argument.
int countGetter(sd_bus* /*bus*/, const char* /*path*/,
                const char* /*interface*/, const char* /*property*/,
                sd_bus_message* reply, void* /*userdata*/,
                sd_bus_error* /*error*/)
{
    return sd_bus_message_append(reply, "u", uint32_t{3});
}

// sd-bus keeps a pointer to this table, so it must outlive the interfaces made from it; static
// storage sees to that. Without the flag for emitting changes, sd-bus would refuse to signal
// Count.
const sd_bus_vtable countVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Count", "u", countGetter, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

struct EmitCase
{
    const char* name;
    std::function<void(sdbusplus::server::interface_t&, sdbusplus::bus_t&)>
        emit;
    // Whether emit must throw once the connection is closed. With the connection open, no case may
    // throw.
    bool throwsWhenClosed;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// EmitCase. Without it, failures would print raw bytes.
void PrintTo(const EmitCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fixture is already a googletest test class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second test base.
class EmitErrors :
    public ObjectServerTest,
    public testing::WithParamInterface<EmitCase>
{};

// No object manager covers the path (sd-bus says -ESRCH for the object
// manager's signals): not an error. A closed bus is, except for the
// removal, which destructors send.
TEST_P(EmitErrors, OnlyRealFailuresThrow)
{
    const EmitCase& c = GetParam();
    // Built straight on the connection without an object_server, so no object manager is
    // registered.
    sdbusplus::server::interface_t served(*conn, objPath, ifaceName,
                                          countVtable, nullptr);
    EXPECT_NO_THROW(c.emit(served, *conn));

    sd_bus_close(conn->get());
    if (!c.throwsWhenClosed)
    {
        EXPECT_NO_THROW(c.emit(served, *conn));
        return;
    }
    // Caught by hand instead of with EXPECT_THROW, so that the error number can be checked too.
    try
    {
        c.emit(served, *conn);
        ADD_FAILURE() << "no exception on a closed bus";
    }
    catch (const sdbusplus::exception::SdBusError& e)
    {
        EXPECT_EQ(e.get_errno(), ENOTCONN) << e.what();
    }
}

// The removal signal appears twice on purpose: sent through the interface it must stay quiet on a
// closed bus, sent through the bus it must throw.
INSTANTIATE_TEST_SUITE_P(
    Table, EmitErrors,
    testing::Values(
        EmitCase{"PropertiesChanged",
                 [](sdbusplus::server::interface_t& i, sdbusplus::bus_t&) {
                     i.property_changed("Count");
                 },
                 true},
        EmitCase{"InterfacesAdded",
                 [](sdbusplus::server::interface_t& i, sdbusplus::bus_t&) {
                     i.emit_added();
                 },
                 true},
        EmitCase{"InterfacesRemoved",
                 [](sdbusplus::server::interface_t& i, sdbusplus::bus_t&) {
                     i.emit_removed();
                 },
                 false},
        EmitCase{"BusInterfacesAdded",
                 [](sdbusplus::server::interface_t&, sdbusplus::bus_t& b) {
                     b.emit_interfaces_added(objPath, {ifaceName});
                 },
                 true},
        EmitCase{"BusInterfacesRemoved",
                 [](sdbusplus::server::interface_t&, sdbusplus::bus_t& b) {
                     b.emit_interfaces_removed(objPath, {ifaceName});
                 },
                 true}),
    [](const testing::TestParamInfo<EmitCase>& info) {
        // Test name suffixes must be unique and made of letters, digits and underscores, which
        // limits what EmitCase names may contain.
        return std::string(info.param.name);
    });

} // namespace
