#include "settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_files.h"
#include "settings.h"
#include "settings_bounds.h"

namespace kvtrn5 {
namespace {

// How often a change looks whether the lock was given up.
constexpr std::chrono::milliseconds kLockPoll{10};
// Damaged copies of one second a file may get ("-2", "-3", ...).
constexpr int kCopiesASecond = 100;

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString not_regular(const QString& path, const std::string& kind) {
    return path + " is " + QString::fromStdString(kind) + ", not a regular file";
}

// Opens a regular file for reading, never a FIFO (which would wait for a
// writer), a device or a link. None, with `fault` set, when it is not one.
files::FileDescriptor open_regular(const QString& path, QString& fault, bool& exists) {
    exists = true;
    try {
        return files::open_regular(native(path), O_RDONLY);
    } catch (const files::FileError& error) {
        if (!error.kind().empty()) {
            fault = not_regular(path, error.kind());
        } else if (error.error() == ENOENT || error.error() == ENOTDIR) {  // no file, or no folder for it
            exists = false;
        } else {
            fault = path + " cannot be read: " + reason(error.error());
        }
        return {};
    }
}

SettingsFile::Read read_regular(const QString& path) {
    SettingsFile::Read read;
    const files::FileDescriptor fd = open_regular(path, read.fault, read.exists);
    if (!fd) return read;
    const QString too_large = path + " is larger than the " + QString::number(max_settings_bytes / 1024) +
                              " KiB the settings may hold";
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && static_cast<std::size_t>(status.st_size) > max_settings_bytes) {
        read.fault = too_large + " (" + QString::number(status.st_size) + " bytes)";
        return read;
    }
    // One byte more than the bound tells a file that grew since.
    read.bytes.resize(static_cast<qsizetype>(max_settings_bytes + 1));
    qsizetype got = 0;
    while (got < read.bytes.size()) {
        const ssize_t n = ::read(fd.get(), read.bytes.data() + got, static_cast<std::size_t>(read.bytes.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read.fault = path + " cannot be read: " + reason(errno);
            read.bytes.clear();
            return read;
        }
        if (n == 0) break;
        got += n;
    }
    read.bytes.truncate(got);
    if (static_cast<std::size_t>(got) > max_settings_bytes) {
        read.fault = too_large;
        read.bytes.clear();
    }
    return read;
}

void write_all(int fd, const QByteArray& bytes, const QString& path) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw SettingsError("cannot write the settings to " + path.toStdString() + ": " + std::strerror(errno));
        done += n;
    }
}

// Makes the file's new name last through a power cut.
void sync_folder(const QString& folder) {
    files::FileDescriptor fd(::open(native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// The folder and any missing above it, made 0700: the settings are the
// user's alone. The program's own folder is also closed to others when an
// earlier version left it open.
void make_folder(const QString& folder, bool private_folder) {
    try {
        files::make_missing_folders(native(folder));
    } catch (const files::FileError&) {
        return;  // told when the file there cannot be written
    }
    if (private_folder) files::close_to_others(native(folder));
}

// Who holds the flock on the file `fd` is open on, for the error: "kvtrn5-server, pid 1234"; "" when unknown.
QString lock_holder(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return {};
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%lu", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, type, mode, access, pid, where;
        fields >> number >> type >> mode >> access >> pid >> where;
        if (number.find("->") != std::string::npos || type != "FLOCK" || where != device) continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string program;
        std::getline(comm, program);
        return QString::fromStdString((program.empty() ? "" : program + ", ") + "pid " + pid);
    }
    return {};
}

// Renames `from` to `to` unless `to` exists.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without it: a second name made exclusively, then the first removed.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    return ::unlink(from.c_str());
}

// Makes a damaged copy's name with `make` (false with errno when it could
// not): "<file>.damaged-YYYYMMDD-HHMMSS", then "-2", "-3", ... while the name
// is taken, so an earlier copy is never overwritten. Throws SettingsError
// starting with `failed` when none can be made.
template <typename Make>
QString new_copy(const QString& path, const std::string& failed, Make make) {
    const QString stamp = path + ".damaged-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    for (int n = 1; n <= kCopiesASecond; ++n) {
        const QString copy = n == 1 ? stamp : stamp + "-" + QString::number(n);
        if (make(native(copy))) {
            sync_folder(QFileInfo(path).path());
            return copy;
        }
        if (errno != EEXIST) throw SettingsError(failed + ": " + copy.toStdString() + ": " + std::strerror(errno));
    }
    throw SettingsError(failed + ": too many copies in one second");
}

}  // namespace

