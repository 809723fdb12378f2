#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <cmath>
#include <iostream>

namespace kvtrn5 {
namespace {

constexpr double kDefaultStepSize = 0.1;  // degrees

// QSettings keys are paths ("limits/ttyUSB0/1/low"); the file nests them as
// JSON objects.
bool read_json(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray bytes = device.readAll();
    if (bytes.trimmed().isEmpty()) return true;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const std::function<void(const QJsonObject&, const QString&)> flatten = [&](const QJsonObject& object,
                                                                                const QString& prefix) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QString key = prefix.isEmpty() ? it.key() : prefix + '/' + it.key();
            if (it->isObject()) {
                flatten(it->toObject(), key);
            } else {
                map.insert(key, it->toVariant());
            }
        }
    };
    flatten(document.object(), {});
    return true;
}

bool write_json(QIODevice& device, const QSettings::SettingsMap& map) {
    QJsonObject root;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QStringList path = it.key().split('/');
        // Rebuilds the nesting from the outside in.
        std::function<void(QJsonObject&, int)> place = [&](QJsonObject& object, int depth) {
            if (depth == path.size() - 1) {
                object.insert(path[depth], QJsonValue::fromVariant(it.value()));
                return;
            }
            QJsonObject inner = object.value(path[depth]).toObject();
            place(inner, depth + 1);
            object.insert(path[depth], inner);
        };
        place(root, 0);
    }
    return device.write(QJsonDocument(root).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format json_format() {
    static const QSettings::Format format = QSettings::registerFormat("json", read_json, write_json);
    return format;
}

// A port's path as one key: "/dev/ttyUSB0" -> "dev_ttyUSB0".
QString port_key(const std::string& port) {
    QString key = QString::fromStdString(port);
    while (key.startsWith('/')) key.remove(0, 1);
    key.replace('/', '_');
    return key.isEmpty() ? QString("none") : key;
}

QString limits_key(const std::string& port, int motor_num) {
    return QString("limits/%1/motor%2").arg(port_key(port)).arg(motor_num + 1);
}

std::optional<double> finite(const QVariant& value) {
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number)) return std::nullopt;
    return number;
}

}  // namespace

std::shared_ptr<Settings> settings_from_file(const std::string& file, const char* program) {
    const QString path = file.empty() ? Settings::default_file() : QString::fromStdString(file);
    return std::make_shared<Settings>(path, [program](const QString& problem) {
        std::cerr << program << ": " << problem.toStdString() << std::endl;
    });
}

QString Settings::default_file() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/kvtrn5/settings.json";
}

Settings::Settings() = default;

Settings::Settings(const QString& file, std::function<void(const QString&)> report) : report_(std::move(report)) {
    file_ = std::make_unique<QSettings>(file, json_format());
    if (file_->status() == QSettings::FormatError) {
        // Set aside for whoever wants to look at it; the defaults take its place.
        file_.reset();
        QFile::remove(file + ".damaged");
        QFile::rename(file, file + ".damaged");
        Settings::report("the settings file " + file + " is damaged; it was set aside as " + file +
                         ".damaged and the defaults are used");
        file_ = std::make_unique<QSettings>(file, json_format());
    }
}

Settings::~Settings() = default;

void Settings::report(const QString& problem) {
    problem_ = problem;
    if (report_) report_(problem);
}

QVariant Settings::value(const QString& key) const { return file_ ? file_->value(key) : memory_.value(key); }

void Settings::set_value(const QString& key, const QVariant& value) {
    if (!file_) {
        memory_.insert(key, value);
        return;
    }
    file_->setValue(key, value);
}

void Settings::remove(const QString& key) {
    if (!file_) {
        for (const QString& stored : memory_.keys()) {
            if (stored == key || stored.startsWith(key + '/')) memory_.remove(stored);
        }
        return;
    }
    file_->remove(key);
}

void Settings::write() {
    if (!file_) return;
    QDir().mkpath(QFileInfo(file_->fileName()).absolutePath());
    file_->sync();
    if (file_->status() == QSettings::AccessError) {
        if (!write_failed_) {
            report("cannot write the settings to " + file_->fileName() + "; they last until the program ends");
        }
        write_failed_ = true;
    } else {
        write_failed_ = false;
    }
}

std::optional<Limits> Settings::limits(const std::string& port, int motor_num) const {
    const QString key = limits_key(port, motor_num);
    const auto low = finite(value(key + "/low"));
    const auto high = finite(value(key + "/high"));
    if (!low || !high || *low > *high) return std::nullopt;
    return Limits{*low, *high, value(key + "/enabled").toBool()};
}

void Settings::set_limits(const std::string& port, int motor_num, std::optional<Limits> limits) {
    const QString key = limits_key(port, motor_num);
    remove(key);
    if (limits) {
        set_value(key + "/low", limits->low);
        set_value(key + "/high", limits->high);
        set_value(key + "/enabled", limits->enabled);
    }
    write();
}

std::vector<Preset> Settings::presets() const {
    std::vector<Preset> presets;
    for (int n = 1;; ++n) {
        const QString key = QString("presets/%1").arg(n, 3, 10, QChar('0'));
        const QString name = value(key + "/name").toString();
        if (name.isEmpty()) break;
        Preset preset{name, {}};
        for (int i = 0; i < 3; ++i) preset.targets[i] = finite(value(key + QString("/motor%1").arg(i + 1)));
        presets.push_back(std::move(preset));
    }
    return presets;
}

void Settings::set_presets(const std::vector<Preset>& presets) {
    remove("presets");
    for (std::size_t n = 0; n < presets.size(); ++n) {
        const QString key = QString("presets/%1").arg(n + 1, 3, 10, QChar('0'));
        set_value(key + "/name", presets[n].name);
        for (int i = 0; i < 3; ++i) {
            if (presets[n].targets[i]) set_value(key + QString("/motor%1").arg(i + 1), *presets[n].targets[i]);
        }
    }
    write();
}

std::optional<double> Settings::steps_per_second(int pulse_duration) const {
    const auto rate = finite(value(QString("speeds/pulse%1").arg(pulse_duration)));
    if (!rate || *rate <= 0.0) return std::nullopt;
    return rate;
}

void Settings::set_steps_per_second(int pulse_duration, double steps_per_second) {
    set_value(QString("speeds/pulse%1").arg(pulse_duration), steps_per_second);
    write();
}

double Settings::step_size() const {
    const auto step = finite(value("window/step"));
    return step && *step > 0.0 ? *step : kDefaultStepSize;
}

void Settings::set_step_size(double degrees) {
    set_value("window/step", degrees);
    write();
}

}  // namespace kvtrn5
