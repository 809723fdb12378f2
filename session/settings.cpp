#include "settings.h"

#include <signal.h>

#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "settings_file.h"
#include "settings_format.h"

namespace kvtrn5 {
namespace {

constexpr double kDefaultStepSize = 0.1;  // degrees
// Learned speeds and the step are gathered this long, and written at most
// once in it: a move's end never waits for the disk.
constexpr std::chrono::seconds kWriteBehindPeriod{1};
constexpr int kChannels = 3;

// Bookkeeping set in memory and not written yet.
struct Behind {
    std::map<int, double> speeds;  // steps a second, by pulse duration
    std::optional<double> step;    // degrees

    bool empty() const { return speeds.empty() && !step; }
    void apply_to(SettingsContent& content) const {
        for (const auto& [pulse, rate] : speeds) content.speeds[pulse] = rate;
        if (step) content.step = step;
    }
    // Forgets what `written` wrote, keeping what was set since.
    void forget(const Behind& written) {
        for (const auto& [pulse, rate] : written.speeds) {
            if (speeds.count(pulse) && speeds[pulse] == rate) speeds.erase(pulse);
        }
        if (step == written.step) step.reset();
    }
};

// Limits an earlier version kept under a port's name, taken for a controller.
struct Adoption {
    QString key;   // the earlier version's key ("dev_ttyUSB0")
    QString port;  // the port it was found through
};

bool same_guards(const SettingsContent& a, const SettingsContent& b) {
    return a.limits == b.limits && a.legacy_limits == b.legacy_limits && a.presets == b.presets;
}

bool finite_limits(const Limits& limits) {
    return std::isfinite(limits.low) && std::isfinite(limits.high) && limits.low <= limits.high;
}

std::vector<Preset>::iterator named(std::vector<Preset>& presets, const QString& name) {
    return std::find_if(presets.begin(), presets.end(), [&](const Preset& p) { return p.name == name; });
}

}  // namespace

struct Settings::Store {
    std::unique_ptr<SettingsFile> file;  // none: in memory only
    std::function<void(const QString&)> report;

    // One change of the file at a time from this store (the file's lock
    // keeps other stores and programs out).
    std::mutex io;

    mutable std::mutex mutex;  // guards what follows
    // What readers see: the file as last read, with the adoptions and the
    // bookkeeping not written yet.
    SettingsContent content;
    SettingsFile::Read seen;  // the file as last read or written
    std::uint64_t installs = 0;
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

    // The store made from `read`; call with the mutex held.
    Taken take(const SettingsFile::Read& read) {
        Taken taken;
        if (read.exists == seen.exists && read.bytes == seen.bytes && read.fault == seen.fault) return taken;
        seen = read;
        ++installs;
        ReadSettings parsed = read.fault.isEmpty() ? parse_settings(read.bytes, file->path()) : ReadSettings{};
        if (!read.fault.isEmpty()) parsed.fault = read.fault;
        if (!parsed.fault.isEmpty()) {
            if (parsed.fault != fault) {
                fault = parsed.fault;
                unseen_change = true;
                taken.lines << fault;
                if (read.fault.isEmpty()) taken.damaged = read.bytes;
            }
            return taken;  // the last good content stays, for what it is worth
        }
        if (!fault.isEmpty()) {
            fault.clear();
            unseen_change = true;
            wake.notify_all();  // the bookkeeping may be written again
        }
        notes = parsed.notes;
        taken.lines << notes;
        SettingsContent next = std::move(parsed.content);
        adopt(next);
        behind.apply_to(next);
        if (!same_guards(next, content)) unseen_change = true;
        content = std::move(next);
        return taken;
    }

    // Moves the adopted earlier limits under their controllers' identities.
    void adopt(SettingsContent& next) const {
        for (const auto& [identity, adoption] : adopted) {
            const auto legacy = next.legacy_limits.find(adoption.key);
            if (legacy == next.legacy_limits.end()) continue;
            ControllerLimits& own = next.limits[identity];
            if (!own.empty()) continue;
            own = legacy->second;
            own.port = adoption.port;
            next.legacy_limits.erase(legacy);
        }
    }

