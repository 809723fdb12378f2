#pragma once
// The lock file by which the serial programs of one machine keep off each
// other's ports: "LCK..ttyUSB0" for /dev/ttyUSB0 in the system's lock folder.
//
// Every lock file whose process is alive is honoured, whoever wrote it: the
// UUCP kind, the process id in ASCII ("%10d\n", or any leading decimal) or as
// a 4-byte binary int, and Qt's, the process id on the first line and more
// lines after it. A lock file that another process holds locked with flock()
// is honoured too. Ours is written so that both kinds of reader honour it:
// the process id as "%10d\n", then the lines Qt's reader compares (the
// program's name, the host name, the machine's and the boot's ids), and it is
// held locked with flock() for as long as the port is open.
//
// A lock whose process has ended, or that is empty or unreadable and older
// than a few seconds, is stale: it is replaced, and one line on the error
// stream says so. An empty or unreadable lock younger than that is another
// program's lock being written, and is honoured.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace kvtrn5 {

struct PortLockOptions {
    // Where lock files are looked for; ours goes in the first one that can be
    // written. Empty: the usual folders of this system (usual_lock_folders()).
    std::vector<std::filesystem::path> folders;
    // How old an empty or unreadable lock file must be to count as stale.
    std::chrono::seconds unreadable_grace{5};
    // Where the replacement of a stale lock is reported; by default standard error.
    std::ostream* err = nullptr;
};

// The name of process `pid`'s program ("minicom"); empty when it cannot be read.
std::string program_of(pid_t pid);

// The other processes that have `port` open, as "process 4081 (minicom)"
// separated by commas; empty when none can be seen (another user's
// processes are hidden from all but root).
std::string port_holders(const std::string& port);

// The folders serial programs put their lock files in, in the order they try them.
std::vector<std::filesystem::path> usual_lock_folders();

// The lock file's name for a port: "LCK..ttyUSB0" for /dev/ttyUSB0 (and for a
// link to it), "LCK..pts_3" for /dev/pts/3.
std::string lock_file_name(const std::string& port);

class PortLock {
public:
    // Takes the lock of `port`, replacing a stale one. Throws IoError naming
    // the port, the lock file and its process when a live process holds it.
    // Takes nothing when no lock folder can be written: the port's own lock
    // (flock on the device) still keeps other programs off.
    PortLock(const std::string& port, PortLockOptions options = {});
    // Removes the lock file, unless it is no longer ours or this is a child
    // process that inherited the lock: that one only lets go of its copy.
    ~PortLock();

    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // The lock file taken; empty when none could be written.
    const std::filesystem::path& file() const { return file_; }

private:
    // Creates our lock file; false when one appeared there meanwhile.
    bool create(const std::filesystem::path& path);

    std::string port_;
    PortLockOptions options_;
    std::filesystem::path file_;
    int fd_ = -1;      // our lock file, held with flock() while the lock is ours
    pid_t owner_ = 0;  // the process that took the lock
};

}  // namespace kvtrn5
