/*
 * Opens, reads, writes and replaces files, and prepares the folders that hold them. Reading and
 * appending both go through open_regular, which checks the file's type on the open descriptor.
 * replace_file instead writes a temporary file through write_synced and renames it into place.
 * Descriptors are held in FileDescriptor, so a throw on the way still closes them.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kvtrn5::files {
namespace {

std::string not_regular(const std::string& kind) { return "it is " + kind + ", not a regular file"; }

}  // namespace

FileError::FileError(const std::filesystem::path& path, const std::string& reason, int error, std::string kind)
    : std::runtime_error(path.string() + ": " + reason), error_(error), kind_(std::move(kind)) {}

std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

FileDescriptor open_regular(const std::filesystem::path& path, int flags) {
    // O_NONBLOCK lets a FIFO open for reading at once even with no writer, so it gets past this
    // call and is refused by the fstat check below.
    FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    if (!fd) {
        // Saved first, because the lstat below may overwrite errno.
        const int error = errno;
        // ELOOP: the path is a link; ENXIO: a FIFO nobody reads, or a device
        // without its driver; EISDIR: a folder opened for writing.
        if (error != ENOENT && ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            const std::string kind = kind_of(status.st_mode);
            throw FileError(path, not_regular(kind), error, kind);
        }
        throw FileError(path, std::strerror(error), error);
    }
    // Asks about the descriptor, not the path, so the answer holds for the file really opened even
    // if the path has been replaced since.
    if (::fstat(fd.get(), &status) != 0) throw FileError(path, std::strerror(errno), errno);
    if (!S_ISREG(status.st_mode)) {
        const std::string kind = kind_of(status.st_mode);
        throw FileError(path, not_regular(kind), 0, kind);
    }
    // A regular file never blocks; the flag only guarded the opening.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its dead
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// Hands the descriptor to the caller, who must close it; the -1 left behind keeps the destructor
// from doing so.
int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void make_missing_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    struct stat status {};
    // Climbs until a folder exists. For /a/b/c with only /a present it collects /a/b/c, then /a/b,
    // and the reverse loop makes /a/b first, since mkdir needs the parent in place.
    for (std::filesystem::path at = folder; !at.empty() && ::lstat(at.c_str(), &status) != 0 && errno == ENOENT;
         at = at.parent_path()) {
        missing.push_back(at);
        // The root is its own parent, so the climb would not end there by itself.
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have made the folder since the climb.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw FileError(*it, std::strerror(errno), errno);
    }
}

void close_to_others(const std::filesystem::path& folder) {
    struct stat status {};
    // Mode 0755 has group and other bits set (055) and becomes 0700; 0700 is left alone. A folder
    // owned by another user is not touched.
    if (::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) != 0) {
        ::chmod(folder.c_str(), status.st_mode & 0700);
    }
}

void make_private_folder(const std::filesystem::path& folder) {
    if (folder.empty()) throw FileError(folder, "no folder for the file: neither XDG_STATE_HOME nor HOME is set");
    make_missing_folders(folder);
    struct stat status {};
    // lstat does not follow a link, so a link to a folder is refused too.
    if (::lstat(folder.c_str(), &status) != 0) throw FileError(folder, std::strerror(errno), errno);
    if (!S_ISDIR(status.st_mode)) {
        throw FileError(folder, "it is " + kind_of(status.st_mode) + ", not a folder", 0, kind_of(status.st_mode));
    }
    close_to_others(folder);
}

std::string read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
    const FileDescriptor fd = open_regular(file, O_RDONLY);
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError(file, std::strerror(errno));
        }
        if (got == 0) return text;
        // Checked before appending: with a limit of 10 and 8 bytes held, 2 more are accepted and 3
        // more throw.
        if (text.size() + static_cast<std::size_t>(got) > max_bytes) {
            throw FileError(file, "longer than " + std::to_string(max_bytes) + " bytes");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

FileDescriptor open_for_append(const std::filesystem::path& file, bool create) {
    // Read too: a resume looks for a last line cut short.
    return open_regular(file, O_RDWR | O_APPEND | (create ? O_CREAT | O_EXCL : 0));
}

void write_synced(int fd, const std::string& text, const std::filesystem::path& file) {
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take only part of the text, so each round continues from the first byte not
        // yet written.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(file, std::strerror(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw FileError(file, std::string("not synced to the disk: ") + std::strerror(errno));
}

void sync_folder(const std::filesystem::path& folder) {
    // O_DIRECTORY makes the open fail on anything but a folder.
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw FileError(folder, std::strerror(errno));
    if (::fsync(fd.get()) != 0) throw FileError(folder, std::string("not synced to the disk: ") + std::strerror(errno));
}

void replace_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::path temporary = file;
    // Staying in the same folder keeps the rename within one file system, and the process id keeps
    // two programs from sharing a temporary file.
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        const FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) throw FileError(temporary, std::strerror(errno));
        try {
            write_synced(fd.get(), text, temporary);
        } catch (...) {
            ::unlink(temporary.c_str());
            // Rethrown after the temporary file is removed; the target has not been touched yet.
            throw;
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // Kept because unlink may change errno before the message is built.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw FileError(file, std::strerror(error));
    }
}

}  // namespace kvtrn5::files
