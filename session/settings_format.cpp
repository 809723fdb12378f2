/*
 * Turns the bytes of the settings file into ReadSettings and turns SettingsContent back into JSON.
 * On reading, parse_settings checks the JSON, picks the layout from "format", then hands limits
 * and presets to readers that pass the key's path down with each value. A mistake there is thrown
 * as a Fault, caught in parse_settings and reported with empty content, while a mistyped speed or
 * step only adds a note. Writing goes through settings_json, which uses the current layout
 * whichever one was read.
 */
#include "settings_format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>

#include "settings_bounds.h"

namespace kvtrn5 {
namespace {

// Sets how many motor keys are read and written. The fault messages spell out motor1 to motor3 by
// hand, so they have to change along with it.
constexpr int kChannels = 3;

// A mistake in the file: the entry's key and what is wrong with it.
struct Fault {
    // Path from the top of the file, such as "presets/2/name"; list places are counted from one.
    QString key;
    QString why;
};

// Fault is a plain struct, caught by the one handler in parse_settings, so call this only from
// code that runs inside that try block.
[[noreturn]] void fail(const QString& key, const QString& why) { throw Fault{key, why}; }

// Channels count from 0 in the code and from 1 in the file: channel 0 is "motor1".
QString channel_key(int channel) { return QString("motor%1").arg(channel + 1); }

// What a value is, as a person editing the file would say it.
QString kind(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null: return "null";
        case QJsonValue::Bool: return value.toBool() ? "true" : "false";
        case QJsonValue::Double: return QString::number(value.toDouble());
        // Quotes at most 40 characters, so a long text cannot swamp the message.
        case QJsonValue::String: return "the text \"" + value.toString().left(40) + "\"";
        case QJsonValue::Array: return "a list";
        case QJsonValue::Object: return "an object";
        case QJsonValue::Undefined: return "missing";
    }
    return "unknown";
}

// `name` is looked up in the object; `key` is the full path and serves only the message. An absent
// entry and an explicit null get different faults: "is missing" and "is null, not a number".
double number(const QJsonObject& object, const QString& name, const QString& key) {
    const QJsonValue value = object.value(name);
    if (value.isUndefined()) fail(key, "is missing");
    if (!value.isDouble()) fail(key, "is " + kind(value) + ", not a number");
    if (!std::isfinite(value.toDouble())) fail(key, "is not a finite number");
    return value.toDouble();
}

QJsonObject object_at(const QJsonValue& value, const QString& key) {
    if (!value.isObject()) fail(key, "is " + kind(value) + ", not an object");
    return value.toObject();
}

// The match is exact, so "Motor1" and "motor4" both give none; the caller decides whether that is
// a fault.
std::optional<int> channel_of(const QString& name) {
    for (int i = 0; i < kChannels; ++i) {
        if (name == channel_key(i)) return i;
    }
    return std::nullopt;
}

// All three entries are required. Equal bounds pass, but low 10 with high -10 is refused even when
// enabled is false.
Limits channel_limits(const QJsonValue& value, const QString& key) {
    const QJsonObject object = object_at(value, key);
    const double low = number(object, "low", key + "/low");
    const double high = number(object, "high", key + "/high");
    const QJsonValue enabled = object.value("enabled");
    if (enabled.isUndefined()) fail(key + "/enabled", "is missing");
    if (!enabled.isBool()) fail(key + "/enabled", "is " + kind(enabled) + ", not true or false");
    if (low > high) {
        fail(key, "has low " + QString::number(low) + " above high " + QString::number(high));
    }
    return Limits{low, high, enabled.toBool()};
}

ControllerLimits controller_limits(const QJsonValue& value, const QString& key) {
    ControllerLimits limits;
    const QJsonObject object = object_at(value, key);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == "port") {
            // A port that is not a text becomes an empty string here rather than a fault, and
            // limits_json leaves an empty port out.
            limits.port = it->toString();  // only a reminder for the reader
        } else if (const auto channel = channel_of(it.key())) {
            limits.channels[*channel] = channel_limits(*it, key + "/" + it.key());
        } else {
            fail(key + "/" + it.key(), "is not a channel (motor1, motor2 or motor3)");
        }
    }
    return limits;
}

// An absent table is an empty one, but a null is present and so is refused by object_at.
std::map<QString, ControllerLimits> limits_table(const QJsonValue& value, const QString& key) {
    std::map<QString, ControllerLimits> table;
    if (value.isUndefined()) return table;
    const QJsonObject object = object_at(value, key);
    for (auto it = object.begin(); it != object.end(); ++it) {
        table[it.key()] = controller_limits(*it, key + "/" + it.key());
    }
    return table;
}

