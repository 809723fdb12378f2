/*
 * Answers every request from one in-memory copy of the settings, which the store's mutex guards,
 * and passes each edit on to the store to be written. Limits and named positions go through
 * change() with a lambda that edits the content and returns whether there is anything to keep; it
 * throws before touching the content when the edit is refused. Learned speeds and the step size go
 * through set_behind() instead and are written later. What is read from disk enters through take()
 * under the mutex, and finish() follows once the mutex is released. Getters hand out copies, so a
 * caller never holds a reference into the shared content.
 */
#include "settings.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>
#include <iostream>

#include "settings_store.h"

namespace kvtrn5 {
namespace {

constexpr double kDefaultStepSize = 0.1;  // degrees
constexpr int kChannels = 3;

// NaN and infinities fail here. A low equal to the high passes, so 10 to 10 is accepted and 10 to
// 5 is not.
bool finite_limits(const Limits& limits) {
    return std::isfinite(limits.low) && std::isfinite(limits.high) && limits.low <= limits.high;
}

// The match is exact, case and spaces included. The iterator is end() when there is no such name,
// and is no longer valid once the vector grows or shrinks.
std::vector<Preset>::iterator named(std::vector<Preset>& presets, const QString& name) {
    return std::find_if(presets.begin(), presets.end(), [&](const Preset& p) { return p.name == name; });
}

}  // namespace

std::shared_ptr<Settings> settings_from_file(const std::string& file, const char* program) {
    const QString path = file.empty() ? Settings::default_file() : QString::fromStdString(file);
    // The lambda keeps the bare `program` pointer, so that string must live as long as the
    // settings do.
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
    // True when the file lies in the same folder as the default one. Only the absolute paths are
    // compared; symbolic links are not resolved.
    const bool own_folder = QFileInfo(file).absolutePath() == QFileInfo(default_file()).absolutePath();
    store_->file = std::make_unique<SettingsFile>(file, own_folder);
    store_->report = std::move(report);
    const SettingsFile::Read read = store_->file->read();
    Store::Taken taken;
    {
        std::lock_guard<std::mutex> guard(store_->mutex);
        taken = store_->take(read);
        // The first load is not a change, so the first reload() does not report it as one.
        store_->unseen_change = false;
    }
    store_->finish(taken);
}

int Settings::on_problem_change(std::function<void()> changed) {
    std::lock_guard<std::mutex> guard(store_->listeners_mutex);
    const int id = ++store_->last_listener;
    store_->problem_listeners.emplace(id, std::move(changed));
    return id;
}

void Settings::forget_listener(int id) {
    std::lock_guard<std::mutex> guard(store_->listeners_mutex);
    store_->problem_listeners.erase(id);
}

Settings::~Settings() {
    {
        // Set under the mutex so that a writer between testing the flag and going to sleep cannot
        // miss the wake-up below.
        std::lock_guard<std::mutex> guard(store_->mutex);
        store_->stopping = true;
    }
    store_->wake.notify_all();
    // The thread may never have been started, and joining it then would throw. Only after the join
    // does this thread write what is still waiting.
    if (store_->writer.joinable()) store_->writer.join();
    store_->write_behind();
}

QString Settings::file() const { return store_->file ? store_->file->path() : QString(); }

std::optional<Limits> Settings::limits(const std::string& identity, int motor_num) const {
    // Channels count from 0 here. The range is tested first because the array access below does
    // not check it.
    if (motor_num < 0 || motor_num >= kChannels) return std::nullopt;
    std::lock_guard<std::mutex> guard(store_->mutex);
    const auto entry = store_->content.limits.find(QString::fromStdString(identity));
    if (entry == store_->content.limits.end()) return std::nullopt;
    return entry->second.channels[motor_num];
}

void Settings::set_limits(const std::string& identity, int motor_num, std::optional<Limits> limits,
                          const std::string& port_seen) {
    if (identity.empty()) throw SettingsError("limits are kept per controller, and no port is chosen");
    // Messages count channels from 1, so a motor_num of 3 is reported as channel 4.
    if (motor_num < 0 || motor_num >= kChannels)
        throw SettingsError("there is no channel " + std::to_string(motor_num + 1));
    if (limits && !finite_limits(*limits)) throw SettingsError("limits need a low not above the high");
    const QString key = QString::fromStdString(identity);
    store_->change([&](SettingsContent& content) {
        const bool known = content.limits.count(key) != 0;
        // Clearing the limits of an unknown controller leaves nothing to store. Returning here
        // also keeps the lookup below from creating an empty entry.
        if (!known && !limits) return false;
        // Entries still under a legacy port name count towards the maximum too. A controller
        // already known can be changed even when the store is full.
        if (!known && content.limits.size() + content.legacy_limits.size() >= max_limit_entries) {
            throw SettingsError("the limits of at most " + std::to_string(max_limit_entries) +
                                " controllers are kept; nothing was changed");
        }
        ControllerLimits& entry = content.limits[key];
        entry.channels[motor_num] = limits;
        if (!port_seen.empty()) entry.port = QString::fromStdString(port_seen);
        // An entry left empty gives its place back to the maximum. `entry` refers to the erased
        // element afterwards and must not be used past this line.
        if (entry.empty()) content.limits.erase(key);
        return true;
    });
}

std::optional<QString> Settings::adopt_legacy_limits(const std::string& identity, const std::string& port) {
    if (identity.empty() || port.empty()) return std::nullopt;
    const QString key = QString::fromStdString(identity);
    // The port is looked up as given first, then as the file it resolves to, so a link to a device
    // also finds limits kept under the device's own path. A path that does not exist resolves to
    // an empty string and adds no second name.
    QStringList names{legacy_port_key(port)};
    const QString resolved = QFileInfo(QString::fromStdString(port)).canonicalFilePath();
    if (!resolved.isEmpty()) names << legacy_port_key(resolved.toStdString());
    std::lock_guard<std::mutex> guard(store_->mutex);
    SettingsContent& content = store_->content;
    // The controller's own limits win over legacy ones; an entry with nothing in it does not count
    // as its own.
    if (const auto own = content.limits.find(key); own != content.limits.end() && !own->second.empty()) {
        return std::nullopt;
    }
    for (const QString& name : names) {
        const auto legacy = content.legacy_limits.find(name);
        if (legacy == content.legacy_limits.end() || legacy->second.empty()) continue;
        // The adoption is recorded and applied to the memory copy only; nothing is written here.
        // adopt() has to run before the loop below, which reads the channels from the controller's
        // new entry.
        store_->adopted[key] = Adoption{name, QString::fromStdString(port)};
        store_->adopt(content);
        QStringList channels;
        for (int i = 0; i < kChannels; ++i) {
            // Channels 0 and 2 with limits give "1, 3" in the message.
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
    // Trimming serves this test only. The name is stored as given, so "A" and "A " are two
    // positions.
    if (preset.name.trimmed().isEmpty()) throw SettingsError("a named position needs a name");
    for (const auto& target : preset.targets) {
        if (target && !std::isfinite(*target)) throw SettingsError("a named position's targets are numbers");
    }
    store_->change([&](SettingsContent& content) {
        const auto same = named(content.presets, preset.name);
        // A position of the same name is replaced where it stands, which keeps the order and works
        // even at the maximum. Saving an identical one counts as no change.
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
    // Kept apart from the lambda's result: renaming a position to its own name succeeds although
    // there is nothing to write.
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
    // A rate that is zero, negative or not finite is dropped silently, and the one learned before
    // stays.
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
    // The count of installs is noted before the file is read without the mutex, so getters need
    // not wait for the disk. If it has moved on by the time the mutex is taken again, what was
    // read may be out of date and is dropped.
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
        // Taking the flag clears it, so each change is reported by one call only, including one
        // noted before this call.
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
    // The gravest comes first: a fault hides a failed write, and either hides the notes.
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
    // The file is read again under its lock, since it may have been mended after the fault was
    // found; a file that now parses is left where it is.
    const SettingsFile::Read read = store_->file->read();
    std::optional<QByteArray> bytes;
    if (read.exists && read.fault.isEmpty()) {
        if (parse_settings(read.bytes, store_->file->path()).fault.isEmpty()) {
            throw SettingsError(store_->file->path().toStdString() + " was mended meanwhile; nothing was set aside");
        }
        // Only bytes that could be read but do not parse are passed on; when the read itself
        // failed, `bytes` stays empty.
        bytes = read.bytes;
    }
    const QString copy = read.exists ? store_->file->set_aside(bytes) : QString();
    std::lock_guard<std::mutex> guard(store_->mutex);
    const bool unseen = store_->unseen_change;
    // A default Read stands for no file, which empties the store.
    store_->take(SettingsFile::Read{});
    store_->fault.clear();
    store_->unseen_change = unseen;  // the store's own doing
    return copy;
}

}  // namespace kvtrn5
