#pragma once
// The user's own files (settings, journal, sequences, point logs): folders
// made 0700, files made 0600, only regular files read or written. A symbolic
// link, a FIFO or a device planted at a path is refused, never followed nor
// waited on. Each failure throws FileError, its message one line naming the
// path and the reason.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kvtrn5::files {

// A file or folder that could not be used. Callers that word the failure in
// their own terms find the cause in `error()` or `kind()`.
class FileError : public std::runtime_error {
public:
    FileError(const std::filesystem::path& path, const std::string& reason, int error = 0, std::string kind = {});
    // The errno of the call that failed; 0 when the path is of the wrong kind.
    int error() const { return error_; }
    // What the path is when it is refused for not being a regular file
    // ("a FIFO"); empty otherwise.
    const std::string& kind() const { return kind_; }

private:
    int error_;
    std::string kind_;
};

// An open file descriptor that closes itself.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    int release() noexcept;
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What a path that is not a regular file is, as the one line refusing it
// names it: "a symbolic link", "a FIFO", "a device", "a socket", "a folder".
std::string kind_of(mode_t mode);

// Makes the folders of `folder` that are missing, 0700. Throws naming the
// first that cannot be made.
void make_missing_folders(const std::filesystem::path& folder);

// Closes a folder of ours that others may read or enter (left so by an
// earlier version, or made before the umask was right) to them.
void close_to_others(const std::filesystem::path& folder);

// Makes `folder` and the folders above it that are missing, 0700, and closes
// it to others. Throws when it is not a folder or cannot be made.
void make_private_folder(const std::filesystem::path& folder);

// Opens `path` with `flags` (O_CREAT makes it 0600), never following a link
// at the path and never waiting for a FIFO's other end; anything but a
// regular file is refused.
FileDescriptor open_regular(const std::filesystem::path& path, int flags);

// A regular file's content, at most `max_bytes` (more is refused).
std::string read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

// Opens a regular file for appending: a new one (0600, failing when the path
// is taken) when `create` is set, else one that exists.
FileDescriptor open_for_append(const std::filesystem::path& file, bool create);

// Writes all of `text` and forces it to the disk (fsync): once this returns,
// a crash or a power cut keeps it. Throws naming `file` when it cannot.
void write_synced(int fd, const std::string& text, const std::filesystem::path& file);

// Forces a folder's entries to the disk, so a file just made there survives a
// power cut. Throws when it cannot.
void sync_folder(const std::filesystem::path& folder);

// Writes `text` to a temporary file beside `file` and renames it over `file`:
// a crash leaves the old file or the new one, never half of either.
void replace_file(const std::filesystem::path& file, const std::string& text);

}  // namespace kvtrn5::files