Preset preset(const QJsonValue& value, const QString& key) {
    const QJsonObject object = object_at(value, key);
    const QJsonValue name = object.value("name");
    if (name.isUndefined()) fail(key + "/name", "is missing");
    // Trimming serves only this check; the name is stored as written, so " A" and "A" count as two
    // names.
    if (!name.isString() || name.toString().trimmed().isEmpty()) {
        fail(key + "/name", "is " + kind(name) + ", not a name");
    }
    Preset preset{name.toString(), {}};
    // From here on faults carry the name as well, as in: presets/2 ("Home")/motor1.
    const QString named = key + " (\"" + preset.name + "\")";
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == "name") continue;
        const auto channel = channel_of(it.key());
        if (!channel) fail(named + "/" + it.key(), "is not a channel (motor1, motor2 or motor3)");
        // A channel left out simply has no target; one that is present must hold a finite number,
        // so null is refused.
        preset.targets[*channel] = number(object, it.key(), named + "/" + it.key());
    }
    return preset;
}

// The current layout keeps presets in a list; the earlier one under keys "001", "002", ...
std::vector<Preset> presets(const QJsonValue& value, bool legacy) {
    std::vector<Preset> presets;
    if (value.isUndefined()) return presets;
    if (legacy) {
        const QJsonObject object = object_at(value, "presets");
        QStringList keys = object.keys();
        // Shorter keys come first, so "999" stays before "1000", which plain text order would
        // reverse. The order matters because the keys are dropped and only the place in the list
        // remains.
        std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;  // "002" before "010"
        });
        for (const QString& key : keys) presets.push_back(preset(object.value(key), "presets/" + key));
    } else {
        if (!value.isArray()) fail("presets", "is " + kind(value) + ", not a list");
        const QJsonArray list = value.toArray();
        // Checked before the entries are read, so an oversized list is refused without building
        // its presets.
        if (static_cast<std::size_t>(list.size()) > max_presets) {
            fail("presets", QString("has %1 entries, more than the %2 kept").arg(list.size()).arg(max_presets));
        }
        for (qsizetype i = 0; i < list.size(); ++i)
            presets.push_back(preset(list[i], QString("presets/%1").arg(i + 1)));
    }
    // Catches the earlier layout, whose entries are counted only once they have been read.
    if (presets.size() > max_presets) {
        fail("presets", QString("has %1 entries, more than the %2 kept").arg(presets.size()).arg(max_presets));
    }
    // Names must be unique. Comparing each with those before it takes at most 4950 comparisons for
    // 100 presets.
    for (std::size_t i = 0; i < presets.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (presets[i].name == presets[j].name) {
                fail(QString("presets/%1").arg(i + 1), "has the name \"" + presets[i].name + "\" of an earlier one");
            }
        }
    }
    return presets;
}

int format_of(const QJsonObject& root) {
    const QJsonValue format = root.value("format");
    // A file without the key is taken as the earlier layout. The number must match exactly: 1.5
    // and the text "2" are both refused.
    if (format.isUndefined()) return 1;
    if (format.isDouble() && (format.toDouble() == 1 || format.toDouble() == kSettingsFormat)) {
        return format.toInt();
    }
    fail("format", "is " + kind(format) + "; this version reads the formats 1 and 2 only (a newer version's file?)");
}

// None for zero, a negative number, a non-number or an absent value, so callers that care must
// tell absent from wrong themselves.
std::optional<double> positive(const QJsonValue& value) {
    if (!value.isDouble() || !std::isfinite(value.toDouble()) || value.toDouble() <= 0.0) return std::nullopt;
    return value.toDouble();
}

// Learned speeds and the step are bookkeeping: a mistyped one is ignored, with a note.
void read_bookkeeping(const QJsonObject& root, ReadSettings& read, const QString& file) {
    const auto note = [&](const QString& key, const QJsonValue& value) {
        read.notes << file + ": " + key + " is " + kind(value) + ", not a positive number; it is ignored";
    };
    const QJsonValue speeds = root.value("speeds");
    if (speeds.isObject()) {
        const QJsonObject object = speeds.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool numbered = false;
            // "pulse200" gives 200. A key without the prefix, or with something other than a whole
            // number after it, leaves `numbered` false or `pulse` at 0 and ends up as a note.
            const int pulse = it.key().startsWith("pulse") ? it.key().mid(5).toInt(&numbered) : 0;
            const auto rate = positive(*it);
            if (numbered && pulse > 0 && rate) {
                read.content.speeds[pulse] = *rate;
            } else {
                note("speeds/" + it.key(), *it);
            }
        }
    } else if (!speeds.isUndefined()) {
        note("speeds", speeds);
    }
    const QJsonValue window = root.value("window");
    // toObject gives an empty object when window is something else, so step is then undefined. The
    // branch below tells the cases apart: an absent window or one without a step passes silently,
    // {"step": 0} is noted as window/step, and a window of 5 is noted as window.
    const QJsonValue step = window.toObject().value("step");
    if (const auto degrees = positive(step)) {
        read.content.step = degrees;
    } else if (!step.isUndefined() || (!window.isUndefined() && !window.isObject())) {
        note(window.isObject() ? "window/step" : "window", window.isObject() ? step : window);
    }
}

