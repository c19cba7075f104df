// A provider loaded after libtarvex that points every later connection to
// the system bus at an address where no bus listens. The daemon's own
// connection, opened before any provider loads, stays; a connection the
// MCU commands open per request then cannot be made.
#include <cstdio>
#include <cstdlib>

namespace
{

__attribute__((constructor)) void loseSystemBus()
{
    const int r = setenv("DBUS_SYSTEM_BUS_ADDRESS",
                         "unix:path=/nonexistent/tarvex-test/bus", 1);
    std::printf("lost system bus: %s\n", r == 0 ? "done" : "failed");
    // The daemon's stdout is a file, so nothing would show before exit.
    std::fflush(stdout);
}

} // namespace
