#include "motor_device.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>

#include "device_requests.h"
#include "tango_states.h"

namespace kvtrn5::tango_server {
namespace {

bool same_device(std::string a, std::string b) {
    const auto lower = [](std::string& name) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    };
    lower(a);
    lower(b);
    return a == b;
}

// A channel's angle is known while connected; it is changing while the
// channel moves or runs, as the controller reports it only at the end.
Tango::AttrQuality position_quality(const ControllerView& view, int index) {
    if (!view.connected()) return Tango::ATTR_INVALID;
    return view.channels[index].state == ChannelState::Idle ? Tango::ATTR_VALID : Tango::ATTR_CHANGING;
}

// The controller has no command that stops a positioning move.
std::string cannot_stop(const ControllerView& view) {
    std::string move;
    for (const std::string& request : view.busy) {
        if (request.find("Pos_run") != std::string::npos || request.find("Move_run") != std::string::npos ||
            request.find("Reset") != std::string::npos) {
            move = request;
            break;
        }
    }
    return "the controller cannot stop a positioning move" + (move.empty() ? "" : " (" + move + ")") +
           ": it ends by itself at its target, when State is ON again";
}

timeval now() {
    timeval time{};
    gettimeofday(&time, nullptr);
    return time;
}

}  // namespace

MotorDevice::MotorDevice(Tango::DeviceClass* device_class, const std::string& name, int place, ServerContext& context)
    : Tango::Device_5Impl(device_class, name.c_str()), context_(context), place_(place) {
    init_device();
    context_.publisher.subscribe(*this);
}

MotorDevice::~MotorDevice() { context_.publisher.unsubscribe(*this); }

void MotorDevice::init_device() {
    read_properties();
    set_change_event("State", true, false);
    set_change_event("Status", true, false);
    const ControllerView view = context_.host.view();
    pushed_state_ = dev_state();
    pushed_status_ = dev_status();
    pushed_quality_ = position_quality(view, index());
    pushed_angle_ = view.channels[index()].angle;
    pushed_steps_ = view.channels[index()].steps;
    pushed_steps_known_ = view.connected();
}

// A wrong Channel or Controller stops the server from starting, with the
// reason: a device that drove another channel than meant would be worse.
void MotorDevice::read_properties() {
    const std::string origin = std::string(kClassName) + "::init_device";
    long channel = place_;
    std::string controller = context_.controller_name;
    if (Tango::Util::_UseDb) {
        Tango::DbData properties{Tango::DbDatum("Controller"), Tango::DbDatum("Channel")};
        get_db_device()->get_property(properties);
        if (!properties[0].is_empty()) properties[0] >> controller;
        if (!properties[1].is_empty()) properties[1] >> channel;
    }
    if (channel < 1 || channel > Session::kChannels) {
        throw_not_configured(get_name() + ": Channel " + std::to_string(channel) + " is not one of 1, 2, 3 (a " +
                                 "server's fourth motor device needs the property Channel)",
                             origin);
    }
    if (!same_device(controller, context_.controller_name)) {
        throw_not_configured(get_name() + ": its Controller " + controller + " is not served here; this server " +
                                 "drives " + context_.controller_name,
                             origin);
    }
    channel_ = static_cast<int>(channel);
}

Tango::DevState MotorDevice::dev_state() {
    const Tango::DevState state = tango_state(motor_state(context_.host.view(), channel_));
    set_state(state);
    return state;
}

Tango::ConstDevString MotorDevice::dev_status() {
    status_ = motor_status(context_.host.view(), channel_);
    set_status(status_);
    return status_.c_str();
}

void MotorDevice::read_position(Tango::Attribute& attribute) {
    const ControllerView view = context_.host.view();
    const Tango::AttrQuality quality = position_quality(view, index());
    if (quality == Tango::ATTR_INVALID) {
        attribute.set_quality(quality);
        return;
    }
    position_read_ = view.channels[index()].angle;
    attribute.set_value(&position_read_);
    attribute.set_quality(quality);
}

void MotorDevice::write_position(Tango::WAttribute& attribute) {
    Tango::DevDouble target = 0.0;
    attribute.get_write_value(target);
    request("Position", Settle::Started, [i = index(), text = angle_text(target)](Session& session, Completion done) {
        session.pos_run(i, text, std::move(done));
    });
}

void MotorDevice::read_steps(Tango::Attribute& attribute) {
    const ControllerView view = context_.host.view();
    if (!view.connected()) {
        attribute.set_quality(Tango::ATTR_INVALID);
        return;
    }
    steps_read_ = view.channels[index()].steps;
    attribute.set_value(&steps_read_);
}

void MotorDevice::read_unit_type(Tango::Attribute& attribute) {
    type_read_ = motor_type_name(context_.host.view().channels[index()].type);
    type_read_text_ = type_read_.data();
    attribute.set_value(&type_read_text_);
}

void MotorDevice::move_relative(Tango::DevDouble degrees) {
    request("MoveRelative", Settle::Started,
            [i = index(), text = angle_text(degrees)](Session& session, Completion done) {
                session.move_run(i, text, std::move(done));
            });
}

void MotorDevice::reset() {
    request("Reset", Settle::Started,
            [i = index()](Session& session, Completion done) { session.reset(i, std::move(done)); });
}

void MotorDevice::jog_forward() {
    request("JogForward", Settle::Finished,
            [i = index()](Session& session, Completion done) { session.run_continue(i, 1, std::move(done)); });
}

void MotorDevice::jog_backward() {
    request("JogBackward", Settle::Finished,
            [i = index()](Session& session, Completion done) { session.run_continue(i, -1, std::move(done)); });
}

void MotorDevice::stop() {
    request(
        "Stop", Settle::Finished,
        [i = index()](Session& session, Completion done) { session.run_continue(i, 0, std::move(done)); }, cannot_stop);
}

void MotorDevice::request(const char* what, Settle settle, SessionHost::Call call,
                          std::string (*interlocked)(const ControllerView&)) {
    run_request(context_.host, {settle, std::move(call), std::string(kClassName) + "::" + what, interlocked});
}

void MotorDevice::show(const ControllerView& view) {
    timeval time = now();
    const Tango::DevState state = tango_state(motor_state(view, channel_));
    // Tango pushes the device's own state and status.
    set_state(state);
    if (state != pushed_state_) {
        pushed_state_ = state;
        push_change_event("State");
    }
    if (std::string status = motor_status(view, channel_); status != pushed_status_) {
        pushed_status_ = status;
        status_ = status;
        set_status(status_);
        push_change_event("Status");
    }
    const ChannelView& channel = view.channels[index()];
    const Tango::AttrQuality quality = position_quality(view, index());
    if (quality != pushed_quality_ || channel.angle != pushed_angle_) {
        pushed_quality_ = quality;
        pushed_angle_ = channel.angle;
        Tango::DevDouble angle = channel.angle;
        push_change_event("Position", &angle, time, quality);
    }
    if (channel.steps != pushed_steps_ || view.connected() != pushed_steps_known_) {
        pushed_steps_ = channel.steps;
        pushed_steps_known_ = view.connected();
        Tango::DevLong64 steps = channel.steps;
        push_change_event("Steps", &steps, time, view.connected() ? Tango::ATTR_VALID : Tango::ATTR_INVALID);
    }
}

}  // namespace kvtrn5::tango_server