QString where_in(const QByteArray& bytes, int offset) {
    const QByteArray before = bytes.left(offset);
    const int line = static_cast<int>(before.count('\n')) + 1;
    const int column = static_cast<int>(offset - (before.lastIndexOf('\n') + 1)) + 1;
    return QString(" line %1, column %2").arg(line).arg(column);
}

QJsonObject limits_json(const std::map<QString, ControllerLimits>& table) {
    QJsonObject object;
    for (const auto& [key, controller] : table) {
        // A controller without limits on a channel is not written, even if it has a port.
        if (controller.empty()) continue;
        QJsonObject entry;
        if (!controller.port.isEmpty()) entry.insert("port", controller.port);
        for (int i = 0; i < kChannels; ++i) {
            if (const auto& limits = controller.channels[i]) {
                entry.insert(channel_key(i),
                             QJsonObject{{"low", limits->low}, {"high", limits->high}, {"enabled", limits->enabled}});
            }
        }
        object.insert(key, entry);
    }
    return object;
}

}  // namespace

bool ControllerLimits::empty() const {
    return std::none_of(channels.begin(), channels.end(), [](const auto& limits) { return limits.has_value(); });
}

ReadSettings parse_settings(const QByteArray& bytes, const QString& file) {
    ReadSettings read;
    // An empty or blank file reads as default settings without a fault, not as damaged JSON.
    if (bytes.trimmed().isEmpty()) return read;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        read.fault = file + where_in(bytes, error.offset) + ": not valid JSON (" + error.errorString() + ")";
        return read;
    }
    if (!document.isObject()) {
        read.fault = file + ": holds " + (document.isArray() ? "a list" : "no object") + ", not the settings object";
        return read;
    }
    const QJsonObject root = document.object();
    try {
        const bool legacy = format_of(root) == 1;
        SettingsContent& content = read.content;
        // Limits of the earlier layout are kept apart, because their keys are of another kind;
        // settings_json writes them back under "legacy_limits".
        if (legacy) {
            content.legacy_limits = limits_table(root.value("limits"), "limits");
        } else {
            content.limits = limits_table(root.value("limits"), "limits");
            content.legacy_limits = limits_table(root.value("legacy_limits"), "legacy_limits");
        }
        // Both tables share one bound: 600 current and 500 earlier entries make 1100 and are
        // refused.
        if (content.limits.size() + content.legacy_limits.size() > max_limit_entries) {
            fail("limits", QString("has %1 controllers, more than the %2 kept")
                               .arg(content.limits.size() + content.legacy_limits.size())
                               .arg(max_limit_entries));
        }
        content.presets = presets(root.value("presets"), legacy);
        // Top-level keys not known here are carried along unchanged, so saving does not lose them.
        // The known ones are left out because settings_json writes them from their own fields.
        for (const QString& key : root.keys()) {
            static const QStringList known{"format", "limits", "legacy_limits", "presets", "speeds", "window"};
            if (!known.contains(key)) content.other.insert(key, root.value(key));
        }
    } catch (const Fault& fault) {
        // Limits may already be filled in when a preset fails; clearing them keeps a refused file
        // from being used in part.
        read.content = {};
        read.fault = file + ": " + fault.key + " " + fault.why;
        return read;
    }
    // Runs only once the rest is accepted, and outside the try, so it reports through notes and
    // must not call fail.
    read_bookkeeping(root, read, file);
    return read;
}

QByteArray settings_json(const SettingsContent& content) {
    // The unknown keys go in first, so the entries inserted below win if a name is in both.
    QJsonObject root = content.other;
    root.insert("format", kSettingsFormat);
    root.insert("limits", limits_json(content.limits));
    if (!content.legacy_limits.empty()) root.insert("legacy_limits", limits_json(content.legacy_limits));
    QJsonArray presets;
    for (const Preset& preset : content.presets) {
        QJsonObject entry{{"name", preset.name}};
        for (int i = 0; i < kChannels; ++i) {
            // A channel without a target is left out rather than written as null, which `preset`
            // would refuse on the next read.
            if (preset.targets[i]) entry.insert(channel_key(i), *preset.targets[i]);
        }
        presets.append(entry);
    }
    root.insert("presets", presets);
    if (!content.speeds.empty()) {
        QJsonObject speeds;
        for (const auto& [pulse, rate] : content.speeds) speeds.insert(QString("pulse%1").arg(pulse), rate);
        root.insert("speeds", speeds);
    }
    if (content.step) root.insert("window", QJsonObject{{"step", *content.step}});
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Drops leading slashes and turns the others into underscores: "/dev/ttyUSB0" becomes
// "dev_ttyUSB0". An empty port, or one of slashes alone, becomes "none", so the key is never
// empty.
QString legacy_port_key(const std::string& port) {
    QString key = QString::fromStdString(port);
    while (key.startsWith('/')) key.remove(0, 1);
    key.replace('/', '_');
    return key.isEmpty() ? QString("none") : key;
}

}  // namespace kvtrn5