SettingsFile::SettingsFile(QString path, bool private_folder)
    : path_(std::move(path)), private_folder_(private_folder) {
    struct stat status {};
    if (::lstat(native(path_).c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        throw SettingsError(
            (not_regular(path_, files::kind_of(status.st_mode)) + "; the settings are kept only in a regular file")
                .toStdString());
    }
}

SettingsFile::Read SettingsFile::read() const { return read_regular(path_); }

SettingsFile::Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // gives the flock up
}

SettingsFile::Lock SettingsFile::lock() const {
    const QString lock_path = path_ + ".lock";
    const auto refuse = [&](const QString& why) {
        return SettingsError(("cannot lock the settings file " + path_ + ": " + why).toStdString());
    };
    make_folder(QFileInfo(path_).path(), private_folder_);
    const std::string name = native(lock_path);
    files::FileDescriptor fd;
    try {
        fd = files::open_regular(name, O_RDWR | O_CREAT);
    } catch (const files::FileError& error) {
        throw refuse(error.kind().empty() ? lock_path + ": " + reason(error.error())
                                          : not_regular(lock_path, error.kind()));
    }
    const auto deadline = std::chrono::steady_clock::now() + kSettingsLockWait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw refuse(reason(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            const QString holder = lock_holder(fd.get());
            throw SettingsError(("the settings file " + path_ + " is locked by another program" +
                                 (holder.isEmpty() ? QString() : " (" + holder + ")") + "; nothing was changed")
                                    .toStdString());
        }
        std::this_thread::sleep_for(kLockPoll);
    }
    return Lock(fd.release());
}

void SettingsFile::replace(const QByteArray& bytes) const {
    const QString temporary = path_ + ".new";
    const std::string temporary_name = native(temporary);
    const auto refuse = [&](int error) {
        return SettingsError("cannot write the settings to " + path_.toStdString() + ": " + std::strerror(error));
    };
    // Left by a program that died while writing; the lock says no one writes it now.
    if (::unlink(temporary_name.c_str()) != 0 && errno != ENOENT) throw refuse(errno);
    files::FileDescriptor fd(
        ::open(temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw refuse(errno);
    try {
        write_all(fd.get(), bytes, path_);
        if (::fsync(fd.get()) != 0) throw refuse(errno);
        if (::close(fd.release()) != 0) throw refuse(errno);
        if (::rename(temporary_name.c_str(), native(path_).c_str()) != 0) throw refuse(errno);
    } catch (...) {
        ::unlink(temporary_name.c_str());
        throw;
    }
    sync_folder(QFileInfo(path_).path());
}

QString SettingsFile::damaged_copy_holding(const QByteArray& bytes) const {
    const QFileInfo file(path_);
    const QStringList copies =
        QDir(file.path()).entryList({file.fileName() + ".damaged-*"}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& copy : copies) {
        const QString copy_path = QDir(file.path()).filePath(copy);
        const Read read = read_regular(copy_path);
        if (read.fault.isEmpty() && read.bytes == bytes) return copy_path;
    }
    return {};
}

QString SettingsFile::keep_damaged_copy(const QByteArray& bytes) const {
    if (const QString kept = damaged_copy_holding(bytes); !kept.isEmpty()) return kept;
    return new_copy(path_, "cannot keep a copy of the damaged settings", [&](const std::string& copy) {
        files::FileDescriptor fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        write_all(fd.get(), bytes, QFile::decodeName(copy.c_str()));
        ::fsync(fd.get());
        return true;
    });
}

QString SettingsFile::set_aside(const std::optional<QByteArray>& bytes) const {
    const std::string name = native(path_);
    const std::string failed = "cannot set " + path_.toStdString() + " aside";
    QString copy = bytes ? damaged_copy_holding(*bytes) : QString();
    if (!copy.isEmpty()) {
        // Its bytes are kept already: a second copy would only be confusing.
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) throw SettingsError(failed + ": " + std::strerror(errno));
        sync_folder(QFileInfo(path_).path());
    } else {
        copy = new_copy(path_, failed, [&](const std::string& to) { return rename_no_replace(name, to) == 0; });
    }
    return copy;
}

}  // namespace kvtrn5
