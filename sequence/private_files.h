#pragma once
// Files of the user's own, handled as the journal handles its files: folders
// made 0700, files made 0600, only regular files read or written. A symbolic
// link, a FIFO or a device planted at a path is refused, never followed nor
// waited on. Each failure throws std::runtime_error, its message one line
// naming the path and the reason.
#include <cstddef>
#include <filesystem>
#include <string>

namespace kvtrn5::sequence {

// Makes `folder` and the folders above it that are missing, 0700; a folder
// of ours that others may read is closed to them. Throws when it cannot.
void make_private_folder(const std::filesystem::path& folder);

// A regular file's content, at most `max_bytes` (more is refused).
std::string read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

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

}  // namespace kvtrn5::sequence
