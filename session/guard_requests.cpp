// What guards the moves and spares the operator typing: soft limits per
// channel, named positions, and the estimate of a move's time.
#include <algorithm>

#include <QFileInfo>

#include "limits_check.h"
#include "port_identity.h"
#include "session.h"

namespace kvtrn5 {
namespace {

// Three decimals always, as the status bar shows them.
QString degrees(double angle) { return QString::number(angle, 'f', 3); }

QString limits_refusal(int motor_num, double target, const Limits& limits) {
    return QString("Motor %1: %2 degrees lies outside its limits (%3 to %4 degrees); nothing was sent")
        .arg(motor_num + 1)
        .arg(degrees(target), degrees(limits.low), degrees(limits.high));
}

}  // namespace

std::optional<QString> check_limits(int motor_num, double target, const std::optional<Limits>& limits) {
    if (!limits || !limits->enabled || limits->contains(target)) return std::nullopt;
    return limits_refusal(motor_num, target, *limits);
}

void Session::load_limits() {
    // Kept elsewhere: whoever keeps them sets them.
    if (options_.limits_kept_elsewhere) return;
    if (!identity_.empty()) {
        if (const auto carried = settings_->adopt_legacy_limits(identity_, port_)) emit message(*carried);
    }
    for (int i = 0; i < kChannels; ++i) {
        const std::optional<Limits> stored = settings_->limits(identity_, i);
        if (stored == limits_[i]) continue;
        limits_[i] = stored;
        emit limits_changed(i);
    }
}

void Session::set_limits(int motor_num, std::optional<Limits> limits) {
    if (limits && !(limits->low <= limits->high)) return;
    if (!options_.limits_kept_elsewhere) settings_->set_limits(identity_, motor_num, limits, port_);
    if (limits_.at(motor_num) == limits) return;
    limits_[motor_num] = limits;
    emit limits_changed(motor_num);
}

void Session::shift_limits(const std::array<std::optional<double>, kChannels>& by, int sign) {
    for (int i = 0; i < kChannels; ++i) {
        const std::optional<Limits> before = limits_[i];
        if (!before || !by[i] || *by[i] == 0.0) continue;
        // The same stretch of the channel's travel, measured from the other
        // zero: it holds from now, whether or not the file takes it.
        const double offset = sign * *by[i];
        const Limits shifted{before->low - offset, before->high - offset, before->enabled};
        try {
            set_limits(i, shifted);
        } catch (const SettingsError& error) {
            limits_[i] = shifted;
            emit limits_changed(i);
            emit message(QString("Motor %1 limits could not be saved: %2").arg(i + 1).arg(error.what()));
        }
    }
}

void Session::limits_followed_zero(const ZeroShift& shift, const ZeroFound& found) {
    if (!found.zeroed) {
        // The counts are as they were: so are the limits.
        shift_limits(shift.planned, -1);
        return;
    }
    // A channel that ran when Clear_all was made is known only now.
    std::array<std::optional<double>, kChannels> late{};
    for (int i = 0; i < kChannels; ++i) {
        if (!shift.planned[i]) late[i] = found.from[i];
    }
    shift_limits(late, +1);
    for (int i = 0; i < kChannels; ++i) {
        const double moved = shift.planned[i] ? *shift.planned[i] : found.from[i];
        if (!limits_[i] || moved == 0.0) continue;
        emit message(QString("Motor %1 limits moved with the zero: %2 to %3 degrees")
                         .arg(i + 1)
                         .arg(degrees(limits_[i]->low), degrees(limits_[i]->high)));
    }
}

void Session::save_preset(const Preset& preset) {
    settings_->save_preset(preset);
    presets_ = settings_->presets();
    emit presets_changed();
}

bool Session::rename_preset(const QString& name, const QString& new_name) {
    if (!settings_->rename_preset(name, new_name)) return false;
    presets_ = settings_->presets();
    emit presets_changed();
    return true;
}

bool Session::delete_preset(const QString& name) {
    if (!settings_->delete_preset(name)) return false;
    presets_ = settings_->presets();
    emit presets_changed();
    return true;
}

QString Session::settings_fault() const { return options_.limits_kept_elsewhere ? QString() : settings_->fault(); }

void Session::watch_settings_folder() {
    const QString file = settings_->file();
    if (file.isEmpty()) return;
    // The folder, for a change that replaces the file by another (as every
    // program of ours makes it), and the file, for an edit made in place;
    // until the folder exists, the one it will be made in.
    QFileInfo folder(QFileInfo(file).absolutePath());
    if (!folder.isDir()) folder = QFileInfo(folder.absolutePath());
    QStringList wanted;
    if (folder.isDir()) wanted << folder.absoluteFilePath();
    if (QFileInfo(file).isFile()) wanted << file;
    for (const QString& path : wanted) {
        if (!settings_watcher_.directories().contains(path) && !settings_watcher_.files().contains(path)) {
            settings_watcher_.addPath(path);
        }
    }
}

void Session::settings_touched() {
    watch_settings_folder();
    const QString fault_before = settings_->fault();
    if (!settings_->reload()) return;
    load_limits();
    const std::vector<Preset> presets = settings_->presets();
    if (presets != presets_) {
        presets_ = presets;
        emit presets_changed();
    }
    const QString fault = settings_->fault();
    if (fault != fault_before) {
        emit message(fault.isEmpty() ? QString("The settings file is sound again: moves are allowed")
                                     : "Moves are refused: " + fault);
    }
    emit settings_state_changed();
}

Preset Session::preset_here(const QString& name) const {
    Preset preset{name, {}};
    for (int i = 0; i < kChannels; ++i) preset.targets[i] = positions_[i].angle;
    return preset;
}

void Session::start_progress(const MoveStarted& started) {
    progress_ = MoveProgress{started.motor_num, started.from, started.to, std::chrono::steady_clock::now(),
                             estimate_.seconds_for(started.steps, started.pulse_duration)};
    emit move_progress_changed();
}

void Session::end_progress(const MoveTimed* timed) {
    if (timed) estimate_.learn(timed->steps, timed->pulse_duration, timed->seconds);
    if (!progress_) return;
    progress_.reset();
    emit move_progress_changed();
}

}  // namespace kvtrn5
