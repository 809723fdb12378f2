#pragma once
// What the program keeps between runs, in the user's config folder
// ($XDG_CONFIG_HOME/kvtrn5/settings.json, ~/.config/kvtrn5/ by default):
// soft limits per controller and channel, named positions, how fast moves
// went at each pulse duration (for the estimate of a move's time), and the
// window's step size. Nothing the controller must know lives here.
//
// One file is shared by every program of the user (the window, the SCPI and
// Tango servers, several of each), and a person may edit it by hand. Each
// change is made to the file as it is now, one entry alone, under a lock:
// nothing another program wrote is lost. reload() takes in another
// program's changes.
//
// The guards (limits and named positions) are kept or the asker is told:
// their changes are written at once and throw SettingsError when they could
// not be. Learned speeds and the step are bookkeeping, written behind on a
// thread of the store, at most once a second; a failure there is reported.
// A damaged or mistyped file is never taken for "no limits": fault() names
// the entry, a copy is kept beside it, and nothing overwrites it until the
// operator mends it or sets it aside.
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings_bounds.h"

namespace kvtrn5 {

// A channel's soft limits: the lowest and highest absolute angle it may be
// sent to, degrees, low <= high; kept when switched off, so that switching
// them on again brings them back.
struct Limits {
    double low = 0.0;
    double high = 0.0;
    bool enabled = true;
    bool operator==(const Limits&) const = default;
    bool contains(double angle) const { return angle >= low && angle <= high; }
};

// A named position: target angles for one or more channels.
struct Preset {
    QString name;
    std::array<std::optional<double>, 3> targets{};  // degrees; none: the channel stays where it is
    bool operator==(const Preset&) const = default;
};

// A settings file that cannot hold settings, or a change of the guards that
// was not kept (nothing was changed), in one line for the operator.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Settings {
public:
    // Where the settings live unless told otherwise.
    static QString default_file();

    // Reads `file`. Throws SettingsError when something other than a
    // regular file is there (a device, FIFO, folder or symbolic link); an
    // absent file is an empty store. `report` hears of each distinct
    // problem once, on any thread.
    explicit Settings(const QString& file, std::function<void(const QString&)> report = {});
    // Settings that live only as long as the program (tests, the demo's self-test).
    Settings();
    // Writes what is still to be written (bounded by the lock's wait).
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The file, "" in memory only.
    QString file() const;

    // Soft limits of a controller (its port_identity()) and channel (0 to 2).
    std::optional<Limits> limits(const std::string& identity, int motor_num) const;
    // Sets or clears one channel's limits; `port_seen` is noted beside them
    // for a person reading the file. Throws SettingsError when not kept.
    void set_limits(const std::string& identity, int motor_num, std::optional<Limits> limits,
                    const std::string& port_seen = {});
    // Limits an earlier version kept under the name of `port` (as given, or
    // as it resolves) become the controller's, when it has none of its own:
    // they are used at once and moved under its identity with the next
    // change. Says what was carried over; none when nothing was.
    std::optional<QString> adopt_legacy_limits(const std::string& identity, const std::string& port);

    // The named positions, in the order they were saved.
    std::vector<Preset> presets() const;
    // Adds the position, or replaces the one of that name. Throws
    // SettingsError when not kept (or when max_presets are there already).
    void save_preset(const Preset& preset);
    // False when there is no `name` (or `new_name` is another's). Both throw
    // SettingsError when not kept.
    bool rename_preset(const QString& name, const QString& new_name);
    bool delete_preset(const QString& name);

    // Steps a second that moves made at a pulse duration, as learned. Set at
    // once in memory, written behind; never throws.
    std::optional<double> steps_per_second(int pulse_duration) const;
    void set_steps_per_second(int pulse_duration, double steps_per_second);

    // The window's fine step, degrees; written behind as the speeds are.
    double step_size() const;
    void set_step_size(double degrees);

    // Reads the file again if it changed on disk. True when the limits, the
    // named positions or the fault changed since the last call, other than
    // by this store's own calls (a change of the guards reads the file
    // first, and may take in another program's changes: they count).
    bool reload();

    // Why the file cannot be trusted, naming it, the entry and why ("" when
    // it can). While there is one, no change is written (the guards' throw).
    QString fault() const;
    // Why changes are not being saved, for the status bar ("" when they are).
    QString problem() const;

    // `changed` runs, on any thread, when problem() may have changed: a write
    // failed, or one succeeded after a failure. It must not block. Returns a
    // number for forget_listener(), after which it is never called again.
    int on_problem_change(std::function<void()> changed);
    void forget_listener(int id);

    // Writes the learned speeds and the step now, if any are waiting.
    void flush();

    // The operator's answer to a fault: the damaged file is moved aside
    // (<file>.damaged-YYYYMMDD-HHMMSS) and the store starts empty. Returns
    // where the file went. Throws SettingsError when there is no fault or
    // it cannot be moved.
    QString set_aside();

private:
    struct Store;
    std::unique_ptr<Store> store_;
};

// A program's settings: those in `file`, or in the default file when it is
// empty; problems with the file are reported on standard error, naming
// `program`. Throws SettingsError for a path that cannot hold settings.
std::shared_ptr<Settings> settings_from_file(const std::string& file, const char* program);

}  // namespace kvtrn5
