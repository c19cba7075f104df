/*
 * Checks on a real file system that rewriting a unit file either replaces its whole content or
 * leaves the old file as it was. A rewrite goes through a temporary file in the same directory, so
 * many tests compare the directory listing as well as the content. Failures that need a resource
 * limit or a mount are set up in a child process, and its exit code carries the result back to the
 * test. Other tests cover reading: lines longer than a read block, and the default port used when
 * a file is missing, is not a regular file or holds a port that does not convert.
 */
#include "atomic_file.hpp"
#include "file_lines.hpp"
#include "service_control.hpp"
#include "test_support.hpp"
#include "unit_file.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using test::entries;
using test::readAll;
using test::TempDir;
using test::writeFile;

// Exit code of a child that could not set up its mounts. It must differ from the other codes the
// children return, 0 to 4, so that the parent can tell a skip from a failure.
constexpr int noNamespace = 77;

// Runs `body` in a child process and returns its exit code, so that a
// limit or a mount set up there never reaches the test process.
int inChild(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    // The child leaves through _exit, which runs no exit handlers and no destructors, so the
    // objects it shares a copy of stay the parent's to clean up. A failed EXPECT in the child
    // would not reach the parent either; this is why each body returns a code.
    if (pid == 0)
    {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus the signal number, as a shell does, which keeps it
    // apart from the codes a body returns. SIGXFSZ, 25 on x86 Linux, gives 153.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A private mount namespace in which nothing mounted leaks to the machine.
bool privateMounts()
{
    // A new namespace alone is not enough: where / is a shared mount, as systemd sets it up, new
    // mounts would still spread back to the machine. Marking the tree private stops that, and the
    // && keeps that step from running in the machine's own namespace when unshare fails, for
    // example without the privilege.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const std::string socketUnit = "[Unit]\n"
                               "Description=SSH Per-Connection Server\n"
                               "\n"
                               "[Socket]\n"
                               "ListenStream=22\n"
                               "Accept=yes\n";

class FileRewrite : public ::testing::Test
{
  protected:
    TempDir dir;
    // Only a path, and made from dir, so it must be declared after it. Nothing exists there until
    // a test creates it.
    std::string unit = dir.file("dropbear.socket");
};

TEST_F(FileRewrite, ReplaceKeepsModeAndWritesExactContent)
{
    // The mode set next, 0640, is neither the 0600 that mkstemp gives nor the usual 0644, so a
    // mode that was not carried over shows.
    writeFile(unit, "old\n");
    ::chmod(unit.c_str(), 0640);
    // The content has no final line feed and must not gain one: this function writes the bytes as
    // given, unlike setPortInUnitFile, which ends the last line.
    ASSERT_TRUE(replaceFileContent(unit, "new\ncontent"));
    EXPECT_EQ(readAll(unit), "new\ncontent");
    struct stat st
    {};
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dropbear.socket"});
}

// A link in a unit file's place may lead anywhere, outside the directory
// too: it is read as the unit loader reads it, never rewritten.
TEST_F(FileRewrite, ASymlinkInTheFilesPlaceIsReadButNeverRewritten)
{
    TempDir outside;
    writeFile(outside.file("target"), socketUnit);
    std::filesystem::create_directory(dir.file("real"));
    writeFile(dir.file("real/unit"), socketUnit);
    // One target lies outside the directory and one below it, so the refusal is shown not to
    // depend on where the link leads.
    for (const auto& target : {outside.file("target"), dir.file("real/unit")})
    {
        // Removes the link of the round before and not its target; in the first round there is
        // nothing to remove, which is no error.
        std::filesystem::remove(unit);
        std::filesystem::create_symlink(target, unit);
        // 22 comes from the link's target; the default 2222 would mean that the link was not
        // followed.
        EXPECT_EQ(getPortFromUnitFile(unit, "ListenStream", 2222), 22);
        EXPECT_FALSE(replaceFileContent(unit, "new\n")) << target;
        EXPECT_FALSE(setPortInUnitFile(unit, "ListenStream", 830)) << target;
        EXPECT_TRUE(std::filesystem::is_symlink(unit));
        EXPECT_EQ(std::filesystem::read_symlink(unit), target);
        EXPECT_EQ(readAll(target), socketUnit);
    }
    // A temporary file made beside a link's target, rather than beside the link, would show in
    // these two listings.
    EXPECT_EQ(entries(outside.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"unit"});
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{"dropbear.socket", "real"}));
}

// The directory may be reached through a link (/lib on a merged-/usr
// image): the file in it is rewritten, and its temporary made beside it.
TEST_F(FileRewrite, ADirectoryReachedThroughALinkIsRewritten)
{
    std::filesystem::create_directory(dir.file("usr-lib"));
    // The link's target is relative, so it is resolved from the directory that holds the link.
    std::filesystem::create_directory_symlink("usr-lib", dir.file("lib"));
    writeFile(dir.file("usr-lib/dropbear.socket"), socketUnit);
    std::string viaLink = dir.file("lib/dropbear.socket");
    ASSERT_TRUE(setPortInUnitFile(viaLink, "ListenStream", 830));
    EXPECT_EQ(getPortFromUnitFile(viaLink, "ListenStream", 22), 830);
    // Only the last part of the path is looked at here, so a link in the directory part does not
    // count.
    EXPECT_FALSE(std::filesystem::is_symlink(viaLink));
    EXPECT_EQ(entries(dir.file("usr-lib")),
              std::vector<std::string>{"dropbear.socket"});
}

TEST_F(FileRewrite, ReplaceNeverCreatesAFile)
{
    EXPECT_FALSE(replaceFileContent(unit, "new\n"));
    EXPECT_TRUE(entries(dir.path()).empty());
    // A directory in the file's place is refused as well, and no temporary file stays beside it.
    std::filesystem::create_directory(unit);
    EXPECT_FALSE(replaceFileContent(unit, "new\n"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dropbear.socket"});
}

TEST_F(FileRewrite, SetPortRewritesAndAddsTheFinalLineFeed)
{
    writeFile(unit, "[Socket]\nListenStream=0.0.0.0:22\nListenStream=22\r\n"
                    " ListenStream=1\nAccept=yes");
    ::chmod(unit.c_str(), 0644);
    EXPECT_TRUE(setPortInUnitFile(unit, "ListenStream", 830));
    EXPECT_EQ(readAll(unit),
              "[Socket]\nListenStream=0.0.0.0:830\nListenStream=830\n"
              " ListenStream=1\nAccept=yes\n");
    EXPECT_EQ(getPortFromUnitFile(unit, "ListenStream", 22), 830);
    struct stat st
    {};
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
}

// No final line feed, which any rewrite would add: a write shows.
TEST_F(FileRewrite, NoLineForThePortLeavesTheFileByteForByte)
{
    struct Case
    {
        std::string content;
        // Selects the writer: setSnmpdPort, which looks for the OPTIONS line, or setPortInUnitFile
        // with ListenStream.
        bool snmpd;
    };
    // The near misses matter most: a port line after a blank, one commented out, and in the last
    // case a ListenStream line given to the snmpd writer.
    const Case cases[] = {
        {"[Socket]\nAccept=yes", false},
        {"", false},
        {" ListenStream=22\r\n#ListenStream=22", false},
        {"[Service]\nExecStart=/usr/sbin/snmpd -f", true},
        {"[Service]\n Environment=OPTIONS=\"-Ls0-6d 161\"", true},
        {"ListenStream=22", true},
    };
    for (const auto& c : cases)
    {
        writeFile(unit, c.content);
        struct stat before
        {};
        ASSERT_EQ(::stat(unit.c_str(), &before), 0);
        EXPECT_FALSE(c.snmpd ? setSnmpdPort(unit, 162)
                             : setPortInUnitFile(unit, "ListenStream", 830))
            << c.content;
        struct stat after
        {};
        ASSERT_EQ(::stat(unit.c_str(), &after), 0);
        // Equal content would not reveal a rewrite with the same bytes; a new file renamed into
        // place would have another inode number.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.content;
        EXPECT_EQ(readAll(unit), c.content);
        EXPECT_EQ(entries(dir.path()),
                  std::vector<std::string>{"dropbear.socket"});
    }
}

// A file read in blocks gives the lines the whole content gives: lines
// longer than a block, a line feed at a block's edge, no final line feed.
TEST(FileLines, GivesTheLinesOfTheWholeContent)
{
    test::TempDir dir;
    const std::string file = dir.file("unit");
    const std::string longLine(40000, 'x');
    // The lengths are chosen around 16384 bytes. 16383 letters and a line feed fill exactly one
    // such stretch; the 16384 letters after them fill the next, so their line feed opens the
    // third. With 16384 letters before a carriage return, both end characters fall into the next
    // stretch. Lines of 40000 and 80000 span several.
    const std::vector<std::string> contents = {
        "",
        "\n",
        "[Socket]\nListenStream=22",
        longLine + "\nListenStream=22\n" + longLine,
        std::string(16383, 'a') + "\n" + std::string(16384, 'b') + "\n\n",
        std::string(16384, 'c') + "\r\n" + longLine + longLine + "\n",
    };
    for (const auto& content : contents)
    {
        writeFile(file, content);
        std::vector<std::string> expected;
        // The whole content split in memory is the reference. Each view is copied into a string,
        // since it need not stay valid after the callback returns.
        unit_file::forEachLine(content, [&](std::string_view line) {
            expected.emplace_back(line);
        });
        std::vector<std::string> read;
        EXPECT_TRUE(forEachFileLine(
            file, [&](std::string_view line) { read.emplace_back(line); }));
        // Prints the size and not the content, which runs to more than 96000 bytes in the last
        // case.
        EXPECT_EQ(read, expected) << content.size();
    }
    // A missing file and a directory give false, whereas the empty file above gives true: failure
    // and no lines are told apart.
    EXPECT_FALSE(forEachFileLine(dir.file("missing"), [](std::string_view) {}));
    EXPECT_FALSE(forEachFileLine(dir.path(), [](std::string_view) {}));
    // The port line after a long comment block reads.
    writeFile(file, "#" + longLine + "\n[Socket]\nListenStream=2222\n");
    EXPECT_EQ(getPortFromUnitFile(file, "ListenStream", 22), 2222);
}

TEST_F(FileRewrite, MissingFileReadsDefaultAndWritesNothing)
{
    // The caller passes the default for a socket unit, while getSnmpdPort has its own.
    EXPECT_EQ(getPortFromUnitFile(unit, "ListenStream", 22), 22);
    EXPECT_FALSE(setPortInUnitFile(unit, "ListenStream", 830));
    EXPECT_EQ(getSnmpdPort(dir.file("snmpd.service")), defaultSnmpdPort);
    EXPECT_FALSE(setSnmpdPort(dir.file("snmpd.service"), 162));
    EXPECT_TRUE(entries(dir.path()).empty());
}

// The report names the file, the text and the port used instead; a file
// that reads well reports nothing.
TEST_F(FileRewrite, UnconvertiblePortFallsBackWithAReport)
{
    auto& reports = test::unconvertedPorts();
    reports.clear();
    // 70000 does not fit into the 16 bits of a port. The report carries just that text, without
    // the [::] before it; likewise only 70001 is taken from udp:[::1]:70001.
    writeFile(unit, "ListenStream=[::]:70000\n");
    EXPECT_EQ(getPortFromUnitFile(unit, "ListenStream", 2222), 2222);
    std::string service = dir.file("snmpd.service");
    writeFile(service, "Environment=OPTIONS=\"-Ls0-6d udp:[::1]:70001\"\n");
    EXPECT_EQ(getSnmpdPort(service), defaultSnmpdPort);
    EXPECT_EQ(reports, (std::vector<UnconvertedPort>{
                           {unit, "70000", 2222},
                           {service, "70001", defaultSnmpdPort}}));
    reports.clear();
    // The same address with a port that converts: 22 is returned instead of the default 2222, and
    // nothing is reported.
    writeFile(unit, "ListenStream=[::]:22\n");
    EXPECT_EQ(getPortFromUnitFile(unit, "ListenStream", 2222), 22);
    EXPECT_TRUE(reports.empty());
}

TEST_F(FileRewrite, SnmpdPortRoundTrips)
{
    std::string service = dir.file("snmpd.service");
    const std::string before = "[Service]\n"
                               "Environment=OPTIONS=\"-Ls0-6d\"\n"
                               "ExecStart=/usr/sbin/snmpd $OPTIONS -f\n";
    writeFile(service, before);
    EXPECT_EQ(getSnmpdPort(service), 161);
    // The options hold no port, so 161 was read as the default; the new port goes inside the
    // closing quote, after the options already there.
    EXPECT_TRUE(setSnmpdPort(service, 162));
    EXPECT_EQ(readAll(service), "[Service]\n"
                                "Environment=OPTIONS=\"-Ls0-6d 162\"\n"
                                "ExecStart=/usr/sbin/snmpd $OPTIONS -f\n");
    EXPECT_EQ(getSnmpdPort(service), 162);
}

TEST_F(FileRewrite, PathThroughARegularFileWritesNothing)
{
    writeFile(dir.file("notadir"), "x");
    // The path leads through a regular file as if it were a directory, so opening it fails with
    // ENOTDIR rather than as a missing file.
    std::string inside = dir.file("notadir/dropbear.socket");
    EXPECT_FALSE(setPortInUnitFile(inside, "ListenStream", 830));
    EXPECT_FALSE(replaceFileContent(inside, "new\n"));
    EXPECT_EQ(readAll(dir.file("notadir")), "x");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"notadir"});
}

// Neither kind is read (a FIFO would block the daemon until a writer
// came) nor rewritten: the port reads as the default.
TEST_F(FileRewrite, NotARegularFileReadsDefaultAndIsNotRewritten)
{
    ASSERT_EQ(::mkfifo(unit.c_str(), 0644), 0);
    std::string service = dir.file("snmpd.service");
    std::filesystem::create_directory(service);
    EXPECT_FALSE(readFile(unit).has_value());
    EXPECT_EQ(getPortFromUnitFile(unit, "ListenStream", 22), 22);
    EXPECT_FALSE(setPortInUnitFile(unit, "ListenStream", 830));
    EXPECT_EQ(getSnmpdPort(service), defaultSnmpdPort);
    EXPECT_FALSE(setSnmpdPort(service, 162));
    EXPECT_TRUE(std::filesystem::is_fifo(unit));
    // The listing below covers only the outer directory, so the inside of the one in the service
    // file's place is checked here.
    EXPECT_TRUE(std::filesystem::is_empty(service));
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{"dropbear.socket", "snmpd.service"}));
}