    // Keeps the damaged copy and tells what was taken, outside the mutex.
    void finish(Taken taken) {
        if (taken.damaged && !taken.lines.isEmpty()) {
            try {
                taken.lines.front() += "; a copy is kept as " + file->keep_damaged_copy(*taken.damaged);
            } catch (const SettingsError& error) {
                taken.lines << QString::fromStdString(error.what());
            }
        }
        tell(taken.lines);
    }

    // Reports each line not reported before.
    void tell(const QStringList& lines) {
        for (const QString& line : lines) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (!reported.insert(line).second) continue;
            }
            if (report) report(line);
        }
    }

    void note_problem(const SettingsError& error) {
        const QString problem = QString::fromStdString(error.what());
        {
            std::lock_guard<std::mutex> guard(mutex);
            write_problem = problem;
        }
        tell({problem});
    }

    // Under the file's lock: the file read afresh, `apply` made to it (it
    // says whether there is anything to write; it may throw SettingsError to
    // refuse), the result written. Call with `io` held. Throws SettingsError.
    bool write(const std::function<bool(SettingsContent&)>& apply) {
        std::optional<SettingsFile::Lock> lock;
        SettingsFile::Read read;
        try {
            lock.emplace(file->lock());
            read = file->read();
        } catch (const SettingsError& error) {
            note_problem(error);
            throw;
        }
        SettingsContent next;
        Behind writing;
        Taken taken;
        {
            std::lock_guard<std::mutex> guard(mutex);
            taken = take(read);
        }
        finish(taken);
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!fault.isEmpty()) throw SettingsError((fault + "; nothing was changed").toStdString());
            next = content;
            writing = behind;
        }
        if (!apply(next)) return false;
        const QByteArray bytes = settings_json(next);
        try {
            if (static_cast<std::size_t>(bytes.size()) > max_settings_bytes) {
                throw SettingsError("the settings would be larger than the " +
                                    std::to_string(max_settings_bytes / 1024) +
                                    " KiB the file may hold; nothing was changed");
            }
            file->replace(bytes);
        } catch (const SettingsError& error) {
            note_problem(error);
            throw;
        }
        std::lock_guard<std::mutex> guard(mutex);
        seen = SettingsFile::Read{true, bytes, {}};
        ++installs;
        content = std::move(next);
        behind.forget(writing);
        behind.apply_to(content);
        notes.clear();
        write_problem.clear();
        return true;
    }

    // A change of the guards: made to the file as it is now, or refused.
    bool change(const std::function<bool(SettingsContent&)>& apply) {
        if (!file) {
            std::lock_guard<std::mutex> guard(mutex);
            SettingsContent next = content;
            if (!apply(next)) return false;
            content = std::move(next);
            return true;
        }
        std::lock_guard<std::mutex> io_guard(io);
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!fault.isEmpty()) {
                throw SettingsError(
                    (fault + "; nothing is changed until the file is mended or set aside").toStdString());
            }
        }
        return write(apply);
    }

    // Writes the bookkeeping waiting, if any; never throws.
    void write_behind() {
        if (!file) return;
        std::lock_guard<std::mutex> io_guard(io);
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (behind.empty() || !fault.isEmpty()) return;
        }
        try {
            write([](SettingsContent&) { return true; });
        } catch (const SettingsError&) {
            // Told through report and problem(); tried again after a while.
        }
    }

    void set_behind(const std::function<void(Behind&)>& set) {
        std::lock_guard<std::mutex> guard(mutex);
        Behind change;
        set(change);
        change.apply_to(content);
        if (!file) return;
        set(behind);
        if (!writer.joinable()) writer = std::thread([this] { run_writer(); });
        wake.notify_all();
    }

    void run_writer() {
        // The program's signals are for its other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || (!behind.empty() && fault.isEmpty()); });
            // What comes in the period goes in one write.
            if (stopping || wake.wait_for(lock, kWriteBehindPeriod, [this] { return stopping; })) return;
            lock.unlock();
            write_behind();
            lock.lock();
        }
    }
};

std::shared_ptr<Settings> settings_from_file(const std::string& file, const char* program) {
    const QString path = file.empty() ? Settings::default_file() : QString::fromStdString(file);
    return std::make_shared<Settings>(path, [program](const QString& problem) {
        std::cerr << program << ": " << problem.toStdString() << std::endl;
    });
}

QString Settings::default_file() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/kvtrn5/settings.json";
}

Settings::Settings() : store_(std::make_unique<Store>()) {}

