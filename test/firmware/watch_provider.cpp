// A test-only provider, loaded after libtarvex, that arms the image watch
// through the library's exported entry point with a limit of the test's
// choosing, so a test can see a watch end by itself within seconds.
//
// Command (NetFn 0x32, an OEM group no real provider uses):
//   0x01 arm watch: one byte, the limit in seconds; answers 0x00, no data.

#include "firmware_update.hpp"

#include <ipmid/api.hpp>

#include <cstdint>

namespace
{

constexpr ipmi::NetFn netFnWatchTest = 0x32;
constexpr ipmi::Cmd cmdArmWatch = 0x01;

ipmi::RspType<> armWatch(uint8_t seconds)
{
    tarvex::ipmi::monitorForSoftwareAvailable(seconds);
    return ipmi::responseSuccess();
}

} // namespace

extern "C" __attribute__((constructor)) void registerWatchTest()
{
    ipmi::registerHandler(ipmi::prioOemBase, netFnWatchTest, cmdArmWatch,
                          ipmi::Privilege::User, armWatch);
}
