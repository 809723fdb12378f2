#include "controller_device.h"

#include <sys/time.h>

#include "device_requests.h"
#include "motor_types.h"
#include "tango_states.h"

namespace kvtrn5::tango_server {
namespace {

// The enumeration's value of a level: its row in the table of speed levels.
Tango::DevShort level_value(SpeedLevel level) {
    for (std::size_t i = 0; i < kSpeedLevels.size(); ++i) {
        if (kSpeedLevels[i].level == level) return static_cast<Tango::DevShort>(i);
    }
    return 0;
}

std::optional<SpeedLevel> level_of_value(Tango::DevShort value) {
    if (value < 0 || static_cast<std::size_t>(value) >= kSpeedLevels.size()) return std::nullopt;
    return kSpeedLevels[static_cast<std::size_t>(value)].level;
}

timeval now() {
    timeval time{};
    gettimeofday(&time, nullptr);
    return time;
}

}  // namespace

ControllerDevice::ControllerDevice(Tango::DeviceClass* device_class, const std::string& name, ServerContext& context)
    : Tango::Device_5Impl(device_class, name.c_str()), context_(context) {
    init_device();
    context_.publisher.subscribe(*this);
}

ControllerDevice::~ControllerDevice() { context_.publisher.unsubscribe(*this); }

void ControllerDevice::init_device() {
    read_properties();
    // What the session shows before the first Connect.
    context_.host.request(Settle::Finished, [port = port_, types = types_](Session& session, Completion done) {
        session.choose_port(port);
        session.choose_types(types);
        done(Outcome{});
    });
    set_change_event("State", true, false);
    set_change_event("Status", true, false);
    const ControllerView view = context_.host.view();
    pushed_state_ = dev_state();
    pushed_status_ = dev_status();
    pushed_level_ = level_value(view.level);
    pushed_pulse_ = view.connected() ? view.pulse_duration : -1;
}

// The database's Port and Types win over --port and --types.
void ControllerDevice::read_properties() {
    port_ = context_.default_port;
    types_ = context_.default_types;
    context_.controller_port = port_;
    if (!Tango::Util::_UseDb) return;
    Tango::DbData properties{Tango::DbDatum("Port"), Tango::DbDatum("Types")};
    get_db_device()->get_property(properties);
    if (!properties[0].is_empty()) properties[0] >> port_;
    context_.controller_port = port_;
    if (properties[1].is_empty()) return;
    std::vector<std::string> names;
    properties[1] >> names;
    if (names.size() != types_.size()) {
        throw_not_configured("property Types needs " + std::to_string(types_.size()) +
                                 " motor types, one per channel (" + known_motor_types() + ")",
                             "Kvtrn5Controller::init_device");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto type = motor_type_named_any_case(names[i]);
        if (!type) {
            throw_not_configured(
                "unknown motor type '" + names[i] + "' in property Types (known: " + known_motor_types() + ")",
                "Kvtrn5Controller::init_device");
        }
        types_[i] = *type;
    }
}

Tango::DevState ControllerDevice::dev_state() {
    const Tango::DevState state = tango_state(controller_state(context_.host.view()));
    set_state(state);
    return state;
}

Tango::ConstDevString ControllerDevice::dev_status() {
    status_ = controller_status(context_.host.view());
    set_status(status_);
    return status_.c_str();
}

void ControllerDevice::read_speed_level(Tango::Attribute& attribute) {
    level_read_ = level_value(context_.host.view().level);
    attribute.set_value(&level_read_);
}

void ControllerDevice::write_speed_level(Tango::WAttribute& attribute) {
    Tango::DevShort value = 0;
    attribute.get_write_value(value);
    const std::optional<SpeedLevel> level = level_of_value(value);
    request("SpeedLevel", Settle::Finished,
            [level](Session& session, Completion done) { session.set_speed(level, std::move(done)); });
}

void ControllerDevice::read_pulse_duration(Tango::Attribute& attribute) {
    const ControllerView view = context_.host.view();
    if (!view.connected()) {
        attribute.set_quality(Tango::ATTR_INVALID);
        return;
    }
    pulse_read_ = view.pulse_duration;
    attribute.set_value(&pulse_read_);
}

void ControllerDevice::read_port(Tango::Attribute& attribute) {
    port_read_ = port_;
    port_read_text_ = port_read_.data();
    attribute.set_value(&port_read_text_);
}

void ControllerDevice::connect() {
    if (port_.empty()) {
        throw_not_configured(
            "no serial port to connect to: set the device property Port or start the server "
            "with --port",
            "Kvtrn5Controller::Connect");
    }
    // The controller greets only after 3 s: the client waits by State.
    request("Connect", Settle::Accepted, [port = port_, types = types_](Session& session, Completion done) {
        session.choose_port(port);
        session.choose_types(types);
        session.serial_connect(port, types, std::move(done));
    });
}

void ControllerDevice::disconnect() {
    request("Disconnect", Settle::Finished,
            [](Session& session, Completion done) { session.serial_disconnect(std::move(done)); });
}

void ControllerDevice::save_positions() {
    request("SavePositions", Settle::Finished,
            [](Session& session, Completion done) { session.save_all(std::move(done)); });
}

void ControllerDevice::clear_positions() {
    request("ClearPositions", Settle::Finished,
            [](Session& session, Completion done) { session.clear_all(std::move(done)); });
}

void ControllerDevice::request(const char* what, Settle settle, SessionHost::Call call) {
    run_request(context_.host, {settle, std::move(call), std::string(kClassName) + "::" + what});
}

void ControllerDevice::show(const ControllerView& view) {
    timeval time = now();
    const Tango::DevState state = tango_state(controller_state(view));
    // Tango pushes the device's own state and status.
    set_state(state);
    if (state != pushed_state_) {
        pushed_state_ = state;
        push_change_event("State");
    }
    if (std::string status = controller_status(view); status != pushed_status_) {
        pushed_status_ = status;
        status_ = status;
        set_status(status_);
        push_change_event("Status");
    }
    if (Tango::DevShort level = level_value(view.level); level != pushed_level_) {
        pushed_level_ = level;
        push_change_event("SpeedLevel", &level, time, Tango::ATTR_VALID);
    }
    if (const int pulse = view.connected() ? view.pulse_duration : -1; pulse != pushed_pulse_) {
        pushed_pulse_ = pulse;
        Tango::DevLong value = view.pulse_duration;
        push_change_event("PulseDuration", &value, time, pulse < 0 ? Tango::ATTR_INVALID : Tango::ATTR_VALID);
    }
}

}  // namespace kvtrn5::tango_server