Settings::Settings(const QString& file, std::function<void(const QString&)> report)
    : store_(std::make_unique<Store>()) {
    const bool own_folder = QFileInfo(file).absolutePath() == QFileInfo(default_file()).absolutePath();
    store_->file = std::make_unique<SettingsFile>(file, own_folder);
    store_->report = std::move(report);
    const SettingsFile::Read read = store_->file->read();
    Store::Taken taken;
    {
        std::lock_guard<std::mutex> guard(store_->mutex);
        taken = store_->take(read);
        store_->unseen_change = false;
    }
    store_->finish(taken);
}

Settings::~Settings() {
    {
        std::lock_guard<std::mutex> guard(store_->mutex);
        store_->stopping = true;
    }
    store_->wake.notify_all();
    if (store_->writer.joinable()) store_->writer.join();
    store_->write_behind();
}

QString Settings::file() const { return store_->file ? store_->file->path() : QString(); }

std::optional<Limits> Settings::limits(const std::string& identity, int motor_num) const {
    if (motor_num < 0 || motor_num >= kChannels) return std::nullopt;
    std::lock_guard<std::mutex> guard(store_->mutex);
    const auto entry = store_->content.limits.find(QString::fromStdString(identity));
    if (entry == store_->content.limits.end()) return std::nullopt;
    return entry->second.channels[motor_num];
}

void Settings::set_limits(const std::string& identity, int motor_num, std::optional<Limits> limits,
                          const std::string& port_seen) {
    if (identity.empty()) throw SettingsError("limits are kept per controller, and no port is chosen");
    if (motor_num < 0 || motor_num >= kChannels)
        throw SettingsError("there is no channel " + std::to_string(motor_num + 1));
    if (limits && !finite_limits(*limits)) throw SettingsError("limits need a low not above the high");
    const QString key = QString::fromStdString(identity);
    store_->change([&](SettingsContent& content) {
        const bool known = content.limits.count(key) != 0;
        if (!known && !limits) return false;
        if (!known && content.limits.size() + content.legacy_limits.size() >= max_limit_entries) {
            throw SettingsError("the limits of at most " + std::to_string(max_limit_entries) +
                                " controllers are kept; nothing was changed");
        }
        ControllerLimits& entry = content.limits[key];
        entry.channels[motor_num] = limits;
        if (!port_seen.empty()) entry.port = QString::fromStdString(port_seen);
        if (entry.empty()) content.limits.erase(key);
        return true;
    });
}

std::optional<QString> Settings::adopt_legacy_limits(const std::string& identity, const std::string& port) {
    if (identity.empty() || port.empty()) return std::nullopt;
    const QString key = QString::fromStdString(identity);
    QStringList names{legacy_port_key(port)};
    const QString resolved = QFileInfo(QString::fromStdString(port)).canonicalFilePath();
    if (!resolved.isEmpty()) names << legacy_port_key(resolved.toStdString());
    std::lock_guard<std::mutex> guard(store_->mutex);
    SettingsContent& content = store_->content;
    if (const auto own = content.limits.find(key); own != content.limits.end() && !own->second.empty()) {
        return std::nullopt;
    }
    for (const QString& name : names) {
        const auto legacy = content.legacy_limits.find(name);
        if (legacy == content.legacy_limits.end() || legacy->second.empty()) continue;
        store_->adopted[key] = Adoption{name, QString::fromStdString(port)};
        store_->adopt(content);
        QStringList channels;
        for (int i = 0; i < kChannels; ++i) {
            if (content.limits[key].channels[i]) channels << QString::number(i + 1);
        }
        return "the soft limits of channel " + channels.join(", ") + " kept for " + QString::fromStdString(port) +
               " by an earlier version now guard controller " + key + " (stored under that name with the next change)";
    }
    return std::nullopt;
}

std::vector<Preset> Settings::presets() const {
    std::lock_guard<std::mutex> guard(store_->mutex);
    return store_->content.presets;
}

