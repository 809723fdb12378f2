#pragma once
// The inside of Settings: the store as last read from its file, the
// changes waiting to be written behind, and how one change is made to the
// file as it is now. Only settings.cpp and settings_store.cpp read this.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "settings.h"
#include "settings_file.h"
#include "settings_format.h"

namespace kvtrn5 {

// Learned speeds and the step are gathered this long, and written at most
// once in it: a move's end never waits for the disk.
inline constexpr std::chrono::seconds kWriteBehindPeriod{1};

// Bookkeeping set in memory and not written yet.
struct Behind {
    std::map<int, double> speeds;  // steps a second, by pulse duration
    std::optional<double> step;    // degrees

    bool empty() const { return speeds.empty() && !step; }
    void apply_to(SettingsContent& content) const;
    // Forgets what `written` wrote, keeping what was set since.
    void forget(const Behind& written);
};

// Limits an earlier version kept under a port's name, taken for a controller.
struct Adoption {
    QString key;   // the earlier version's key ("dev_ttyUSB0")
    QString port;  // the port it was found through
};

struct Settings::Store {
    std::unique_ptr<SettingsFile> file;  // none: in memory only
    std::function<void(const QString&)> report;
    // Told when problem() may have changed; called with listeners_mutex held,
    // so that a listener that is forgotten is never called afterwards.
    std::mutex listeners_mutex;
    std::map<int, std::function<void()>> problem_listeners;  // guarded by listeners_mutex
    int last_listener = 0;                                   // guarded by listeners_mutex

    // One change of the file at a time from this store (the file's lock
    // keeps other stores and programs out).
    std::mutex io;

    mutable std::mutex mutex;  // guards what follows
    // What readers see: the file as last read, with the adoptions and the
    // bookkeeping not written yet.
    SettingsContent content;
    SettingsFile::Read seen;     // the file as last read or written
    std::uint64_t installs = 0;  // contents taken from the file so far
    // Guards or fault changed, other than by this store's own calls, since the last reload().
    bool unseen_change = false;
    QString fault;
    QStringList notes;
    QString write_problem;
    std::map<QString, Adoption> adopted;  // by controller identity
    Behind behind;
    std::set<QString> reported;
    std::condition_variable wake;
    bool stopping = false;
    std::thread writer;  // started with the first bookkeeping to write

    // What a read brought that needs the file or the report, outside the mutex.
    struct Taken {
        QStringList lines;                  // to report
        std::optional<QByteArray> damaged;  // a copy of these bytes to keep
    };

    // The store made from `read`, when it differs from the one last seen.
    // Call with the mutex held, then finish() without it.
    Taken take(const SettingsFile::Read& read);
    // Keeps the damaged copy and tells what was taken.
    void finish(Taken taken);
    // Moves the adopted earlier limits under their controllers' identities.
    void adopt(SettingsContent& next) const;

    // A change of the guards, made to the file as it is now. `apply` makes
    // it to the content and says whether there is anything to write; it may
    // throw SettingsError to refuse. Throws SettingsError when not kept.
    bool change(const std::function<bool(SettingsContent&)>& apply);

    // Sets bookkeeping in memory at once, and has the writer write it behind.
    void set_behind(const std::function<void(Behind&)>& set);
    // Writes the bookkeeping waiting, if any; never throws.
    void write_behind();

private:
    bool write(const std::function<bool(SettingsContent&)>& apply);
    void tell(const QStringList& lines);
    void note_problem(const SettingsError& error);
    void tell_problem_changed();
    void run_writer();
};

}  // namespace kvtrn5
