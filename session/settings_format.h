#pragma once
// The settings file's layout: what it holds, read and checked from its JSON,
// and written back. A person may edit the file by hand, so a mistake is
// named (the file, the entry, why) and the whole file distrusted, never a
// guard quietly dropped. The earlier layout (limits under port paths,
// presets under numbered keys) is read too and written in the current one.
//
//   {"format": 2,
//    "limits": {"<controller identity>": {"port": "/dev/ttyUSB0",
//                                         "motor1": {"low": -10, "high": 30, "enabled": true}}},
//    "legacy_limits": {"dev_ttyUSB0": {"motor2": {...}}},   earlier limits not yet claimed by a controller
//    "presets": [{"name": "far", "motor1": 10.0, "motor2": 700.0}],   a channel left out stays
//    "speeds": {"pulse100": 5000.0},
//    "window": {"step": 0.1}}
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings.h"

namespace kvtrn5 {

inline constexpr int kSettingsFormat = 2;

// One controller's soft limits, per channel.
struct ControllerLimits {
    QString port;  // where it was last seen, for a person reading the file
    std::array<std::optional<Limits>, 3> channels{};
    bool empty() const;
    bool operator==(const ControllerLimits&) const = default;
};

struct SettingsContent {
    std::map<QString, ControllerLimits> limits;         // by controller identity
    std::map<QString, ControllerLimits> legacy_limits;  // by an earlier version's port key ("dev_ttyUSB0")
    std::vector<Preset> presets;                        // in the order they were saved
    std::map<int, double> speeds;                       // steps a second, by pulse duration
    std::optional<double> step;                         // the window's fine step, degrees
    QJsonObject other;                                  // keys this version does not know, kept as they are
    bool operator==(const SettingsContent&) const = default;
};

struct ReadSettings {
    SettingsContent content;
    // Why the file cannot be trusted, naming it and the entry ("" when it can).
    QString fault;
    // Bookkeeping entries (speeds, step) that were mistyped and are ignored.
    QStringList notes;
};

// Reads the file's bytes; `file` names it in the fault and the notes.
// Empty bytes are an empty store.
ReadSettings parse_settings(const QByteArray& bytes, const QString& file);

// The content in the current layout, indented for a person to read.
QByteArray settings_json(const SettingsContent& content);

// The key an earlier version kept a port's limits under: "/dev/ttyUSB0" -> "dev_ttyUSB0".
QString legacy_port_key(const std::string& port);

}  // namespace kvtrn5
