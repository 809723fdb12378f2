// The settings store shared by programs: several processes changing one
// file at once lose nothing and see each other's changes through reload();
// every kind of settings path starts or is refused in one line, never hangs,
// and nothing but a regular file is ever written; a lock left by a killed
// program is no obstacle, a lock held too long is an error after the bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <functional>
#include <memory>

#include "settings.h"
#include "settings_peer_plan.h"
#include "settings_test_files.h"

namespace kvtrn5 {
namespace {

using test::file_bytes;
using test::write_file;

// Longer than anything a peer should take: a peer still running by then hangs.
constexpr int kPeerDeadline = 60000;  // ms

// Starts the peer; `as` runs it through another program (setpriv) first.
std::unique_ptr<QProcess> start_peer(const QStringList& arguments, QStringList as = {}) {
    auto peer = std::make_unique<QProcess>();
    if (as.isEmpty()) {
        peer->start(SETTINGS_PEER, arguments);
    } else {
        const QString program = as.takeFirst();
        peer->start(program, as + QStringList{SETTINGS_PEER} + arguments);
    }
    return peer;
}

struct Finished {
    bool in_time = false;
    int status = -1;
    QString out;
    QString err;
};

Finished wait_for(QProcess& peer) {
    Finished finished;
    finished.in_time = peer.waitForFinished(kPeerDeadline);
    if (!finished.in_time) {
        peer.kill();
        peer.waitForFinished();
    }
    finished.status = peer.exitStatus() == QProcess::NormalExit ? peer.exitCode() : -1;
    finished.out = QString::fromLocal8Bit(peer.readAllStandardOutput()).trimmed();
    finished.err = QString::fromLocal8Bit(peer.readAllStandardError()).trimmed();
    return finished;
}

class SettingsPeers : public ::testing::TestWithParam<int> {
protected:
    QTemporaryDir folder;
};

TEST_P(SettingsPeers, ChangingOneFileAtOnceLoseNothingAndSeeEachOther) {
    const int peers = GetParam();
    const QString file = folder.filePath("kvtrn5/settings.json");
    std::vector<std::unique_ptr<QProcess>> running;
    for (int peer = 0; peer < peers; ++peer) {
        running.push_back(start_peer({"plan", file, QString::number(peer), QString::number(peers)}));
    }
    for (int peer = 0; peer < peers; ++peer) {
        const Finished finished = wait_for(*running[peer]);
        ASSERT_TRUE(finished.in_time) << "peer " << peer << " hung";
        EXPECT_EQ(finished.status, 0) << "peer " << peer << ": " << finished.err.toStdString();
    }

    Settings settings(file);
    ASSERT_TRUE(settings.fault().isEmpty()) << settings.fault().toStdString();
    const std::vector<Preset> presets = settings.presets();
    std::size_t expected_count = 0;
    for (int peer = 0; peer < peers; ++peer) {
        SCOPED_TRACE("peer " + std::to_string(peer));
        // Each peer's positions are all there, in the order it saved them.
        const std::vector<Preset> expected = test::expected_presets(peer, test::kPeerSteps);
        expected_count += expected.size();
        std::vector<Preset> its;
        for (const Preset& preset : presets) {
            if (std::find(expected.begin(), expected.end(), preset) != expected.end()) its.push_back(preset);
        }
        EXPECT_EQ(its, expected);
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_EQ(settings.limits(test::peer_identity(peer), channel),
                      test::expected_limits(channel, test::kPeerSteps));
        }
        EXPECT_EQ(settings.steps_per_second(test::peer_pulse(peer)), 100.0 + test::kPeerSteps - 1);
    }
    EXPECT_EQ(presets.size(), expected_count) << "nothing beyond the plan";
}

INSTANTIATE_TEST_SUITE_P(TwoAndThree, SettingsPeers, ::testing::Values(2, 3));

// Makes the settings path of one kind in `folder`; returns the path.
using MakePath = std::function<QString(const QTemporaryDir& folder)>;

QString made_fifo(const QTemporaryDir& folder) {
    const QString path = folder.filePath("settings.json");
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
}

QString made_link(const QTemporaryDir& folder, const QString& target) {
    const QString path = folder.filePath("settings.json");
    return QFile::link(target, path) ? path : QString();
}

bool is_null_device() {
    struct stat status {};
    return ::stat("/dev/null", &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) == 1 &&
           minor(status.st_rdev) == 3;
}

enum class Outcome { Kept, NotKept, Refused };

struct PathKind {
    const char* what;
    MakePath make;
    Outcome outcome;
    const char* said;  // part of the one line the probe prints; "" when kept
};

std::vector<PathKind> path_kinds() {
    return {
        {"a regular file",
         [](const QTemporaryDir& f) {
             const QString path = f.filePath("settings.json");
             return write_file(path, R"({"format": 2, "presets": [{"name": "far"}]})") ? path : QString();
         },
         Outcome::Kept, ""},
        {"an absent file", [](const QTemporaryDir& f) { return f.filePath("settings.json"); }, Outcome::Kept, ""},
        {"an absent folder", [](const QTemporaryDir& f) { return f.filePath("a/b/settings.json"); }, Outcome::Kept, ""},
        {"a folder",
         [](const QTemporaryDir& f) {
             const QString path = f.filePath("settings.json");
             return QDir().mkpath(path) ? path : QString();
         },
         Outcome::Refused, "is a folder, not a regular file; the settings are kept only in a regular file"},
        {"a FIFO", made_fifo, Outcome::Refused, "is a FIFO, not a regular file"},
        {"a device", [](const QTemporaryDir&) { return QString("/dev/null"); }, Outcome::Refused,
         "/dev/null is a device, not a regular file"},
        {"a link to a regular file",
         [](const QTemporaryDir& f) {
             return write_file(f.filePath("real.json"), "{}") ? made_link(f, f.filePath("real.json")) : QString();
         },
         Outcome::Refused, "is a symbolic link, not a regular file"},
        {"a link to a device", [](const QTemporaryDir& f) { return made_link(f, "/dev/null"); }, Outcome::Refused,
         "is a symbolic link, not a regular file"},
        {"a folder that is a file",
         [](const QTemporaryDir& f) {
             return write_file(f.filePath("kvtrn5"), "not a folder") ? f.filePath("kvtrn5/settings.json") : QString();
         },
         Outcome::NotKept, "cannot lock the settings file"},
        {"a lock that is a folder",
         [](const QTemporaryDir& f) {
             const QString path = f.filePath("settings.json");
             return QDir().mkpath(path + ".lock") ? path : QString();
         },
         Outcome::NotKept, "settings.json.lock is a folder, not a regular file"},
        {"a lock that is a link",
         [](const QTemporaryDir& f) {
             const QString path = f.filePath("settings.json");
             return QFile::link("/dev/null", path + ".lock") ? path : QString();
         },
         Outcome::NotKept, "settings.json.lock is a symbolic link, not a regular file"},
    };
}

// Runs the probe on `path`: it opens the store and sets a limit.
void expect_probe(const QString& path, Outcome outcome, const QString& said, const QStringList& as = {}) {
    auto probe = start_peer({"probe", path}, as);
    const Finished finished = wait_for(*probe);
    ASSERT_TRUE(finished.in_time) << "the probe hung";
    const int status = outcome == Outcome::Kept ? 0 : outcome == Outcome::Refused ? 2 : 3;
    EXPECT_EQ(finished.status, status) << finished.out.toStdString() << finished.err.toStdString();
    EXPECT_TRUE(finished.out.contains(said)) << finished.out.toStdString();
    EXPECT_EQ(finished.out.count('\n'), 0) << "one line: " << finished.out.toStdString();
}

TEST(SettingsPaths, EveryKindStartsOrIsRefusedInOneLineAndOnlyARegularFileIsWritten) {
    ASSERT_TRUE(is_null_device());
    for (const PathKind& kind : path_kinds()) {
        SCOPED_TRACE(kind.what);
        QTemporaryDir folder;
        const QString path = kind.make(folder);
        ASSERT_FALSE(path.isEmpty());
        QFileInfo before(path);
        expect_probe(path, kind.outcome, kind.said);
        const QFileInfo after(path);
        if (kind.outcome == Outcome::Kept) {
            EXPECT_TRUE(after.isFile() && !after.isSymLink());
            EXPECT_EQ(Settings(path).limits("test:probe", 0), (Limits{-1.0, 1.0, true}));
        } else {
            EXPECT_EQ(after.isSymLink(), before.isSymLink());
            EXPECT_EQ(after.isDir(), before.isDir());
            EXPECT_FALSE(QFileInfo(path + ".new").exists());
        }
        EXPECT_TRUE(is_null_device()) << "/dev/null was replaced";
    }
}

// A folder the probe cannot write in, root or not: made immutable where the
// file system allows it (that binds root too); else, for root, the probe
// runs as nobody over a folder only root may write; else the folder loses
// its write permission. Gives the folder back when destroyed.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& folder) : folder_(folder) {
        if (QProcess::execute("chattr", {"+i", folder_}) == 0) {
            immutable_ = true;
        } else if (::geteuid() != 0) {
            made_ = set_mode(folder_, 0555);
        } else if (const QString setpriv = QStandardPaths::findExecutable("setpriv"); !setpriv.isEmpty()) {
            // Others may read the file and use the lock, but not write the folder.
            made_ = set_mode(folder_, 0755);
            for (const QString& name : QDir(folder_).entryList(QDir::Files)) {
                made_ = made_ && set_mode(QDir(folder_).filePath(name), name.endsWith(".lock") ? 0666 : 0644);
            }
            as_ = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        made_ = made_ || immutable_;
    }
    ~ReadOnlyFolder() {
        if (immutable_) QProcess::execute("chattr", {"-i", folder_});
        set_mode(folder_, 0700);
    }
    bool made() const { return made_; }
    // How to run the probe so that the folder binds it.
    const QStringList& as() const { return as_; }

private:
    static bool set_mode(const QString& path, mode_t mode) {
        return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    }