void Settings::save_preset(const Preset& preset) {
    if (preset.name.trimmed().isEmpty()) throw SettingsError("a named position needs a name");
    for (const auto& target : preset.targets) {
        if (target && !std::isfinite(*target)) throw SettingsError("a named position's targets are numbers");
    }
    store_->change([&](SettingsContent& content) {
        const auto same = named(content.presets, preset.name);
        if (same != content.presets.end()) {
            if (*same == preset) return false;
            *same = preset;
        } else if (content.presets.size() >= max_presets) {
            throw SettingsError("at most " + std::to_string(max_presets) +
                                " named positions are kept: delete one first; nothing was changed");
        } else {
            content.presets.push_back(preset);
        }
        return true;
    });
}

bool Settings::rename_preset(const QString& name, const QString& new_name) {
    if (new_name.trimmed().isEmpty()) return false;
    bool renamed = false;
    store_->change([&](SettingsContent& content) {
        const auto preset = named(content.presets, name);
        if (preset == content.presets.end()) return false;
        if (new_name != name && named(content.presets, new_name) != content.presets.end()) return false;
        renamed = true;
        if (new_name == name) return false;
        preset->name = new_name;
        return true;
    });
    return renamed;
}

bool Settings::delete_preset(const QString& name) {
    return store_->change([&](SettingsContent& content) {
        const auto preset = named(content.presets, name);
        if (preset == content.presets.end()) return false;
        content.presets.erase(preset);
        return true;
    });
}

std::optional<double> Settings::steps_per_second(int pulse_duration) const {
    std::lock_guard<std::mutex> guard(store_->mutex);
    const auto rate = store_->content.speeds.find(pulse_duration);
    if (rate == store_->content.speeds.end()) return std::nullopt;
    return rate->second;
}

void Settings::set_steps_per_second(int pulse_duration, double steps_per_second) {
    if (!std::isfinite(steps_per_second) || steps_per_second <= 0.0) return;
    store_->set_behind([&](Behind& behind) { behind.speeds[pulse_duration] = steps_per_second; });
}

double Settings::step_size() const {
    std::lock_guard<std::mutex> guard(store_->mutex);
    return store_->content.step.value_or(kDefaultStepSize);
}

void Settings::set_step_size(double degrees) {
    if (!std::isfinite(degrees) || degrees <= 0.0) return;
    store_->set_behind([&](Behind& behind) { behind.step = degrees; });
}

bool Settings::reload() {
    if (!store_->file) return false;
    std::uint64_t installs = 0;
    {
        std::lock_guard<std::mutex> guard(store_->mutex);
        installs = store_->installs;
    }
    const SettingsFile::Read read = store_->file->read();
    Store::Taken taken;
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(store_->mutex);
        // A change written meanwhile read the file itself, at least as late as this.
        if (store_->installs == installs) taken = store_->take(read);
        changed = std::exchange(store_->unseen_change, false);
    }
    store_->finish(taken);
    return changed;
}

QString Settings::fault() const {
    std::lock_guard<std::mutex> guard(store_->mutex);
    return store_->fault;
}

QString Settings::problem() const {
    std::lock_guard<std::mutex> guard(store_->mutex);
    if (!store_->fault.isEmpty()) return store_->fault;
    if (!store_->write_problem.isEmpty()) return store_->write_problem;
    return store_->notes.join("; ");
}

void Settings::flush() { store_->write_behind(); }

QString Settings::set_aside() {
    if (!store_->file) throw SettingsError("the settings are kept in memory only; there is no file to set aside");
    std::lock_guard<std::mutex> io_guard(store_->io);
    {
        std::lock_guard<std::mutex> guard(store_->mutex);
        if (store_->fault.isEmpty()) {
            throw SettingsError(store_->file->path().toStdString() + " is sound; nothing was set aside");
        }
    }
    const SettingsFile::Lock lock = store_->file->lock();
    const SettingsFile::Read read = store_->file->read();
    std::optional<QByteArray> bytes;
    if (read.exists && read.fault.isEmpty()) {
        if (parse_settings(read.bytes, store_->file->path()).fault.isEmpty()) {
            throw SettingsError(store_->file->path().toStdString() + " was mended meanwhile; nothing was set aside");
        }
        bytes = read.bytes;
    }
    const QString copy = read.exists ? store_->file->set_aside(bytes) : QString();
    std::lock_guard<std::mutex> guard(store_->mutex);
    const bool unseen = store_->unseen_change;
    store_->take(SettingsFile::Read{});
    store_->fault.clear();
    store_->unseen_change = unseen;  // the store's own doing
    return copy;
}

}  // namespace kvtrn5
