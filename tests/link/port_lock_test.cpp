// The port's lock file against the lock files other serial programs leave:
// a live one of any kind is honoured and left as it was, a stale one is
// replaced with one line on the error stream, and ours is one that a UUCP
// reader and Qt's reader both honour.
#include "port_lock.h"

#include <gtest/gtest.h>

#include <QLockFile>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "link_errors.h"
#include "posix_serial_port.h"
#include "pty_controller.h"

namespace kvtrn5 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that lives until the test lets it go.
class LiveProcess {
public:
    // The pipe is made before the fork so that both processes share it. The child blocks in read()
    // until the last write end is closed.
    LiveProcess() {
        if (::pipe(go_) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go_[1]);
            // The child has closed its own copy of the write end by now; with that open, its read
            // would never meet the end of the pipe and the destructor would wait for ever.
            char byte;
            [[maybe_unused]] const auto got = ::read(go_[0], &byte, 1);
            ::_exit(0);
        }
        ::close(go_[0]);
    }
    // Closing comes before waiting: it ends the child's read with 0 bytes, the child exits, and
    // waitpid() then reaps it.
    ~LiveProcess() {
        ::close(go_[1]);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;
    pid_t pid() const { return pid_; }

private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// The id of a process that has ended.
pid_t ended_process() {
    // The parent has to reap the child before the id is of use: an unreaped child is a zombie, and
    // its id still counts as an existing process.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Follows links, and gives an empty string for a file that cannot be opened as well as for an
// empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The id right-aligned in ten columns plus a newline, 11 characters in all: 1234 becomes six
// spaces, "1234" and the newline. expect_ours compares just that many.
std::string uucp(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// The four raw bytes in the machine's own order. The length is passed because the bytes may hold
// zeros: 1234 is D2 04 00 00 on a little-endian machine, and a plain C string would stop at the
// third.
std::string binary(pid_t pid) {
    const std::int32_t value = pid;
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The id stands unpadded on the first line, with four more lines after it.
std::string qt_format(pid_t pid) { return std::to_string(pid) + "\nminicom\nvm\n0123abcd\nfeed-beef\n"; }

// True when another open file description can take the flock: nobody holds it.
bool nobody_holds(const fs::path& path) {
    // flock() belongs to the open file description, so this separate open conflicts even with a
    // lock held by this same process. Closing it leaves the holder's lock in place, which would
    // not be so with fcntl() record locks.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file counts as held by nobody, so expect_ours fails on it too.
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class PortLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the folder's real name over the X's, so it needs a string it may
        // change.
        std::string pattern = (fs::temp_directory_path() / "port-lock-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // The lock reports into the fixture's err, so a test can read what was said and also check
    // that nothing was.
    PortLockOptions options() {
        PortLockOptions o;
        o.folders = {folder};
        o.err = &err;
        return o;
    }

    fs::path lock_path() const { return folder / "LCK..ttyKV0"; }

    void plant(const std::string& content, std::chrono::seconds age) {
        { std::ofstream(lock_path(), std::ios::binary) << content; }
        // The stream above is closed by its own block first; a write flushed after this call would
        // set the file's time back to now.
        make_old(lock_path(), age);
    }

    // Dates a file by its age in whole seconds; a negative age lies in the future, so -3600s is an
    // hour ahead. A link is dated itself, not its target, which APlantedLinkIsNeverFollowed relies
    // on.
    static void make_old(const fs::path& path, std::chrono::seconds age) {
        const auto when = std::chrono::system_clock::now() - age;
        const timespec stamp{std::chrono::system_clock::to_time_t(when), 0};
        const timespec times[2] = {stamp, stamp};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Ours means three things at once: the padded id comes first, a plain decimal read finds the
    // same id, and the file is held with flock(). Text after the first 11 characters is allowed.
    void expect_ours(const fs::path& path) {
        const std::string content = read_file(path);
        EXPECT_EQ(content.substr(0, 11), uucp(::getpid())) << content;
        // A UUCP reader takes the leading decimal.
        int pid = 0;
        EXPECT_EQ(std::sscanf(content.c_str(), "%d", &pid), 1);
        EXPECT_EQ(pid, ::getpid());
        EXPECT_FALSE(nobody_holds(path)) << "our lock file is not held with flock()";
    }

    fs::path folder;
    std::ostringstream err;
};

TEST_F(PortLockTest, ALockFileFoundIsHonouredWhileItsProcessLivesAndReplacedOnceStale) {
    LiveProcess live;
    const pid_t dead = ended_process();
    // Age decides only where no running or ended process is named: an empty or garbage file is
    // honoured at 0 s and replaced at 60 s. Where an id can be read, the process decides: a live
    // one is honoured even at 3600 s, a dead one replaced even at 0 s.
    const struct {
        const char* what;
        std::string content;
        std::chrono::seconds age;
        bool opened;
    } cases[] = {
        {"live UUCP ASCII", uucp(live.pid()), 0s, false},
        {"live UUCP ASCII, old", uucp(live.pid()), 3600s, false},
        {"live ASCII without padding", std::to_string(live.pid()) + "\n", 60s, false},
        {"live binary", binary(live.pid()), 60s, false},
        {"live Qt lock", qt_format(live.pid()), 60s, false},
        {"dead UUCP ASCII", uucp(dead), 0s, true},
        {"dead binary", binary(dead), 0s, true},
        {"dead Qt lock", qt_format(dead), 0s, true},
        {"empty, fresh", "", 0s, false},
        {"empty, old", "", 60s, true},
        {"garbage, fresh", "locked by bob\n", 0s, false},
        {"garbage, old", "locked by bob\n", 60s, true},
        {"negative id, old", "-42\n", 60s, true},
        {"dated in the future (clock put back), empty", "", -3600s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the text of the case before, so that the count of exactly one line below is this
        // case's alone.
        err.str("");
        plant(c.content, c.age);
        // Declared outside the try so that a lock taken can be released after the checks. If the
        // constructor throws, it stays empty and the reset below does nothing.
        std::optional<PortLock> lock;
        try {
            lock.emplace("/dev/ttyKV0", options());
            EXPECT_TRUE(c.opened) << "took the port from a live lock";
            EXPECT_EQ(lock->file(), lock_path());
            expect_ours(lock_path());
            const std::string reported = err.str();
            const std::string replaced = "The stale lock file " + lock_path().string() +
                                         " of /dev/ttyKV0 was replaced: ";
            EXPECT_EQ(reported.find(replaced), 0u) << reported;
            EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
        } catch (const IoError& error) {
            EXPECT_FALSE(c.opened) << error.what();
            EXPECT_NE(std::string(error.what())
                          .find("\"/dev/ttyKV0\": it is in use by another program (lock file " + lock_path().string()),
                      std::string::npos)
                << error.what();
            // Holds for the contents that spell the live id in decimal; the binary form is not
            // checked for its owner. The program named is this test's own, as the child was forked
            // without starting another.
            if (c.content.find(std::to_string(live.pid())) != std::string::npos) {
                // Whose it is: the process and its program.
                const std::string owner = "process " + std::to_string(live.pid()) + " (" +
                                          program_invocation_short_name + ")";
                EXPECT_NE(std::string(error.what()).find(owner), std::string::npos) << error.what();
            }
            EXPECT_EQ(read_file(lock_path()), c.content) << "a live lock was touched";
            EXPECT_EQ(err.str(), "");
        }
        // Releasing must remove our file, so this comes before the check that it is gone.
        lock.reset();
        if (c.opened) {
            EXPECT_FALSE(fs::exists(lock_path())) << "our lock file was left behind";
        }
        // Clears the planted file of a refused case; after an opened one there is nothing left,
        // which is no error.
        fs::remove(lock_path());
    }
}

TEST_F(PortLockTest, ALiveLockSurvivesTheAttemptUntouched) {
    LiveProcess live;
    // The age puts the file's time well before the attempt, so a rewrite in place would show in
    // the modification time and a replacement in the inode.
    plant(uucp(live.pid()), 120s);
    struct stat before {};
    ASSERT_EQ(::stat(lock_path().c_str(), &before), 0);
    EXPECT_THROW(PortLock("/dev/ttyKV0", options()), IoError);
    struct stat after {};
    ASSERT_EQ(::stat(lock_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(lock_path()), uucp(live.pid()));
}

TEST_F(PortLockTest, ALockHeldWithFlockIsHonouredWhateverItSays) {
    // By its contents this file is stale, dead id and all, so the refusal below can come only from
    // the flock.
    plant(uucp(ended_process()), 60s);
    const int holder = ::open(lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_THROW(PortLock("/dev/ttyKV0", options()), IoError);
    ::close(holder);
    // The refused attempt left the same file in place; with the holder closed, it is now just a
    // stale one.
    EXPECT_NO_THROW(PortLock("/dev/ttyKV0", options()));
}

TEST_F(PortLockTest, OurOwnIdInAFileNobodyHoldsIsALeftover) {
    // The id named is that of a running process, this one, and the file is fresh. It is replaced
    // all the same because nobody holds its flock.
    plant(uucp(::getpid()), 0s);
    EXPECT_NO_THROW(PortLock("/dev/ttyKV0", options()));
    EXPECT_NE(err.str().find("left by an earlier process"), std::string::npos) << err.str();
}

TEST_F(PortLockTest, ASecondLockOfTheSamePortInThisProcessIsRefused) {
    PortLock first("/dev/ttyKV0", options());
    // The file names our own id here too, but the first lock holds it, which sets this apart from
    // a leftover. The refused attempt must leave the first lock's file held.
    EXPECT_THROW(PortLock("/dev/ttyKV0", options()), IoError);
    expect_ours(lock_path());
}

TEST_F(PortLockTest, APlantedLinkIsNeverFollowed) {
    const fs::path victim = folder / "victim";
    { std::ofstream(victim) << "precious\n"; }
    fs::create_symlink(victim, lock_path());
    // Past the age at which a file naming no process is replaced; the link's own time is set, not
    // the victim's.
    make_old(lock_path(), 60s);
    {
        // The block ends the lock, which frees the name for the second link below.
        PortLock lock("/dev/ttyKV0", options());
        EXPECT_FALSE(fs::is_symlink(lock_path()));
        expect_ours(lock_path());
    }
    EXPECT_EQ(read_file(victim), "precious\n");

    // A fresh one may be a lock being made: honoured, left alone.
    fs::create_symlink(victim, lock_path());
    EXPECT_THROW(PortLock("/dev/ttyKV0", options()), IoError);
    EXPECT_TRUE(fs::is_symlink(lock_path()));
    EXPECT_EQ(read_file(victim), "precious\n");
}

TEST_F(PortLockTest, QtsReaderHonoursOurs) {
    PortLock lock("/dev/ttyKV0", options());
    // With 1 ms Qt may take our file for stale by its age alone, so the file is checked after each
    // attempt, not just the refusal.
    for (const int stale_ms : {30000, 1}) {
        SCOPED_TRACE(stale_ms);
        QLockFile qt(QString::fromStdString(lock_path().string()));
        qt.setStaleLockTime(stale_ms);
        EXPECT_FALSE(qt.tryLock(0));
        EXPECT_EQ(qt.error(), QLockFile::LockFailedError);
        expect_ours(lock_path());
    }
}

TEST_F(PortLockTest, ALiveQtLockIsHonoured) {
    QLockFile qt(QString::fromStdString(lock_path().string()));
    ASSERT_TRUE(qt.tryLock(0));
    // Qt's lock was taken by this very process, so the id in its file is our own, and still the
    // port must be refused.
    EXPECT_THROW(PortLock("/dev/ttyKV0", options()), IoError);
    qt.unlock();
    EXPECT_NO_THROW(PortLock("/dev/ttyKV0", options()));
}

TEST_F(PortLockTest, ALiveLockInAnyFolderIsHonouredAndAStaleOneElsewhereLeftAlone) {
    const fs::path other = folder / "other";
    fs::create_directory(other);
    PortLockOptions o = options();
    o.folders.push_back(other);
    LiveProcess live;
    { std::ofstream(other / "LCK..ttyKV0") << uucp(live.pid()); }
    // The first folder is free; the live lock in the second is enough to refuse the port.
    EXPECT_THROW(PortLock("/dev/ttyKV0", o), IoError);

    { std::ofstream(other / "LCK..ttyKV0") << uucp(ended_process()); }
    PortLock lock("/dev/ttyKV0", o);
    EXPECT_EQ(lock.file(), lock_path()) << "ours goes in the first folder";
    EXPECT_TRUE(fs::exists(other / "LCK..ttyKV0"));
}

TEST_F(PortLockTest, AChildThatDropsAnInheritedLockLeavesItToTheParent) {
    // On the heap so that parent and child can each drop their copy at a chosen moment.
    auto lock = std::make_unique<PortLock>("/dev/ttyKV0", options());
    const pid_t child = ::fork();
    if (child == 0) {
        // The child's descriptor shares the parent's open file description, so unlocking here
        // would unlock for the parent as well, and deleting the file would take the parent's.
        // Leaving by _exit() then skips the fixture's TearDown, which would delete the folder.
        lock.reset();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    expect_ours(lock_path());
    lock.reset();
    EXPECT_FALSE(fs::exists(lock_path()));
}

TEST(LockFileName, IsTheDevicesNameAsOtherProgramsWriteIt) {
    EXPECT_EQ(lock_file_name("/dev/kvtrn5-no-such-port"), "LCK..kvtrn5-no-such-port");
    EXPECT_EQ(lock_file_name("/dev/pts/no-such-pty"), "LCK..pts_no-such-pty");
    // A name outside /dev/ is kept whole.
    EXPECT_EQ(lock_file_name("COM4"), "LCK..COM4");
    test::PtyController controller;
    // For /dev/pts/7 the pieces are "pts" and "7", giving LCK..pts_7: the slash inside the name
    // becomes an underscore.
    EXPECT_EQ(lock_file_name(controller.path()),
              "LCK.." + controller.path().substr(5, 3) + "_" + controller.path().substr(9));
}

TEST_F(PortLockTest, ThePortIsNotOpenedWhileALiveProcessHoldsItsLock) {
    LiveProcess live;  // before the controller's thread: a fork with one thread only
    test::PtyController controller;
    const fs::path path = folder / lock_file_name(controller.path());
    { std::ofstream(path) << uucp(live.pid()); }
    PortLockOptions o = options();
    {
        // This port is destroyed at the end of the block, before the file is read again, so the
        // check covers its clean-up as well as the refused open.
        PosixSerialPort port(o);
        try {
            port.open(controller.path(), LineSettings{});
            FAIL() << "opened a port a live process has locked";
        } catch (const IoError& error) {
            EXPECT_NE(std::string(error.what()).find("in use by another program"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(read_file(path), uucp(live.pid())) << "the live lock was touched, or removed on closing";

    // The process still lives; taking its file away is what lets the port open now. The lock comes
    // with open() and its file goes with close().
    fs::remove(path);
    PosixSerialPort port(o);
    port.open(controller.path(), LineSettings{});
    expect_ours(path);
    port.close();
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kvtrn5
