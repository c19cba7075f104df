/*
 * Registers handlers that answer a known tag, sends them requests built in memory, and compares
 * the completion code and payload that come back. The tag shows which of several registrations
 * won, and the call counter shows whether a handler ran at all. Most tests build their own
 * HandlerTable, so their registrations stay apart; the last one goes through ipmi::registerHandler
 * and the executeRequest overload that takes no table, so its entry is not tied to a local object.
 */
#include "handler_table.hpp"

#include <ipmid/handler.hpp>
#include <ipmid/oemrouter.hpp>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using ipmi::Privilege;
using ipmi::impl::HandlerTable;

// A handler that answers its own tag and counts its calls.
struct Tagged
{
    // Held through a shared_ptr so the handler and the test see the same count; a copy of a Tagged
    // shares it too.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<ipmi::HandlerBase> handler;

    explicit Tagged(uint8_t tag)
    {
        // The lambda captures a copy of the pointer rather than this, so the handler stays valid
        // even if it outlives the Tagged.
        handler =
            ipmi::makeHandler([calls = calls, tag]() -> ipmi::RspType<uint8_t> {
                ++*calls;
                return ipmi::responseSuccess(tag);
            });
    }
};

// Admin is the default so that entries registered for User pass the privilege check, leaving only
// the tests that name a privilege to depend on it. The data stays empty, which suits handlers
// without parameters.
ipmi::Request request(ipmi::NetFn netFn, ipmi::Cmd cmd,
                      Privilege priv = Privilege::Admin)
{
    ipmi::Request r;
    r.netFn = netFn;
    r.cmd = cmd;
    r.privilege = priv;
    return r;
}

struct PrioCase
{
    int first;
    int second;
    // Serves twice: as the expected return of the second add and as the choice of which tag must
    // answer.
    bool secondAccepted;
};

class TablePriority : public testing::TestWithParam<PrioCase>
{};

TEST_P(TablePriority, EqualOrHigherReplaces)
{
    const auto& c = GetParam();
    HandlerTable table;
    Tagged one(1);
    Tagged two(2);
    EXPECT_TRUE(table.add(c.first, 0x06, 0x65, Privilege::User, one.handler));
    EXPECT_EQ(table.add(c.second, 0x06, 0x65, Privilege::User, two.handler),
              c.secondAccepted);

    auto response = table.dispatch(request(0x06, 0x65));
    ASSERT_TRUE(response);
    // The return value alone would not show that a refused add left the table untouched, so the
    // answer is checked too: 20 then 10 must still give tag 1. The uint8_t type lets the value sit
    // in the braces below without narrowing.
    uint8_t winner = c.secondAccepted ? 2 : 1;
    EXPECT_EQ(*response, (ipmi::Response{0x00, {winner}}));
}

// A tie goes to the later registration. The 0 and -1 row pins signed comparison: read as unsigned,
// -1 would be the larger value and would win.
INSTANTIATE_TEST_SUITE_P(Table, TablePriority,
                         testing::Values(PrioCase{10, 10, true},
                                         PrioCase{10, 20, true},
                                         PrioCase{20, 10, false},
                                         PrioCase{0, -1, false}));

TEST(HandlerTable, RejectedRegistrationKeepsFirstPrivilege)
{
    HandlerTable table;
    Tagged one(1);
    Tagged two(2);
    table.add(20, 0x06, 0x01, Privilege::User, one.handler);
    table.add(10, 0x06, 0x01, Privilege::Admin, two.handler);
    // Asking as User is what makes this telling: had the refused add raised the stored privilege
    // to Admin, the answer would be ccInsufficientPrivilege instead of tag 1.
    EXPECT_EQ(*table.dispatch(request(0x06, 0x01, Privilege::User)),
              (ipmi::Response{0x00, {1}}));
}

TEST(HandlerTable, RefusesEmptyHandler)
{
    HandlerTable table;
    EXPECT_FALSE(table.add(10, 0x06, 0x01, Privilege::User, nullptr));
    // The refused handler must leave no entry behind, so the lookup comes back empty.
    EXPECT_FALSE(table.dispatch(request(0x06, 0x01)));
}

