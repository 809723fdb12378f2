#pragma once
// What the program keeps between runs, in the user's config folder
// ($XDG_CONFIG_HOME/kvtrn5/settings.json, ~/.config/kvtrn5/ by default):
// soft limits per port and channel, named positions, how fast moves went at
// each pulse duration (for the estimate of a move's time), and the window's
// step size. Nothing the controller must know lives here.
//
// It is read and written through QSettings, in a JSON format of our own, so a
// damaged file is told from a good one. Every change is written at once, to a
// temporary file renamed over the old one: a crash never leaves half a file.
// A damaged file is reported once, set aside as "settings.json.damaged", and
// the defaults take its place; a file that cannot be written is reported once
// and the settings last until the program ends.
#include <QSettings>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

class Settings {
public:
    // Where the settings live unless told otherwise.
    static QString default_file();

    // Reads `file`; `report` hears of a damaged or unwritable file, once each.
    explicit Settings(const QString& file, std::function<void(const QString&)> report = {});
    // Settings that live only as long as the program (tests, a read-only home).
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    std::optional<Limits> limits(const std::string& port, int motor_num) const;
    void set_limits(const std::string& port, int motor_num, std::optional<Limits> limits);

    std::vector<Preset> presets() const;
    void set_presets(const std::vector<Preset>& presets);

    // Steps a second that moves made at a pulse duration, as learned.
    std::optional<double> steps_per_second(int pulse_duration) const;
    void set_steps_per_second(int pulse_duration, double steps_per_second);

    // The window's fine step, degrees.
    double step_size() const;
    void set_step_size(double degrees);

    // What went wrong with the file, if anything ("" when nothing did).
    const QString& problem() const { return problem_; }

private:
    QVariant value(const QString& key) const;
    void set_value(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void write();
    void report(const QString& problem);

    std::unique_ptr<QSettings> file_;  // none: in memory only
    QSettings::SettingsMap memory_;    // the settings when there is no file
    std::function<void(const QString&)> report_;
    QString problem_;
    bool write_failed_ = false;
};

// A program's settings: those in `file`, or in the default file when it is
// empty; problems with the file are reported on standard error, naming `program`.
std::shared_ptr<Settings> settings_from_file(const std::string& file, const char* program);

}  // namespace kvtrn5
