#include "file_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex::ipmi
{

namespace
{

// A few pages: a read of a unit file of any size touches no more memory
// than this (a 64 KiB block cost the daemon 16 more page faults a request
// once files grew past it, as the heap gave the block back each time).
constexpr size_t blockSize = 16 * 1024;

} // namespace

FileLines::FileLines(const std::string& path)
{
    // O_NONBLOCK only so that opening a FIFO does not wait for a writer;
    // it changes nothing for the regular files that are read.
    FileDescriptor opened(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st
    {};
    if (!opened || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        return;
    }
    fd = std::move(opened);
    block = std::make_unique_for_overwrite<char[]>(blockSize);
}

bool FileLines::fill()
{
    if (atEnd || readFailed)
    {
        return false;
    }
    while (true)
    {
        const ssize_t got = ::read(fd.get(), block.get(), blockSize);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            readFailed = true;
            return false;
        }
        if (got == 0)
        {
            atEnd = true;
            return false;
        }
        begin = 0;
        end = static_cast<size_t>(got);
        return true;
    }
}

std::optional<std::string_view> FileLines::next()
{
    if (!fd)
    {
        return std::nullopt;
    }
    longLine.clear();
    bool gathering = false;
    while (true)
    {
        if (begin == end && !fill())
        {
            // The last line, without a line feed, ends with the file.
            if (gathering && !readFailed)
            {
                return std::string_view(longLine);
            }
            return std::nullopt;
        }
        const char* start = block.get() + begin;
        const auto* feed =
            static_cast<const char*>(std::memchr(start, '\n', end - begin));
        if (feed != nullptr)
        {
            const auto length = static_cast<size_t>(feed - start);
            begin += length + 1;
            if (!gathering)
            {
                return std::string_view(start, length);
            }
            longLine.append(start, length);
            return std::string_view(longLine);
        }
        // The line goes on past the block: keep what there is of it.
        longLine.append(start, end - begin);
        begin = end;
        gathering = true;
    }
}

bool forEachFileLine(const std::string& path,
                     FunctionRef<void(std::string_view)> onLine)
{
    FileLines lines(path);
    if (!lines)
    {
        return false;
    }
    while (auto line = lines.next())
    {
        onLine(*line);
    }
    return !lines.failed();
}

} // namespace tarvex::ipmi