    QString folder_;
    bool immutable_ = false;
    bool made_ = false;
    QStringList as_;
};

TEST(SettingsPaths, AFolderNobodyMayWriteStartsAndRefusesChanges) {
    struct Case {
        const char* what;
        bool lock_there;  // the lock file was made before the folder became read-only
        const char* said;
    };
    for (const Case& c : {Case{"no lock file yet", false, "cannot lock the settings file"},
                          Case{"a lock file from before", true, "cannot write the settings to"}}) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        const QString path = folder.filePath("settings.json");
        const QByteArray kept = R"({"format": 2, "presets": [{"name": "far"}]})";
        ASSERT_TRUE(write_file(path, kept));
        if (c.lock_there) {
            ASSERT_TRUE(write_file(path + ".lock", ""));
        }
        ReadOnlyFolder read_only(folder.path());
        if (!read_only.made()) GTEST_SKIP() << "no way here to make a folder this test cannot write";
        expect_probe(path, Outcome::NotKept, c.said, read_only.as());
        EXPECT_EQ(file_bytes(path), kept);
    }
}

TEST(SettingsPaths, ALockLeftByAKilledProgramIsTakenAtOnce) {
    QTemporaryDir folder;
    const QString path = folder.filePath("settings.json");
    auto holder = start_peer({"hold", path});
    ASSERT_TRUE(holder->waitForReadyRead(kPeerDeadline));
    ASSERT_EQ(holder->readLine().trimmed(), "held");
    ::kill(static_cast<pid_t>(holder->processId()), SIGKILL);
    ASSERT_TRUE(holder->waitForFinished(kPeerDeadline));
    ASSERT_TRUE(QFileInfo(path + ".lock").exists()) << "the lock file stays behind";
    expect_probe(path, Outcome::Kept, "");
}

TEST(SettingsPaths, ALockHeldLongerThanTheBoundIsAnErrorNamingItsHolder) {
    QTemporaryDir folder;
    const QString path = folder.filePath("settings.json");
    auto holder = start_peer({"hold", path});
    ASSERT_TRUE(holder->waitForReadyRead(kPeerDeadline));
    ASSERT_EQ(holder->readLine().trimmed(), "held");
    expect_probe(
        path, Outcome::NotKept,
        QString("the settings file %1 is locked by another program (settings_peer, pid %2); nothing was changed")
            .arg(path)
            .arg(holder->processId()));
    holder->kill();
    holder->waitForFinished(kPeerDeadline);
}

}  // namespace
}  // namespace kvtrn5
