#pragma once
// The settings file on disk, shared by every program of the user: read
// without a lock (it is only ever replaced whole, by a rename), changed
// under an flock on "<file>.lock" that the kernel drops when its holder
// dies, so a lock file left behind is never stale. Nothing here waits
// without a bound: a lock held too long, a lock path that is a folder and
// a read-only folder are errors at once or after the bound.
//
// Only a regular file is read, created or replaced: a device, FIFO, folder,
// socket or symbolic link at the path is refused, never opened for writing.
#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

namespace kvtrn5 {

// How long a change waits for another program's change to finish.
inline constexpr std::chrono::milliseconds kSettingsLockWait{2000};

class SettingsFile {
public:
    // Throws SettingsError when something other than a regular file is at
    // `path`. A `private_folder` (the program's own) is closed to others
    // when the file is changed.
    explicit SettingsFile(QString path, bool private_folder = false);

    const QString& path() const { return path_; }

    struct Read {
        bool exists = false;
        QByteArray bytes;
        QString fault;  // why it could not be read, naming the file ("" when it was)
    };
    // The file as it is now; at most max_settings_bytes of it.
    Read read() const;

    // The lock on the file, held until destroyed.
    class Lock {
    public:
        explicit Lock(int fd) : fd_(fd) {}
        Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        Lock& operator=(Lock&&) = delete;
        ~Lock();

    private:
        int fd_;
    };
    // Takes the lock, making the folder (0700) if need be; throws
    // SettingsError when it cannot, or when another program holds it longer
    // than kSettingsLockWait.
    Lock lock() const;

    // Puts `bytes` in place of the file, whole or not at all: a temporary
    // file (0600) beside it, synced, renamed over it, the folder synced.
    // Call with the lock held. Throws SettingsError.
    void replace(const QByteArray& bytes) const;

    // Keeps `bytes` (a damaged file's) as "<file>.damaged-YYYYMMDD-HHMMSS",
    // never overwriting an earlier copy; a copy of the same bytes already
    // there is not made again. Returns the copy's path. Throws SettingsError.
    QString keep_damaged_copy(const QByteArray& bytes) const;

    // Moves the file out of the way under such a name (or removes it when a
    // copy of its `bytes`, if known, is kept already). Call with the lock
    // held; returns the copy's path. Throws SettingsError.
    QString set_aside(const std::optional<QByteArray>& bytes) const;

private:
    QString damaged_copy_holding(const QByteArray& bytes) const;

    QString path_;
    bool private_folder_;
};

}  // namespace kvtrn5
