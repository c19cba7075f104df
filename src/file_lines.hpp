#pragma once

#include "atomic_file.hpp"
#include "function_ref.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::ipmi
{

// A regular file's lines, read in blocks of a fixed size: a request that
// reads a unit file holds one block, never the whole file, and a line is
// handed out where it lies in the block. Opened as readFile opens (a
// symbolic link followed, a FIFO or device refused). Lines split as
// unit_file::forEachLine splits them.
class FileLines
{
  public:
    explicit FileLines(const std::string& path);

    // Whether the file was opened and is a regular file.
    explicit operator bool() const noexcept
    {
        return static_cast<bool>(fd);
    }

    // The next line without its line feed, valid until the next call;
    // none at the end of the file or after a read error.
    std::optional<std::string_view> next();

    // Whether a read failed: the lines handed out are then not the whole
    // file.
    bool failed() const noexcept
    {
        return readFailed;
    }

  private:
    bool fill();

    FileDescriptor fd;
    std::unique_ptr<char[]> block;
    size_t begin = 0;
    size_t end = 0;
    bool atEnd = false;
    bool readFailed = false;
    // A line longer than the block, gathered across reads.
    std::string longLine;
};

// Feeds each line of the file to onLine; false, after any lines already
// fed, when the file cannot be opened, is no regular file or a read
// fails.
bool forEachFileLine(const std::string& path,
                     FunctionRef<void(std::string_view)> onLine);

} // namespace tarvex::ipmi
