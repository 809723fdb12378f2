#include "port_lock.h"

#include <QByteArray>
#include <QString>
#include <QSysInfo>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>

#include "link_errors.h"

namespace kvtrn5 {
namespace {

namespace fs = std::filesystem;

// More than any lock file's first line needs; the rest is never read.
constexpr std::size_t kReadBytes = 128;
// A lock found then gone, or made by another program between our look and
// our own creation, is looked at again this many times.
constexpr int kAttempts = 3;

std::string with_errno(const std::string& what, int error_number) {
    return what + " (" + std::strerror(error_number) + ")";
}

// The process id a lock file holds: a 4-byte binary int, as old UUCP
// programs write (a process id never fills 4 bytes, so they hold a NUL, which
// no text does), else a leading decimal after white space (the UUCP's
// "%10d\n", Qt's first line).
std::optional<pid_t> pid_in(std::string_view content) {
    if (content.size() == sizeof(std::int32_t) && content.find('\0') != std::string_view::npos) {
        std::int32_t binary = 0;
        std::memcpy(&binary, content.data(), sizeof binary);
        if (binary > 0) return static_cast<pid_t>(binary);
        return std::nullopt;
    }
    std::size_t at = content.find_first_not_of(" \t");
    if (at == std::string_view::npos) at = content.size();
    std::int64_t pid = 0;
    std::size_t digits = 0;
    for (; at < content.size() && content[at] >= '0' && content[at] <= '9' && digits < 10; ++at, ++digits) {
        pid = pid * 10 + (content[at] - '0');
    }
    const bool ends_well = at == content.size() ||
                           std::string_view(" \t\r\n").find(content[at]) != std::string_view::npos;
    if (digits > 0 && ends_well && pid > 0 && pid <= INT32_MAX) return static_cast<pid_t>(pid);
    return std::nullopt;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "process 4081 (minicom)", or "process 4081" when its name cannot be read.
std::string process_text(pid_t pid) {
    const std::string name = program_of(pid);
    return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

std::chrono::seconds age_of(const struct stat& status) {
    const auto modified = std::chrono::system_clock::from_time_t(status.st_mtime);
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - modified);
    // A file dated in the future (the clock was put back) is as old as it is far off.
    return age < std::chrono::seconds{0} ? -age : age;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A lock file as found in a folder, and what it means for us.
struct Found {
    enum class State { Missing, Live, Stale } state = State::Missing;
    std::string why;  // Live: whose it is; Stale: why it no longer counts
    int fd = -1;      // the file opened for reading, when it is a regular file
    struct stat status {};

    Found() = default;
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    ~Found() {
        if (fd >= 0) ::close(fd);
    }
};

void judge_content(Found& found, const std::string& content, std::chrono::seconds grace) {
    if (const auto pid = pid_in(content)) {
        // Our own process id in a file nobody holds is a lock a former
        // process of the same id left behind; held, it is another of our ports.
        const bool ours_left_behind = *pid == ::getpid();
        if (process_alive(*pid) && !ours_left_behind) {
            found.state = Found::State::Live;
            found.why = "of " + process_text(*pid);
        } else {
            found.state = Found::State::Stale;
            found.why = ours_left_behind ? "it was left by an earlier process of this id " + std::to_string(*pid)
                                         : "process " + std::to_string(*pid) + " has ended";
        }
        return;
    }
    const auto age = age_of(found.status);
    const std::string what = content.empty() ? "empty" : "unreadable";
    if (age < grace) {
        found.state = Found::State::Live;
        found.why = what + " and " + std::to_string(age.count()) + " s old, so still being written";
    } else {
        found.state = Found::State::Stale;
        found.why = "it is " + what + " and " + std::to_string(age.count()) + " s old";
    }
}

void examine(Found& found, const fs::path& path, std::chrono::seconds grace) {
    if (::lstat(path.c_str(), &found.status) != 0) {
        if (errno == ENOENT) return;
        throw IoError(with_errno("cannot look at the lock file " + path.string(), errno));
    }
    if (!S_ISREG(found.status.st_mode)) {
        // Not a lock any program writes (a link, a pipe): only its age counts.
        judge_content(found, "not a file", grace);
        return;
    }
    // Non-blocking and not following a link: whatever is planted there
    // between the look and the opening, opening it never hangs.
    found.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (found.fd < 0) {
        if (errno == ENOENT) return;
        judge_content(found, "cannot be read", grace);
        return;
    }
    ::fstat(found.fd, &found.status);
    char buffer[kReadBytes];
    const ssize_t got = ::read(found.fd, buffer, sizeof buffer);
    judge_content(found, got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string(), grace);
    // A program that keeps its lock file locked is alive, whatever its content
    // says (a process of another pid namespace, a lock being rewritten).
    if (found.state == Found::State::Stale && ::flock(found.fd, LOCK_EX | LOCK_NB) != 0) {
        found.state = Found::State::Live;
        found.why = "held locked by its owner";
    }
}

// Removes a stale lock file, provided the path still names the file judged:
// another program may have replaced it meanwhile.
void remove_stale(const Found& found, const fs::path& path) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !same_file(now, found.status)) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw IoError(with_errno("its stale lock file " + path.string() + " cannot be removed", errno));
    }
}

// The name Qt's reader compares with the running program's: the file name of
// the executable.
std::string program_name() {
    char target[4096];
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (length <= 0) return "kvtrn5";
    return fs::path(std::string(target, static_cast<std::size_t>(length))).filename().string();
}

std::string lock_content() {
    char pid[16];
    std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
    return std::string(pid) + program_name() + "\n" + QSysInfo::machineHostName().toStdString() + "\n" +
           QSysInfo::machineUniqueId().toStdString() + "\n" + QSysInfo::bootUniqueId().toStdString() + "\n";
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string program_of(pid_t pid) {
    // The first word of its command line, as ps shows it; the kernel's name
    // of the process (cut to 15 characters) where that is empty.
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::string name = file_text(proc / "cmdline");
    name = name.substr(0, name.find('\0'));
    if (!name.empty()) return fs::path(name).filename().string();
    name = file_text(proc / "comm");
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    return name;
}

std::string port_holders(const std::string& port) {
    std::error_code error;
    const fs::path device = fs::canonical(port, error);
    if (error) return {};
    std::string holders;
    // Processes come and go meanwhile, and another user's are closed to us:
    // whatever cannot be read is passed over.
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string pid_text = process->path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        if (pid == ::getpid()) continue;
        std::error_code unreadable;
        for (fs::directory_iterator fd(process->path() / "fd", unreadable); !unreadable && fd != end;
             fd.increment(unreadable)) {
            std::error_code gone;
            if (fs::read_symlink(fd->path(), gone) != device) continue;
            holders += (holders.empty() ? "" : ", ") + process_text(pid);
            break;
        }
    }
    return holders;
}

std::vector<fs::path> usual_lock_folders() {
    return {"/var/lock", "/etc/locks", "/var/spool/locks",  "/var/spool/uucp",
            "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};
}

std::string lock_file_name(const std::string& port) {
    // Named after the device itself, as other programs name it, also when
    // reached through a link such as /dev/serial/by-id/...
    std::error_code error;
    const fs::path device = fs::canonical(port, error);
    const std::string real = error ? port : device.string();
    std::string name = real.rfind("/dev/", 0) == 0 ? real.substr(5) : real;
    std::replace(name.begin(), name.end(), '/', '_');
    return "LCK.." + name;
}

PortLock::PortLock(const std::string& port, PortLockOptions options)
    : port_(port), options_(std::move(options)), owner_(::getpid()) {
    if (options_.folders.empty()) options_.folders = usual_lock_folders();
    if (options_.err == nullptr) options_.err = &std::cerr;
    const std::string name = lock_file_name(port);
    // Writable for this process as it is, not as its real user.
    const auto ours = std::find_if(options_.folders.begin(), options_.folders.end(), [](const fs::path& folder) {
        return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
    });
    const auto in_use = [&](const fs::path& path, const std::string& why) {
        return PortOpenError(PortFailure::InUse, "cannot open serial port \"" + port_ +
                                                     "\": it is in use by another program (lock file " + path.string() +
                                                     ", " + why + ")");
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A live lock in any folder is honoured; a stale one is replaced only
        // where ours goes, the others are left to the programs that use them.
        for (auto folder = options_.folders.begin(); folder != options_.folders.end(); ++folder) {
            const fs::path path = *folder / name;
            Found found;
            try {
                examine(found, path, options_.unreadable_grace);
            } catch (const IoError& error) {
                throw PortOpenError(PortFailure::Other, "cannot open serial port \"" + port_ + "\": " + error.what());
            }
            if (found.state == Found::State::Live) throw in_use(path, found.why);
            if (found.state == Found::State::Stale && folder == ours) {
                try {
                    remove_stale(found, path);
                } catch (const IoError& error) {
                    throw PortOpenError(PortFailure::Other,
                                        "cannot open serial port \"" + port_ + "\": " + error.what());
                }
                *options_.err << "The stale lock file " << path.string() << " of " << port_
                              << " was replaced: " << found.why << std::endl;
            }
        }
        if (ours == options_.folders.end()) return;
        if (create(*ours / name)) return;
    }
    throw in_use(*ours / name, "taken by another program while this one looked");
}

bool PortLock::create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw PortOpenError(PortFailure::Other, with_errno("cannot open serial port \"" + port_ +
                                                               "\": cannot write its lock file " + path.string(),
                                                           errno));
    }
    // Readable by every program that checks it, whatever the umask.
    const bool written = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fchmod(fd, 0644) == 0 &&
                         write_all(fd, lock_content());
    if (!written) {
        const int error = errno;
        ::unlink(path.c_str());
        ::close(fd);
        throw PortOpenError(PortFailure::Other, with_errno("cannot open serial port \"" + port_ +
                                                               "\": cannot write its lock file " + path.string(),
                                                           error));
    }
    fd_ = fd;
    file_ = path;
    return true;
}

PortLock::~PortLock() {
    if (fd_ < 0) return;
    if (::getpid() == owner_) {
        struct stat mine {};
        struct stat there {};
        if (::fstat(fd_, &mine) == 0 && ::lstat(file_.c_str(), &there) == 0 && same_file(mine, there)) {
            ::unlink(file_.c_str());
        }
    }
    // Closing our copy lets go of the flock only once every copy is closed:
    // a child's closing leaves the parent's lock in place.
    ::close(fd_);
}

}  // namespace kvtrn5