TEST(TemporaryName, ExactlyTheRewritesOwnPattern)
{
    struct Case
    {
        const char* name;
        bool temporary;
    };
    // The accepted form is a dot, the file's name, .tarvex- and exactly six letters or digits. The
    // name with two leading dots has the same total length as a good one, 30 characters, so a
    // check of length and ending would not be enough.
    const Case cases[] = {
        {".dropbear.socket.tarvex-AbC123", true},
        {".dropbear.socket.tarvex-zzzzzz", true},
        {".dropbear.socket.tarvex-000000", true},
        {".dropbear.socket.tarvex-AbC12", false},
        {".dropbear.socket.tarvex-AbC1234", false},
        {".dropbear.socket.tarvex-AbC12_", false},
        {".dropbear.socket.tarvex-AbC12.", false},
        {".dropbear.socket.tarvex.AbC123", false},
        {".dropbear.socket-tarvex-AbC123", false},
        {"dropbear.socket.tarvex-AbC123", false},
        {"..dropbear.socket.tarvex-AbC12", false},
        {".snmpd.service.tarvex-AbC123", false},
        {".dropbear.socketXtarvex-AbC123", false},
        // What a person or another tool names a copy, and what mkstemp
        // alone makes: alike, not the provider's.
        {".dropbear.socket.backup", false},
        {".dropbear.socket.orig12", false},
        {".dropbear.socket.AbC123", false},
        {"dropbear.socket", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(isTemporaryName(c.name, "dropbear.socket"), c.temporary)
            << c.name;
    }
}

// What a rewrite cut short by a crash leaves: its temporary, beside
// names that only look alike and are not the provider's to remove.
TEST_F(FileRewrite, RewriteRemovesStaleTemporariesOfThatFileOnly)
{
    writeFile(unit, socketUnit);
    const std::vector<std::string> stale{".dropbear.socket.tarvex-AbC123",
                                         ".dropbear.socket.tarvex-x9Y8z7"};
    for (const auto& name : stale)
    {
        writeFile(dir.file(name), "ListenStream=");
    }
    // These two names fit the pattern in full, but one is a directory and the other a link. The
    // name alone must therefore not decide: only regular files are removed.
    const std::string lookAlikeDir = ".dropbear.socket.tarvex-Dir123";
    const std::string lookAlikeLink = ".dropbear.socket.tarvex-Lnk123";
    const std::vector<std::string> kept{".dropbear.socket.backup",
                                        ".dropbear.socket.orig12",
                                        ".dropbear.socket.AbC123",
                                        ".dropbear.socket.tarvex-AbC12",
                                        ".dropbear.socket.tarvex-AbC1234",
                                        ".dropbear.socket.tarvex-AbC12~",
                                        ".snmpd.service.tarvex-AbC123",
                                        "dropbear.socket.tarvex-AbC123",
                                        lookAlikeDir,
                                        lookAlikeLink,
                                        "target"};
    for (const auto& name : kept)
    {
        if (name == lookAlikeDir)
        {
            std::filesystem::create_directory(dir.file(name));
            writeFile(dir.file(name + "/inside"), "x");
        }
        else if (name == lookAlikeLink)
        {
            std::filesystem::create_symlink("target", dir.file(name));
        }
        else
        {
            // Each file holds its own name, so the check after the rewrite notices content that
            // was changed or swapped.
            writeFile(dir.file(name), name);
        }
    }
    ASSERT_TRUE(setPortInUnitFile(unit, "ListenStream", 830));
    auto expected = kept;
    expected.push_back("dropbear.socket");
    // The expected names are sorted to match the order in which entries() lists them.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
    for (const auto& name : kept)
    {
        if (name != lookAlikeDir && name != lookAlikeLink)
        {
            EXPECT_EQ(readAll(dir.file(name)), name);
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(lookAlikeLink)));
    EXPECT_EQ(entries(dir.file(lookAlikeDir)),
              std::vector<std::string>{"inside"});
    EXPECT_EQ(getPortFromUnitFile(unit, "ListenStream", 22), 830);
}

// A rewrite killed part way (here by SIGXFSZ, whose default action ends
// the process mid-write) leaves its temporary; the next rewrite of the
// file removes it.
TEST_F(FileRewrite, NextRewriteRemovesTheTemporaryOfAKilledOne)
{
    writeFile(unit, socketUnit);
    std::string big(8192, 'x');
    int rc = inChild([&] {
        // The default action of SIGXFSZ also dumps core; a limit of zero keeps a core file from
        // being written.
        rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        // Half of the 8192 bytes fit. Writing on past 4096 raises the signal, so the process dies
        // with its temporary file begun and the unit file not yet replaced.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        replaceFileContent(unit, big);
        // Reached only if the signal did not come; the code 0 then fails the assertion below.
        return 0;
    });
    ASSERT_EQ(rc, 128 + SIGXFSZ);
    auto left = entries(dir.path());
    ASSERT_EQ(left.size(), 2U);
    // The temporary comes first in the sorted list because a dot sorts before the letter d.
    EXPECT_TRUE(isTemporaryName(left.front(), "dropbear.socket"))
        << left.front();
    EXPECT_EQ(readAll(unit), socketUnit);

    ASSERT_TRUE(setPortInUnitFile(unit, "ListenStream", 830));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dropbear.socket"});
}

// A file-size limit makes the write stop part way, as a full disk does.
TEST_F(FileRewrite, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    writeFile(unit, socketUnit);
    std::string big(8192, 'x');
    int rc = inChild([&] {
        // With the signal ignored, the write past the limit fails with EFBIG instead of ending the
        // process, so the error handling of the rewrite runs. Both settings end with the child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return replaceFileContent(unit, big) ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readAll(unit), socketUnit);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dropbear.socket"});
}

// Root writes through file modes, so a read-only bind mount of the
// directory, in a mount namespace of the child's own, stands for a
// directory the daemon cannot write.
TEST_F(FileRewrite, ReadOnlyDirectoryLeavesTheOldFile)
{
    writeFile(unit, socketUnit);
    int rc = inChild([&] {
        // Two mounts are needed: Linux ignores the read-only flag when a bind mount is first made,
        // so the directory is bound onto itself and then remounted read-only. The file system
        // beneath stays writable for the parent.
        if (!privateMounts() ||
            ::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND,
                    nullptr) != 0 ||
            ::mount(nullptr, dir.path().c_str(), nullptr,
                    MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        {
            return noNamespace;
        }
        if (setPortInUnitFile(unit, "ListenStream", 830))
        {
            return 1;
        }
        return replaceFileContent(unit, "new\n") ? 1 : 0;
    });
    if (rc == noNamespace)
    {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readAll(unit), socketUnit);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dropbear.socket"});
}

// A tiny tmpfs that is full: the temporary file gets no block. The tmpfs
// lives only in the child's namespace, so the child checks the outcome.
TEST_F(FileRewrite, FullDiskLeavesTheOldFile)
{
    enum Outcome
    {
        kept = 0,
        reportedSuccess = 1,
        contentChanged = 2,
        temporaryLeft = 3,
        notFull = 4,
    };
    int rc = inChild([&] {
        // 64k is 16 blocks of 4096 bytes. The tmpfs covers the directory in the child only, so the
        // parent would see none of the files written from here on.
        if (!privateMounts() || ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0,
                                        "size=64k,mode=0755") != 0)
        {
            return static_cast<int>(noNamespace);
        }
        writeFile(unit, socketUnit);
        std::string filler = dir.file("filler");
        std::string block(4096, 'f');
        try
        {
            // 64 blocks would take 256 KiB, four times the size of the tmpfs, so writeFile is
            // expected to throw well before the end. That exception is the sign that the disk is
            // full; a loop that completes returns notFull, because the checks after it would then
            // prove nothing.
            for (int i = 0; i < 64; ++i)
            {
                writeFile(filler + std::to_string(i), block);
            }
            return static_cast<int>(notFull);
        }
        catch (const std::exception&)
        {}
        if (replaceFileContent(unit, socketUnit + "more\n"))
        {
            return static_cast<int>(reportedSuccess);
        }
        if (setPortInUnitFile(unit, "ListenStream", 830))
        {
            return static_cast<int>(reportedSuccess);
        }
        if (readAll(unit) != socketUnit)
        {
            return static_cast<int>(contentChanged);
        }
        // The unit file and the fillers are the test's own; another name would be a temporary file
        // left by one of the two failed rewrites.
        for (const auto& name : entries(dir.path()))
        {
            if (name != "dropbear.socket" && !name.starts_with("filler"))
            {
                return static_cast<int>(temporaryLeft);
            }
        }
        return static_cast<int>(kept);
    });
    if (rc == noNamespace)
    {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(rc, kept);
}

} // namespace
} // namespace tarvex::ipmi
