#include "atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace tarvex::ipmi
{

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept :
    fd(std::exchange(other.fd, -1))
{}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other)
    {
        close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    close();
}

bool FileDescriptor::close() noexcept
{
    if (fd < 0)
    {
        return true;
    }
    // Linux releases the descriptor even when close fails, so it is never
    // retried.
    bool closed = ::close(std::exchange(fd, -1)) == 0;
    return closed;
}

namespace
{

// Removes the temporary file on every path that does not hand it over to
// the rename.
class TemporaryFile
{
  public:
    explicit TemporaryFile(std::string path) : path(std::move(path))
    {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        if (!path.empty())
        {
            ::unlink(path.c_str());
        }
    }

    const std::string& name() const noexcept
    {
        return path;
    }
    void release() noexcept
    {
        path.clear();
    }

  private:
    std::string path;
};

bool writeAll(int fd, std::string_view content)
{
    while (!content.empty())
    {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::optional<std::string> resolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
    {
        return std::nullopt;
    }
    return std::string(resolved);
}

// The directory a path names its file in, as given ("." for a bare name).
std::string directoryOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

struct DirectoryCloser
{
    void operator()(DIR* dir) const noexcept
    {
        ::closedir(dir);
    }
};

// Between the file's name and mkostemp's six characters of a temporary.
constexpr std::string_view temporaryMarker = ".tarvex-";

// mkostemp's six characters come from this set.
bool isTemporaryChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
}

// Best effort: a temporary that cannot be removed is no reason to refuse
// the rewrite, and the next one tries again.
void removeStaleTemporaries(const std::string& dir, const std::string& base)
{
    std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(dir.c_str()));
    if (!listing)
    {
        return;
    }
    int dirFd = ::dirfd(listing.get());
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing.get()))
    {
        if (!isTemporaryName(entry->d_name, base))
        {
            continue;
        }
        struct stat st
        {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
        {
            stale.emplace_back(entry->d_name);
        }
    }
    for (const auto& name : stale)
    {
        ::unlinkat(dirFd, name.c_str(), 0);
    }
}

void syncDirectory(const std::string& dir)
{
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
    {
        ::fsync(fd.get());
    }
}

} // namespace

bool isTemporaryName(std::string_view name, std::string_view base)
{
    constexpr size_t suffix = 6;
    if (name.size() != 1 + base.size() + temporaryMarker.size() + suffix ||
        !name.starts_with('.'))
    {
        return false;
    }
    name.remove_prefix(1);
    if (!name.starts_with(base))
    {
        return false;
    }
    name.remove_prefix(base.size());
    if (!name.starts_with(temporaryMarker))
    {
        return false;
    }
    name.remove_prefix(temporaryMarker.size());
    return std::ranges::all_of(name, isTemporaryChar);
}

std::optional<std::string> readFile(const std::string& path)
{
    // O_NONBLOCK only so that opening a FIFO does not wait for a writer;
    // it changes nothing for the regular files that are read.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st
    {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    while (true)
    {
        ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
        if (got < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0)
        {
            return content;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

bool replaceFileContent(const std::string& path, std::string_view content)
{
    // The directory may be reached through links (/lib is one on a
    // merged-/usr image); the file itself must not be one.
    auto dir = resolvedPath(directoryOf(path));
    if (!dir)
    {
        return false;
    }
    const std::string base = path.substr(path.rfind('/') + 1);
    const std::string target =
        (*dir == "/" ? std::string() : *dir) + "/" + base;
    struct stat old
    {};
    if (::lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    {
        return false;
    }
    removeStaleTemporaries(*dir, base);

    // A leading dot keeps a half-written temporary out of the unit
    // loader's view if the power is cut before the rename.
    std::string pattern = target.substr(0, target.size() - base.size()) + "." +
                          base + std::string(temporaryMarker) + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
    {
        return false;
    }
    TemporaryFile temporary(name.data());

    // The owner first: changing it may clear set-id bits that the mode
    // then puts back.
    struct stat made
    {};
    if (::fstat(fd.get(), &made) != 0)
    {
        return false;
    }
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
    {
        return false;
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
    {
        return false;
    }
    if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0 || !fd.close())
    {
        return false;
    }
    if (::rename(temporary.name().c_str(), target.c_str()) != 0)
    {
        return false;
    }
    temporary.release();
    // The new content is in place once renamed, so a failed directory
    // flush is not reported: it can no longer be undone, and it only means
    // the rename may not yet survive a power cut.
    syncDirectory(*dir);
    return true;
}

} // namespace tarvex::ipmi
