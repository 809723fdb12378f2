// What the commands that guard the moves do: a channel's soft limits, the
// named positions, and how far a move has come by the session's estimate.
// Limits and positions live in the session (and with it in the settings), so
// the window and every client see one copy.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "number_format.h"
#include "preset_names.h"
#include "remote_client.h"
#include "scpi_numbers.h"
#include "typed_number.h"

namespace kvtrn5::remote {
namespace {

// How far from zero a limit may lie, degrees: as far as one move may go.
constexpr double kLimitRange = Session::kMaxRelativeMove;

// The session's estimate of channel `channel`'s move, when it has one: none
// while the move waits its turn (behind another request, or behind the other
// channels of a named position) and before a move at its speed was seen.
const MoveProgress* estimated_move(const Session& session, int channel) {
    const std::optional<MoveProgress>& progress = session.move_progress();
    if (!progress || progress->motor_num != channel || !progress->expected_seconds) return nullptr;
    return &*progress;
}

QString degrees(double angle) { return QString::number(angle, 'f', 3); }

std::string describe(const std::optional<Limits>& limits) {
    if (!limits) return {};
    return degrees(limits->low).toStdString() + " to " + degrees(limits->high).toStdString() + " degrees, " +
           (limits->enabled ? "on" : "off");
}

bool has_preset(const Session& session, const QString& name) {
    return std::ranges::any_of(session.presets(), [&](const Preset& p) { return p.name == name; });
}

}  // namespace

void RemoteClient::run_guard_query(const Command& command, Answers& answers) {
    const int i = command.channel - 1;
    switch (command.op) {
        case Op::TimeLeftQuery: answers.add(time_left(i)); return;
        case Op::ProgressQuery: answers.add(progress(i)); return;
        case Op::LimitsQuery: answers.add(limits_answer(i)); return;
        case Op::LimitStateQuery: {
            const std::optional<Limits> limits = session_.limits(i);
            answers.add(limits && limits->enabled ? "1" : "0");
            return;
        }
        case Op::PresetCatalog: {
            std::vector<std::string> names;
            for (const Preset& preset : session_.presets()) names.push_back(preset.name.toStdString());
            answers.add(preset_catalog(names));
            return;
        }
        default: return;
    }
}

// A channel that stands still has nothing left; a jog runs until its Stop,
// so its time is not known.
std::string RemoteClient::time_left(int channel) const {
    switch (session_.channel_state(channel)) {
        case ChannelState::Idle: return "0.0";
        case ChannelState::Jogging: return std::string(not_a_number);
        case ChannelState::Moving: break;
    }
    const MoveProgress* move = estimated_move(session_, channel);
    if (!move) return std::string(not_a_number);
    return format_fixed(*move->seconds_left(std::chrono::steady_clock::now()), 1);
}

std::string RemoteClient::progress(int channel) const {
    switch (session_.channel_state(channel)) {
        case ChannelState::Idle: return "1.0";
        case ChannelState::Jogging: return std::string(not_a_number);
        case ChannelState::Moving: break;
    }
    const MoveProgress* move = estimated_move(session_, channel);
    if (!move) return std::string(not_a_number);
    return format_fixed(*move->fraction_done(std::chrono::steady_clock::now()), 3);
}

std::string RemoteClient::limits_answer(int channel) const {
    const std::optional<Limits> limits = session_.limits(channel);
    if (!limits) return std::string(minus_infinity) + ',' + std::string(plus_infinity);
    return format_shortest(limits->low) + ',' + format_shortest(limits->high);
}

// Limits are kept per port: without one chosen there is nowhere to keep them.
bool RemoteClient::limits_may_change() {
    if (!session_.port().empty()) return true;
    refuse(error_code::settings_conflict, "no port chosen: limits are kept per controller");
    return false;
}

// Read as the window reads a typed angle; set leaving them on or off as they
// were, off for a channel that had none.
void RemoteClient::set_limits(const Command& command) {
    const int i = command.channel - 1;
    const std::optional<double> low = read_typed_number(command.text);
    const std::optional<double> high = read_typed_number(command.high);
    if (!low) return refuse(error_code::data_type_error, "not a number: " + command.text);
    if (!high) return refuse(error_code::data_type_error, "not a number: " + command.high);
    // Infinity, from a number too large for a double, fails here too.
    if (!(std::fabs(*low) <= kLimitRange && std::fabs(*high) <= kLimitRange))
        return refuse(error_code::data_out_of_range, "limits lie within -720 to 720 degrees");
    if (*low > *high) return refuse(error_code::data_out_of_range, "the low limit lies above the high one");
    if (!limits_may_change()) return;
    const std::optional<Limits> before = session_.limits(i);
    change_limits(i, Limits{*low, *high, before && before->enabled});
}

void RemoteClient::set_limit_state(const Command& command) {
    const int i = command.channel - 1;
    if (!limits_may_change()) return;
    const std::optional<Limits> before = session_.limits(i);
    if (!before) {
        const std::string channel = std::to_string(command.channel);
        return refuse(error_code::settings_conflict,
                      "Motor " + channel + " has no limits yet: set them with MOTor" + channel + ":LIMit");
    }
    change_limits(i, Limits{before->low, before->high, *command.on});
}

// Limits a client was told it set are the ones kept: one that cannot be
// kept is an error, and the channel keeps the ones it had.
void RemoteClient::change_limits(int channel, const Limits& limits) {
    const std::optional<Limits> before = session_.limits(channel);
    try {
        session_.set_limits(channel, limits);
    } catch (const SettingsError& error) {
        return refuse(error_code::mass_storage_error, error.what());
    }
    if (session_.limits(channel) != before) tell_limits(channel);
}

// The operator at the window is told when a script changes what guards a channel.
void RemoteClient::tell_limits(int channel) {
    session_.announce(QString("Remote client %1: Motor %2 limits %3")
                          .arg(name())
                          .arg(channel + 1)
                          .arg(QString::fromStdString(describe(session_.limits(channel)))));
}

// The angles are known only while connected, and stand still only between moves.
void RemoteClient::save_preset(const std::string& name) {
    if (const auto fault = preset_name_fault(name)) return refuse(error_code::illegal_parameter_value, *fault);
    if (session_.connect_flag() == 0) return refuse(error_code::settings_conflict, "No Device Connect!");
    for (int i = 0; i < Session::kChannels; ++i) {
        if (session_.channel_state(i) != ChannelState::Idle)
            return refuse(error_code::settings_conflict, "a motion is under way");
    }
    const QString named = QString::fromStdString(name);
    if (!has_preset(session_, named) && session_.presets().size() >= max_presets) {
        return refuse(error_code::settings_conflict,
                      "at most " + std::to_string(max_presets) + " named positions: delete one first");
    }
    try {
        session_.save_preset(session_.preset_here(named));
    } catch (const SettingsError& error) {
        refuse(error_code::mass_storage_error, error.what());
    }
}

void RemoteClient::delete_preset(const std::string& name) {
    try {
        if (!session_.delete_preset(QString::fromStdString(name)))
            refuse(error_code::illegal_parameter_value, "No position named \"" + name + "\"");
    } catch (const SettingsError& error) {
        refuse(error_code::mass_storage_error, error.what());
    }
}

}  // namespace kvtrn5::remote
