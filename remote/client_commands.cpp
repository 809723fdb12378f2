// What each remote command does: the session call a click would make, or the
// answer from what the session last reported.
#include <algorithm>

#include "number_format.h"
#include "remote_client.h"
#include "scpi_numbers.h"
#include "scpi_string.h"

namespace kvtrn5::remote {
namespace {

// A level as a query answers it: the short form of its SCPI name ("MED").
std::string_view scpi_level(SpeedLevel level) { return short_form(speed_level_row(level).scpi); }

// The words come from channel_states, whose order this function relies on: 0 is idle, 1 moving and
// 2 jogging. Reordering that array would change the answers without any compile error.
std::string_view scpi_state(ChannelState state) {
    switch (state) {
        case ChannelState::Moving: return short_form(channel_states[1]);
        case ChannelState::Jogging: return short_form(channel_states[2]);
        case ChannelState::Idle: break;
    }
    // Placed after the switch so that a value outside the enumerators is also answered, as idle.
    return short_form(channel_states[0]);
}

// Translates how a session call ended into the entry for the client's error queue, or nothing when
// there is none to report. The refused_code is the caller's because a refusal means different
// things to different commands; it is used for Kind::Refused alone.
std::optional<ScpiError> error_of(const Outcome& outcome, int refused_code) {
    const std::string why = outcome.text.toStdString();
    switch (outcome.kind) {
        case Outcome::Kind::Done:
        // A call that changed nothing counts as success, so repeating a command does not fill the
        // error queue.
        case Outcome::Kind::NoEffect: return std::nullopt;
        case Outcome::Kind::NotANumber: return make_error(error_code::data_type_error, why);
        case Outcome::Kind::NotConnected: return make_error(error_code::settings_conflict, why);
        case Outcome::Kind::Interlocked: return make_error(error_code::settings_conflict, "a motion is under way");
        case Outcome::Kind::Refused: return make_error(refused_code, why);
        case Outcome::Kind::OutOfRange: return make_error(error_code::data_out_of_range, why);
        case Outcome::Kind::UnknownLevel: return make_error(error_code::illegal_parameter_value, why);
        case Outcome::Kind::Failed:
        case Outcome::Kind::Closing: return make_error(error_code::execution_error, why);
    }
    // Reached only by a kind outside the enumerators. The switch has no default, so compilers that
    // check enum switches can point out a newly added kind.
    return make_error(error_code::execution_error, why);
}

// A port a client can be told of: SCPI string data is printable ASCII.
bool printable(const std::string& port) {
    // A byte above 0x7e fails whether char is signed or not: as a signed char it is negative and
    // so below 0x20. An empty name passes.
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

// Ends one request counted in pending_. The error is queued before pump() is called, so whatever
// pump() sets going already finds it in errors_. With two requests pending, the first to finish
// only lowers the count to 1; the second brings it to 0 and pumps.
void RemoteClient::finished(const Outcome& outcome, int refused_code) {
    --pending_;
    active();
    if (const auto error = error_of(outcome, refused_code)) errors_.push(*error);
    if (pending_ == 0) pump();
}

// Returns false for a command that is finished when this returns, and otherwise what request()
// returns. The lambdas copy the text, direction or level they need instead of referring to
// command, so they do not depend on how long it lives.
bool RemoteClient::execute(const Command& command, Answers& answers) {
    // Clients count channels from 1, the session from 0: channel 1 becomes index 0. Cases for
    // commands without a channel must not use i.
    const int i = command.channel - 1;
    const auto number = [&command] { return QString::fromStdString(command.text); };
    switch (command.op) {
        case Op::ClearStatus: errors_.clear(); return false;
        // Neither has a session call to make or an answer to add; the query form is answered with
        // "1" in run_query().
        case Op::OperationComplete:
        case Op::Wait: return false;
        case Op::Connect: return connect_to(command.text);
        case Op::Disconnect: return request([this](Completion done) { session_.serial_disconnect(done); });
        case Op::Position:
            return request([this, i, text = number()](Completion done) { session_.pos_run(i, text, done); });
        case Op::Move:
            return request([this, i, text = number()](Completion done) { session_.move_run(i, text, done); });
        case Op::Reset: return request([this, i](Completion done) { session_.reset(i, done); });
        case Op::Jog:
            // Marked before the request is made, so the mark stands even if the session then
            // refuses the jog. Stop below leaves it set.
            jogged_.at(i) = true;
            return request([this, i, direction = command.direction](Completion done) {
                session_.run_continue(i, direction, done);
            });
        // Stopping is a jog with direction 0, so it goes through the same session call.
        case Op::Stop: return request([this, i](Completion done) { session_.run_continue(i, 0, done); });
        case Op::SetType: set_type(i, *command.type); return false;
        case Op::SetSpeedLevel:
            // The choice is made before the request and is not taken back if set_speed() then
            // fails. The level must be present in the command, as the type must for SetType.
            session_.choose_speed_level(*command.level);
            return request([this, level = command.level](Completion done) { session_.set_speed(level, done); });
        case Op::Save: return request([this](Completion done) { session_.save_all(done); });
        case Op::Clear: return request([this](Completion done) { session_.clear_all(done); });
        case Op::SetLimits: set_limits(command); return false;
        case Op::SetLimitState: set_limit_state(command); return false;
        // The session refuses a name it does not know: for a client, a value not allowed.
        case Op::RecallPreset:
            return request([this, name = QString::fromStdString(command.text)](
                               Completion done) { session_.go_to_preset(name, done); },
                           error_code::illegal_parameter_value);
        case Op::SavePreset: save_preset(command.text); return false;
        case Op::DeletePreset: delete_preset(command.text); return false;
        default:
            // Sequence commands are told apart by their header in the table, so a new one needs no
            // case here. What remains is taken as a query, and run_query() reports an operation it
            // does not know.
            if (is_sequence_command(command.op)) {
                run_sequence_command(command, answers);
            } else {
                run_query(command, answers);
            }
            return false;
    }
}

void RemoteClient::run_query(const Command& command, Answers& answers) {
    const int i = command.channel - 1;
    switch (command.op) {
        case Op::Identify: answers.add(identity_); return;
        case Op::OperationCompleteQuery: answers.add("1"); return;
        // Reading an error also takes it off the queue, so a client repeats the query to work
        // through them.
        case Op::NextError: answers.add(format_error(errors_.pop())); return;
        case Op::Version: answers.add("1999.0"); return;
        case Op::ConnectionState: answers.add(std::to_string(session_.connect_flag())); return;
        case Op::Ports: {
            std::string ports;
            for (const std::string& port : session_.offered_ports()) {
                // A port that cannot be written as SCPI string data is left out of the list; the
                // others are still offered.
                if (!printable(port)) continue;
                if (!ports.empty()) ports += ',';
                ports += quoted_string(port);
            }
            // With no port to list the answer is an empty quoted string, so the client still gets
            // a reply to read. It is added before the refresh is asked for and so shows the
            // previous scan; a port plugged in since then appears in a later query.
            answers.add(ports.empty() ? "\"\"" : ports);
            // Never on this thread: a scan walks the system's device tree.
            session_.ports().refresh();
            return;
        }
        case Op::AngleQuery: answer_when_connected(answers, format_shortest(session_.motor_angle().at(i))); return;
        case Op::StepsQuery: answer_when_connected(answers, std::to_string(session_.motor_pos().at(i))); return;
        case Op::StateQuery: answers.add(scpi_state(session_.channel_state(i))); return;
        case Op::TypeQuery: answers.add(quoted_string(motor_type_name(session_.types().at(i)))); return;
        case Op::SpeedLevelQuery: answers.add(scpi_level(session_.speed_level())); return;
        case Op::PulseQuery: answers.add(std::to_string(session_.speed())); return;
        case Op::TimeLeftQuery:
        case Op::ProgressQuery:
        case Op::LimitsQuery:
        case Op::LimitStateQuery:
        case Op::PresetCatalog: run_guard_query(command, answers); return;
        // No answer is added here, only an error that carries the command's own text.
        default: errors_.push(make_error(error_code::undefined_header, format_command(command))); return;
    }
}

// A position is only known while connected; otherwise the answer is SCPI's
// not-a-number and the reason goes to the error queue.
void RemoteClient::answer_when_connected(Answers& answers, const std::string& value) {
    // Only 1 counts as connected; any other flag value takes the path below. Both paths add
    // exactly one answer, so a client that reads one reply per query stays in step.
    if (session_.connect_flag() == 1) return answers.add(value);
    answers.add(not_a_number);
    errors_.push(make_error(error_code::settings_conflict, "No Device Connect!"));
}

// A remote client never names an arbitrary file: only a port on offer (as
// last scanned: SYSTem:CONNect never scans).
bool RemoteClient::connect_to(const std::string& port) {
    if (!port.empty() && !session_.ports().offers(port)) {
        errors_.push(make_error(error_code::illegal_parameter_value, "port not on offer: " + port));
        return false;
    }
    // The port named by the client comes first, then the session's own, then the default from the
    // settings. The lambda below copies the result but reads the session's types only when it
    // runs.
    std::string chosen = port.empty() ? session_.port() : port;
    if (chosen.empty()) chosen = settings_.default_port;
    return request([=, this](Completion done) { session_.serial_connect(chosen, session_.types(), done); });
}

void RemoteClient::set_type(int channel, MotorType type) {
    // The types are handed over when connecting, so a change made afterwards would not match what
    // serial_connect() was given.
    if (session_.connect_flag() == 1) {
        errors_.push(make_error(error_code::settings_conflict, "types are fixed while connected"));
        return;
    }
    // The session takes the types as a whole set, so one entry is changed in a copy and the other
    // channels keep theirs.
    MotorTypes types = session_.types();
    types.at(channel) = type;
    session_.choose_types(types);
}

}  // namespace kvtrn5::remote
