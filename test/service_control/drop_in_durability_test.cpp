#include "port_drop_in.hpp"
#include "test_support.hpp"

#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The test is linked with --wrap=fsync: every fsync the drop-in code makes
// is recorded by the path of the descriptor, then made.
extern "C" int __real_fsync(int fd);

namespace
{
std::vector<std::string> synced;
} // namespace

extern "C" int __wrap_fsync(int fd)
{
    char target[PATH_MAX] = {};
    const auto link = "/proc/self/fd/" + std::to_string(fd);
    const auto length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    synced.emplace_back(length > 0 ? std::string(target, length) : "?");
    return __real_fsync(fd);
}

namespace tarvex::ipmi
{
namespace
{

using test::readAll;
using test::TempDir;

bool wasSynced(const std::string& path)
{
    for (const auto& entry : synced)
    {
        if (entry == path)
        {
            return true;
        }
    }
    return false;
}

// What a power cut right after the answer may keep: the file, the drop-in
// directory's entry for it, and the administrator's directory's entry for
// a drop-in directory made by the request.
TEST(DropInDurability, ANewDirectoryIsSyncedIntoItsParent)
{
    TempDir etc;
    const auto dir = etc.path() + "/dropbear.socket.d";
    const auto dropIn = dir + "/tarvex-port.conf";
    synced.clear();
    ASSERT_TRUE(drop_in::write(dropIn, "[Socket]\nListenStream=\n"
                                       "ListenStream=830\n"));
    EXPECT_TRUE(wasSynced(etc.path())) << "the parent of the new directory";
    EXPECT_TRUE(wasSynced(dir));
    EXPECT_EQ(readAll(dropIn), "[Socket]\nListenStream=\nListenStream=830\n");
}

TEST(DropInDurability, AnExistingDirectoryNeedsNoSyncOfItsParent)
{
    TempDir etc;
    const auto dir = etc.path() + "/dropbear.socket.d";
    const auto dropIn = dir + "/tarvex-port.conf";
    ASSERT_TRUE(drop_in::write(dropIn, "[Socket]\nListenStream=22\n"));
    synced.clear();
    ASSERT_TRUE(drop_in::write(dropIn, "[Socket]\nListenStream=830\n"));
    EXPECT_TRUE(wasSynced(dir));
    EXPECT_FALSE(wasSynced(etc.path()));
}

} // namespace
} // namespace tarvex::ipmi
