#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::ipmi
{

// Owns one file descriptor and closes it when it goes out of scope.
class FileDescriptor
{
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd(fd)
    {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();

    int get() const noexcept
    {
        return fd;
    }
    explicit operator bool() const noexcept
    {
        return fd >= 0;
    }
    // Closes now and reports whether the close succeeded: on some file
    // systems a deferred write error shows up only here.
    bool close() noexcept;

  private:
    int fd = -1;
};

// The whole content of a regular file (a symbolic link is followed), or
// nothing when it cannot be opened or read or is of another kind: a FIFO
// would block the caller and a device may never end.
std::optional<std::string> readFile(const std::string& path);

// Whether `name` is one of replaceFileContent's temporaries for the file
// named `base`: a dot, the base, ".tarvex-" and six letters or digits. The
// marker keeps the clean-up off names a person or another tool chooses,
// such as ".dropbear.socket.backup".
bool isTemporaryName(std::string_view name, std::string_view base);

// Replaces the content of an existing regular file so that a power cut at
// any moment leaves either the old or the new content, never a truncated
// file: the new content goes to a unique temporary file in the same
// directory, is flushed to disk with the old file's mode, and is renamed
// over the old one before the directory is flushed. A symbolic link in the
// file's place is refused and left as it is: following it could rewrite a
// file anywhere, outside the directory. On any failure the temporary file
// is removed, the old file is left as it was, and false is returned;
// true means the new content is in place. Temporaries of the same file
// that an earlier rewrite left behind (a crash or power cut before its
// rename) are removed first: regular files of that exact name pattern in
// that directory, nothing else.
bool replaceFileContent(const std::string& path, std::string_view content);

} // namespace tarvex::ipmi
