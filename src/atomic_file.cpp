#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

void syncDirectory(const std::string& dir)
{
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
    {
        ::fsync(fd.get());
    }
}

} // namespace

std::optional<std::string> readFile(const std::string& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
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
    auto target = resolvedPath(path);
    if (!target)
    {
        return false;
    }
    struct stat old
    {};
    if (::stat(target->c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    {
        return false;
    }

    auto slash = target->rfind('/');
    std::string dir = slash == 0 ? "/" : target->substr(0, slash);
    std::string base = target->substr(slash + 1);

    // A leading dot keeps a half-written temporary out of the unit
    // loader's view if the power is cut before the rename.
    std::string pattern = dir + "/." + base + ".XXXXXX";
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
    if (::rename(temporary.name().c_str(), target->c_str()) != 0)
    {
        return false;
    }
    temporary.release();
    // The new content is in place once renamed, so a failed directory
    // flush is not reported: it can no longer be undone, and it only means
    // the rename may not yet survive a power cut.
    syncDirectory(dir);
    return true;
}

} // namespace tarvex::ipmi