TEST(HandlerTable, KeysOnNetFnAndCommand)
{
    HandlerTable table;
    Tagged one(1);
    table.add(10, 0x06, 0x65, Privilege::User, one.handler);
    // Each probe changes one half of the key. 0x07 differs from 0x06 only in the lowest bit, so a
    // table that ignored that bit would fail here.
    EXPECT_FALSE(table.dispatch(request(0x06, 0x66)));
    EXPECT_FALSE(table.dispatch(request(0x07, 0x65)));
    EXPECT_FALSE(table.dispatch(request(0x0A, 0x65)));
    EXPECT_EQ(*one.calls, 0);
}

struct PrivCase
{
    Privilege registered;
    Privilege requested;
    bool allowed;
};

class TablePrivilege : public testing::TestWithParam<PrivCase>
{};

TEST_P(TablePrivilege, BelowRegisteredIs0xD4WithoutCall)
{
    const auto& c = GetParam();
    HandlerTable table;
    Tagged one(9);
    table.add(10, 0x06, 0x78, c.registered, one.handler);
    auto response = table.dispatch(request(0x06, 0x78, c.requested));
    // A refused command still yields a response, unlike an unknown key, which yields none.
    ASSERT_TRUE(response);
    if (c.allowed)
    {
        EXPECT_EQ(*response, (ipmi::Response{0x00, {9}}));
        EXPECT_EQ(*one.calls, 1);
    }
    else
    {
        EXPECT_EQ(*response,
                  (ipmi::Response{ipmi::ccInsufficientPrivilege, {}}));
        // A count of zero proves the privilege check comes before the handler runs, not after.
        EXPECT_EQ(*one.calls, 0);
    }
}

// Equal and higher privileges pass, lower ones fail; the last row places Oem above Admin.
INSTANTIATE_TEST_SUITE_P(
    Table, TablePrivilege,
    testing::Values(PrivCase{Privilege::User, Privilege::User, true},
                    PrivCase{Privilege::User, Privilege::Admin, true},
                    PrivCase{Privilege::User, Privilege::Callback, false},
                    PrivCase{Privilege::User, Privilege::None, false},
                    PrivCase{Privilege::Admin, Privilege::Operator, false},
                    PrivCase{Privilege::Admin, Privilege::Oem, true}));

TEST(ExecuteRequest, UnregisteredIsInvalidCommand)
{
    HandlerTable table;
    oem::Router router;
    // Neither the table nor the router knows the command, and the caller still gets a completion
    // code rather than an empty result.
    EXPECT_EQ(ipmi::impl::executeRequest(table, router, request(0x06, 0x99)),
              (ipmi::Response{ipmi::ccInvalidCommand, {}}));
}

TEST(ExecuteRequest, OemNetFnGoesToRouterUnlessTableHasIt)
{
    HandlerTable table;
    oem::Router router;
    router.registerHandler(0x0102, 0x05,
                           [](ipmi_cmd_t, const unsigned char*, unsigned char*,
                              unsigned int* len) -> ipmi_ret_t {
                               *len = 0;
                               return 0x00;
                           });
    ipmi::Request oem = request(ipmi::netFnOem, 0x05);
    // The OEM number travels in three bytes, lowest first: 0x02, 0x01, 0x00 is 0x000102, the
    // number registered above.
    oem.data = {0x02, 0x01, 0x00};
    // The handler sets its length to 0, so the three bytes expected here are the OEM number put
    // back in front of an empty payload.
    EXPECT_EQ(ipmi::impl::executeRequest(table, router, oem),
              (ipmi::Response{0x00, {0x02, 0x01, 0x00}}));

    Tagged one(1);
    // The request for this command carries no OEM number, so tag 1 can only come from the table
    // entry.
    table.add(10, ipmi::netFnOem, 0x06, Privilege::User, one.handler);
    EXPECT_EQ(
        ipmi::impl::executeRequest(table, router, request(ipmi::netFnOem, 6)),
        (ipmi::Response{0x00, {1}}));
}

TEST(ExecuteRequest, GlobalRegistrationReachesGlobalTable)
{
    EXPECT_TRUE(
        ipmi::registerHandler(ipmi::prioOemBase, 0x30, 0x42, Privilege::User,
                              []() -> ipmi::RspType<uint8_t> {
                                  return ipmi::responseSuccess(uint8_t{0x5A});
                              }));
    EXPECT_EQ(ipmi::impl::executeRequest(request(0x30, 0x42)),
              (ipmi::Response{0x00, {0x5A}}));
}

} // namespace
