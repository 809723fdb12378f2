/*
 * Opens, reads, writes and replaces files for the rest of the program, refusing a path that holds
 * anything but a regular file wherever it goes through open_regular. That helper opens first and
 * then inspects the descriptor it got, so reading and appending share one check. Descriptors
 * travel as FileDescriptor values, which close themselves when a later step throws. For a durable
 * new file, text goes through write_synced and the folder's entry through sync_folder. Failed
 * system calls become exceptions that carry the path and the system's reason.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kvtrn5::sequence {
namespace {

std::runtime_error failure(const std::filesystem::path& path, const std::string& reason) {
    return std::runtime_error(path.string() + ": " + reason);
}

// Only a mode from lstat can show a link: stat and fstat report on what was opened or pointed at.
std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

std::string not_regular(mode_t mode) { return "it is " + kind_of(mode) + ", not a regular file"; }

// Opens `path` with `flags`, never following a link at the path and never
// waiting for a FIFO's other end; refuses anything but a regular file.
FileDescriptor open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0600) {
    // Owned at once, so each throw below closes it. `mode` counts only when `flags` holds O_CREAT.
    FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    struct stat status {};
    if (!fd) {
        // Kept before lstat runs, since a failing lstat would overwrite errno.
        const int error = errno;
        // ELOOP: the path is a link; ENXIO: a FIFO nobody reads, or a device without its driver.
        if ((error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            throw failure(path, not_regular(status.st_mode));
        }
        throw failure(path, std::strerror(error));
    }
    // Asks about the open descriptor, not the path, so the answer holds for the very file in hand
    // even if the path is renamed meanwhile.
    if (::fstat(fd.get(), &status) != 0) throw failure(path, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) throw failure(path, not_regular(status.st_mode));
    // A regular file never blocks; the flag only guarded the opening.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test, assigning an object to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// Hands ownership to the caller: the object is left empty (-1), and its destructor then closes
// nothing.
int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void make_private_folder(const std::filesystem::path& folder) {
    if (folder.empty()) throw std::runtime_error("no folder for the file: neither XDG_STATE_HOME nor HOME is set");
    std::error_code ignored;
    std::vector<std::filesystem::path> missing;
    // Climbs until something exists, gathering the deepest first: with only /a there, /a/b/c gives
    // /a/b/c, then /a/b. A relative path ends the climb at its empty parent, an absolute one at
    // the root.
    for (std::filesystem::path f = folder; !f.empty() && !std::filesystem::exists(f, ignored); f = f.parent_path()) {
        missing.push_back(f);
        if (f == f.parent_path()) break;
    }
    // Backwards, so each parent is made before the folder inside it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is no failure: another process may have made the folder since the climb. The
        // lstat below settles whether the last one is a folder.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw failure(*it, std::strerror(errno));
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) throw failure(folder, std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) throw failure(folder, "it is " + kind_of(status.st_mode) + ", not a folder");
    // Only a folder this user owns is changed: 0755 has group and other bits (055) and becomes
    // 0700.
    if (status.st_uid == ::geteuid() && (status.st_mode & 077) != 0) {
        ::chmod(folder.c_str(), status.st_mode & 0700);
    }
}

std::string read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
    const FileDescriptor fd = open_regular(file, O_RDONLY);
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw failure(file, std::strerror(errno));
        }
        if (got == 0) return text;
        // Counted on the bytes really read, before they are appended, so a file that grows
        // meanwhile is caught too. Exactly `max_bytes` is still accepted.
        if (text.size() + static_cast<std::size_t>(got) > max_bytes) {
            throw failure(file, "longer than " + std::to_string(max_bytes) + " bytes");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// O_EXCL makes creation fail on a taken path instead of reusing the file; O_APPEND sends each
// write to the end, wherever reading left the position.
FileDescriptor open_for_append(const std::filesystem::path& file, bool create) {
    // Read too: a resume looks for a last line cut short.
    return open_regular(file, O_RDWR | O_APPEND | (create ? O_CREAT | O_EXCL : 0));
}

void write_synced(int fd, const std::string& text, const std::filesystem::path& file) {
    std::size_t written = 0;
    // One write may take only part of the text, so the rest is offered again from where it
    // stopped.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure(file, std::strerror(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw failure(file, std::string("not synced to the disk: ") + std::strerror(errno));
}

void sync_folder(const std::filesystem::path& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw failure(folder, std::strerror(errno));
    if (::fsync(fd.get()) != 0) throw failure(folder, std::string("not synced to the disk: ") + std::strerror(errno));
}

void replace_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::path temporary = file;
    // Beside the target, so the rename stays within one filesystem; the process id keeps two
    // programs from sharing a temporary file.
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        // The inner block closes the file before the rename. Its text is synced by then, so the
        // new name does not appear before its content is on the disk.
        const FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) throw failure(temporary, std::strerror(errno));
        try {
            write_synced(fd.get(), text, temporary);
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // Kept for the message, as unlink may change errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw failure(file, std::strerror(error));
    }
}

}  // namespace kvtrn5::sequence
