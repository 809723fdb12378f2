/*
 * Presents one controller's session to Tango clients. Commands and the SpeedLevel write become
 * calls on the SessionHost, and their results go through answer or run_request. Reads take their
 * values from the host's current view, except Port, which comes from target_. In the other
 * direction show is given a view, compares it with the pushed_ members and sends events for what
 * differs. init_device sets the starting values for that comparison, so it has to run before the
 * device subscribes.
 */
#include "controller_device.h"

#include <sys/time.h>

#include "device_properties.h"
#include "device_requests.h"
#include "motor_types.h"
#include "refusals.h"
#include "sequence_file.h"
#include "tango_states.h"

namespace kvtrn5::tango_server {
namespace {

// The enumeration's value of a level: its row in the table of speed levels.
Tango::DevShort level_value(SpeedLevel level) {
    // A level without a row comes out as 0, the same value as the first row.
    for (std::size_t i = 0; i < kSpeedLevels.size(); ++i) {
        if (kSpeedLevels[i].level == level) return static_cast<Tango::DevShort>(i);
    }
    return 0;
}

// The inverse of level_value. With n rows the values 0 to n - 1 are taken; -1 and n give none, so
// the table is not read outside its bounds.
std::optional<SpeedLevel> level_of_value(Tango::DevShort value) {
    if (value < 0 || static_cast<std::size_t>(value) >= kSpeedLevels.size()) return std::nullopt;
    return kSpeedLevels[static_cast<std::size_t>(value)].level;
}

// SequenceTimeLeft: 0 while no run is under way; none while one is and its
// time is not known (a speed never seen yet).
std::optional<double> time_left(const SequenceView& sequence) {
    if (!sequence.active) return 0.0;
    // The view holds the seconds as they were when it was taken. With 250 s taken 10 s ago and
    // counting down, this gives 240; with the count at rest it stays 250. It does not fall below
    // 0.
    return sequence.seconds_left_at(std::chrono::steady_clock::now());
}

timeval now() {
    timeval time{};
    gettimeofday(&time, nullptr);
    return time;
}

MotorTypes types_named(const std::vector<std::string>& names, const std::string& device) {
    MotorTypes types{};
    const std::string origin = device + "::init_device";
    if (names.size() != types.size()) {
        throw_not_configured(device + ": property Types needs " + std::to_string(types.size()) +
                                 " motor types, one per channel (" + known_motor_types() + ")",
                             origin);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto type = motor_type_named_any_case(names[i]);
        if (!type) {
            throw_not_configured(device + ": unknown motor type '" + names[i] +
                                     "' in property Types (known: " + known_motor_types() + ")",
                                 origin);
        }
        types[i] = *type;
    }
    return types;
}

}  // namespace

ControllerDevice::ControllerDevice(Tango::DeviceClass* device_class, const std::string& name, ServerContext& context)
    : Tango::Device_5Impl(device_class, name.c_str(), kDescription),
      context_(context),
      controller_(context.controllers.serve(name)) {
    // A virtual call from a constructor runs this class's own init_device. It comes before
    // subscribe because show compares against the values it sets. If it throws, the destructor
    // does not run, so a subscription made earlier would be left behind.
    init_device();
    controller_.publisher.subscribe(*this);
}

ControllerDevice::~ControllerDevice() { controller_.publisher.unsubscribe(*this); }

// Tango's Init command runs this again on a live device, so each step here has to bear being
// repeated.
void ControllerDevice::init_device() {
    read_properties();
    // What the session shows before the first Connect.
    host().request(Settle::Finished, [target = target_](Session& session, Completion done) {
        // target is a copy taken when the request was made, so this call does not depend on
        // target_, which a later Init may change.
        session.choose_port(target.port);
        session.choose_types(target.types);
        done(Outcome{});
    });
    if (context_.note_file_limits && !target_.port.empty()) context_.note_file_limits(get_name(), target_.port);
    // The true says that the code pushes these events itself, the false that Tango does not test
    // them against change criteria: show already pushes on a difference only. Status has no
    // archive event, here or in show.
    set_change_event("State", true, false);
    set_change_event("Status", true, false);
    set_archive_event("State", true, false);
    // The starting point for show: what already holds now is not pushed again as a change. A pulse
    // of -1 stands for not connected.
    const ControllerView view = host().view();
    pushed_state_ = dev_state();
    pushed_status_ = dev_status();
    pushed_level_ = level_value(view.level);
    pushed_pulse_ = view.connected() ? view.pulse_duration : -1;
    // Connects on its own: a port that cannot be opened shows as FAULT, and
    // is tried again. At start, once every device is made.
    if (context_.started && target_.retry && !target_.port.empty()) host().connect(target_);
}

// The database's Port and Types win over --port and --types.
void ControllerDevice::read_properties() {
    const DeviceProperties properties(get_name(), kClassName, kControllerProperties);
    target_.port = properties.text("Port").value_or(context_.default_port);
    if (const auto names = properties.values("Types")) {
        target_.types = types_named(*names, get_name());
    } else {
        // With neither the property nor --types, the types stay as they are: those a
        // ConnectionTarget starts with on the first call, the earlier ones when Init runs again.
        target_.types = context_.default_types.value_or(target_.types);
    }
    target_.retry = properties.flag("AutoConnect").value_or(true);
    controller_.target = target_;
}

// Clients of different Tango protocol versions arrive through different methods, so this one and
// the two below make the same detour when the server runs without a database.
void ControllerDevice::set_attribute_config_5(const Tango::AttributeConfigList_5& new_conf,
                                              const Tango::ClntIdent& cl_ident) {
    if (!Tango::Util::_UseDb) return set_config_in_memory(*this, new_conf);
    Tango::Device_5Impl::set_attribute_config_5(new_conf, cl_ident);
}

void ControllerDevice::set_attribute_config_4(const Tango::AttributeConfigList_3& new_conf,
                                              const Tango::ClntIdent& cl_ident) {
    if (!Tango::Util::_UseDb) return set_config_in_memory(*this, new_conf);
    Tango::Device_5Impl::set_attribute_config_4(new_conf, cl_ident);
}

void ControllerDevice::set_attribute_config_3(const Tango::AttributeConfigList_3& new_conf) {
    if (!Tango::Util::_UseDb) return set_config_in_memory(*this, new_conf);
    Tango::Device_5Impl::set_attribute_config_3(new_conf);
}

Tango::DevState ControllerDevice::dev_state() {
    const Tango::DevState state = tango_state(controller_state(host().view()));
    set_state(state);
    return state;
}

// The returned pointer leads into status_, a member, because the text has to stay valid after the
// return. The next call, or show with a changed status, replaces it.
Tango::ConstDevString ControllerDevice::dev_status() {
    status_ = controller_status(host().view());
    set_status(status_);
    return status_.c_str();
}

void ControllerDevice::read_speed_level(Tango::Attribute& attribute) {
    level_read_ = level_value(host().view().level);
    attribute.set_value(&level_read_);
}

void ControllerDevice::write_speed_level(Tango::WAttribute& attribute) {
    Tango::DevShort value = 0;
    attribute.get_write_value(value);
    // A number outside the table is not refused here: it becomes none and goes on to the session,
    // whose set_speed is handed the optional as it is.
    const std::optional<SpeedLevel> level = level_of_value(value);
    request("SpeedLevel", Settle::Finished,
            [level](Session& session, Completion done) { session.set_speed(level, std::move(done)); });
}

void ControllerDevice::read_pulse_duration(Tango::Attribute& attribute) {
    const ControllerView view = host().view();
    if (!view.connected()) {
        // An INVALID attribute needs no value. Without this quality Tango would answer the read
        // with an error, because no value was set.
        attribute.set_quality(Tango::ATTR_INVALID);
        return;
    }
    pulse_read_ = view.pulse_duration;
    attribute.set_value(&pulse_read_);
}

void ControllerDevice::read_port(Tango::Attribute& attribute) {
    port_read_ = target_.port;
    // Tango takes a pointer to a char pointer, so both the text and port_read_text_ have to be
    // members. The text is the configured port, whether connected or not.
    port_read_text_ = port_read_.data();
    attribute.set_value(&port_read_text_);
}

void ControllerDevice::read_sequence_state(Tango::Attribute& attribute) {
    sequence_state_read_ = host().view().sequence.state;
    sequence_state_text_ = sequence_state_read_.data();
    attribute.set_value(&sequence_state_text_);
}

void ControllerDevice::read_sequence_point(Tango::Attribute& attribute) {
    sequence_point_read_ = static_cast<Tango::DevLong>(host().view().sequence.done);
    attribute.set_value(&sequence_point_read_);
}

void ControllerDevice::read_sequence_time_left(Tango::Attribute& attribute) {
    const std::optional<double> left = time_left(host().view().sequence);
    if (!left) {
        attribute.set_quality(Tango::ATTR_INVALID);
        return;
    }
    sequence_time_read_ = *left;
    attribute.set_value(&sequence_time_read_);
}

void ControllerDevice::read_sequence_log(Tango::Attribute& attribute) {
    sequence_log_read_ = host().view().sequence.log;
    sequence_log_text_ = sequence_log_read_.data();
    attribute.set_value(&sequence_log_text_);
}

void ControllerDevice::connect() {
    if (target_.port.empty()) {
        throw_not_configured(get_name() +
                                 ": no serial port to connect to: set the device property Port (or, for a server "
                                 "of one controller, start it with --port)",
                             std::string(kClassName) + "::Connect");
    }
    // The controller greets only after 3 s: the client waits by State.
    answer(host(), host().connect(target_), std::string(kClassName) + "::Connect");
}

void ControllerDevice::disconnect() { answer(host(), host().disconnect(), std::string(kClassName) + "::Disconnect"); }

void ControllerDevice::save_positions() {
    // done is handed on, so the request is settled by the session's completion and not by the
    // lambda's return.
    request("SavePositions", Settle::Finished,
            [](Session& session, Completion done) { session.save_all(std::move(done)); });
}

void ControllerDevice::clear_positions() {
    request("ClearPositions", Settle::Finished,
            [](Session& session, Completion done) { session.clear_all(std::move(done)); });
}

void ControllerDevice::stop_all() { answer(host(), host().stop_all(), std::string(kClassName) + "::StopAll"); }

// The CSV is read here: a fault is told with its line, and the sequence
// stays as it was.
void ControllerDevice::sequence_load(const std::string& csv) {
    const std::string origin = std::string(kClassName) + "::SequenceLoad";
    sequence::Sequence loaded;
    try {
        loaded = sequence::from_csv(csv);
    } catch (const sequence::SequenceError& error) {
        Tango::Except::throw_exception(std::string(kBadSequence), error.what(), origin);
    }
    answer(host(), host().load_sequence(std::move(loaded)), origin);
}

void ControllerDevice::sequence_run() {
    run_sequence("SequenceRun", [](sequence::SequenceRunner& runner) { return runner.start(); });
}

void ControllerDevice::sequence_pause() {
    run_sequence("SequencePause", [](sequence::SequenceRunner& runner) { return runner.pause(); });
}

void ControllerDevice::sequence_continue() {
    run_sequence("SequenceContinue", [](sequence::SequenceRunner& runner) { return runner.continue_run(); });
}

void ControllerDevice::sequence_abort() {
    run_sequence("SequenceAbort", [](sequence::SequenceRunner& runner) { return runner.abort(); });
}

void ControllerDevice::sequence_next() {
    run_sequence("SequenceNext", [](sequence::SequenceRunner& runner) { return runner.next(); });
}

void ControllerDevice::sequence_resume() {
    run_sequence("SequenceResume", [](sequence::SequenceRunner& runner) { return runner.resume(false); });
}

// The argument what is the command's name as clients know it: with SequenceRun the origin of an
// error reads Kvtrn5Controller::SequenceRun.
void ControllerDevice::run_sequence(const char* what, SessionHost::SequenceCall call) {
    answer(host(), host().sequence(std::move(call)), std::string(kClassName) + "::" + what);
}

void ControllerDevice::request(const char* what, Settle settle, SessionHost::Call call) {
    run_request(host(), {settle, std::move(call), std::string(kClassName) + "::" + what});
}

void ControllerDevice::show(const ControllerView& view) {
    timeval time = now();
    const Tango::DevState state = tango_state(controller_state(view));
    // Tango pushes the device's own state and status.
    set_state(state);
    if (state != pushed_state_) {
        pushed_state_ = state;
        push_change_event("State");
        push_archive_event("State");
    }
    if (std::string status = controller_status(view); status != pushed_status_) {
        pushed_status_ = status;
        status_ = status;
        set_status(status_);
        push_change_event("Status");
    }
    // Tango uses the pointer during the push and does not free it, so the address of a local
    // variable will do.
    if (Tango::DevShort level = level_value(view.level); level != pushed_level_) {
        pushed_level_ = level;
        push_change_event("SpeedLevel", &level, time, Tango::ATTR_VALID);
        push_archive_event("SpeedLevel", &level, time, Tango::ATTR_VALID);
    }
    // The detour through -1 makes a lost link count as a change: a pulse of 100 becomes -1 on
    // disconnect (event INVALID) and 100 again on reconnect (event VALID), although the pulse
    // itself never changed.
    if (const int pulse = view.connected() ? view.pulse_duration : -1; pulse != pushed_pulse_) {
        pushed_pulse_ = pulse;
        Tango::DevLong value = view.pulse_duration;
        push_change_event("PulseDuration", &value, time, pulse < 0 ? Tango::ATTR_INVALID : Tango::ATTR_VALID);
    }
    push_sequence(view.sequence, time);
}

// Each attribute of the run whose value changed, as change and archive events.
void ControllerDevice::push_sequence(const SequenceView& sequence, timeval& time) {
    // The old copy is taken before it is replaced. It is empty until the first call, which
    // therefore pushes all four attributes.
    const std::optional<SequenceView> before = pushed_sequence_;
    pushed_sequence_ = sequence;
    const auto push = [&](const char* name, auto* value, Tango::AttrQuality quality) {
        push_change_event(name, value, time, quality);
        push_archive_event(name, value, time, quality);
    };
    if (!before || before->state != sequence.state) {
        std::string state = sequence.state;
        Tango::DevString text = state.data();
        push("SequenceState", &text, Tango::ATTR_VALID);
    }
    if (!before || before->done != sequence.done) {
        Tango::DevLong done = static_cast<Tango::DevLong>(sequence.done);
        push("SequencePoint", &done, Tango::ATTR_VALID);
    }
    // The mere passing of time is no change: seconds_left is compared as taken, so a countdown
    // sends no event each second. active is compared as well, because a run that starts with its
    // time unknown has seconds_left empty before and after, yet the value goes from 0 to INVALID.
    if (!before || before->seconds_left != sequence.seconds_left || before->active != sequence.active) {
        const std::optional<double> left = time_left(sequence);
        Tango::DevDouble seconds = left.value_or(0.0);
        push("SequenceTimeLeft", &seconds, left ? Tango::ATTR_VALID : Tango::ATTR_INVALID);
    }
    if (!before || before->log != sequence.log) {
        std::string log = sequence.log;
        Tango::DevString text = log.data();
        push("SequenceLog", &text, Tango::ATTR_VALID);
    }
}

}  // namespace kvtrn5::tango_server
