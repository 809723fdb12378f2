/*
 * Presents one motor channel to Tango clients. Reads answer from the latest controller view the
 * session host holds, while writes and commands become session calls that run on the host's thread
 * and are waited for here. The other way round, a published view arrives at show(), which compares
 * it with the pushed_ fields and sends events for what differs. Position's min_value and max_value
 * and the session's soft limits are kept in step in both directions, limits_given_ telling a limit
 * set here from one the session moved. The constructor runs init_device() before it subscribes, so
 * show() starts from a filled baseline.
 */
#include "motor_device.h"

#include <sys/time.h>

#include <cmath>
#include <limits>
#include <regex>

#include "device_requests.h"
#include "number_format.h"
#include "tango_states.h"

namespace kvtrn5::tango_server {
namespace {

// Stands for a side without a bound: limits_of() puts it in and bound_text() turns it back into
// Tango's "not specified" text.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A channel's angle is known while connected; it is changing while the
// channel moves or runs, as the controller reports it only at the end.
Tango::AttrQuality position_quality(const ControllerView& view, int index) {
    if (!view.connected()) return Tango::ATTR_INVALID;
    return view.channels[index].state == ChannelState::Idle ? Tango::ATTR_VALID : Tango::ATTR_CHANGING;
}

timeval now() {
    timeval time{};
    gettimeofday(&time, nullptr);
    return time;
}

// The labels this server gives ("Motor 2 position"); one someone set is kept.
bool ours_or_none(const std::string& label, const std::string& attribute) {
    // The whole label has to match: "Motor 2 position" does, "Left Motor 2 position" and "Motor 4
    // position" do not. A label equal to the attribute's name is Tango's default, so it counts as
    // none set.
    static const std::regex ours("Motor [1-3] .*");
    return label == attribute || std::regex_match(label, ours);
}

// A label set in memory only: the database keeps what someone chose.
void label(Tango::Attribute& attribute, const std::string& device, const std::string& text) {
    Tango::AttributeConfig_5 config;
    // Read in full first, as set_properties() takes a whole configuration: the properties other
    // than the label go back as they were.
    attribute.get_properties(config);
    const std::string current = config.label.in();
    if (current == text || !ours_or_none(current, attribute.get_name())) return;
    config.label = text.c_str();
    std::string name = device;
    // Tango lists here the properties it leaves the caller to store. Dropping the list is what
    // keeps the label out of the database.
    std::vector<Tango::Attribute::AttPropDb> not_stored;
    attribute.set_properties(config, name, true, not_stored);
}

// Position's min_value and max_value as limits: one unset is no bound on
// that side; both unset, no limits.
std::optional<Limits> limits_of(Tango::WAttribute& position) {
    if (!position.is_min_value() && !position.is_max_value()) return std::nullopt;
    Limits limits{-kInfinity, kInfinity, true};
    // Tango throws when asked for a bound that is not set, so each side is tested first. With only
    // a min_value of -90 the result is -90 to +infinity, enabled.
    if (position.is_min_value()) position.get_min_value(limits.low);
    if (position.is_max_value()) position.get_max_value(limits.high);
    return limits;
}

std::string bound_text(double bound) {
    return std::isinf(bound) ? std::string(Tango::AlrmValueNotSpec) : format_shortest(bound);
}

// Only limits that are on guard a move.
std::optional<Limits> guarding(const std::optional<Limits>& limits) {
    // Limits switched off become nullopt, so that they compare equal to no limits at all when
    // show() looks for a change.
    return limits && limits->enabled ? limits : std::nullopt;
}

}  // namespace

// The place's controller must already be served, as the lookup result is dereferenced at once. The
// reference is then kept for the device's whole life.
MotorDevice::MotorDevice(Tango::DeviceClass* device_class, const std::string& name, const Placement& place,
                         ServerContext& context)
    : Tango::Device_5Impl(device_class, name.c_str(), kDescription),
      context_(context),
      place_(place),
      controller_(*context.controllers.find(place.controller)) {
    init_device();
    controller_.publisher.subscribe(*this);
}

// The body runs before the members are destroyed, so the publisher is told while what show() works
// on is still whole.
MotorDevice::~MotorDevice() { controller_.publisher.unsubscribe(*this); }

void MotorDevice::init_device() {
    // The flags say that the code pushes these events itself (true) and that Tango does not check
    // them against its own change criteria (false); show() has done the comparing.
    set_change_event("State", true, false);
    set_change_event("Status", true, false);
    set_archive_event("State", true, false);
    name_the_channel();
    give_limits();
    // Taken after give_limits(), whose request refreshes the view before it is answered: the
    // limits just given are then part of the baseline and show() does not take them for a change.
    const ControllerView view = host().view();
    pushed_state_ = dev_state();
    pushed_status_ = dev_status();
    pushed_quality_ = position_quality(view, index());
    pushed_angle_ = view.channels[index()].angle;
    pushed_steps_ = view.channels[index()].steps;
    pushed_steps_known_ = view.connected();
    limits_seen_ = guarding(view.channels[index()].limits);
}

// A form of several motors shows whose position each is.
void MotorDevice::name_the_channel() {
    const std::string motor = "Motor " + std::to_string(place_.channel);
    Tango::MultiAttribute& attributes = *get_device_attr();
    label(attributes.get_attr_by_name("Position"), get_name(), motor + " position");
    label(attributes.get_attr_by_name("Steps"), get_name(), motor + " steps");
    label(attributes.get_attr_by_name("UnitType"), get_name(), motor + " unit type");
}

void MotorDevice::give_limits() {
    // Noted before the session is asked, because the view carrying the new limits is published
    // before set_limits() returns. show() may see it first and must find the limits equal to
    // limits_given_, or it would write them back to Position.
    limits_given_ = limits_of(get_device_attr()->get_w_attr_by_name("Position"));
    answer(host(), host().set_limits(index(), limits_given_), std::string(kClassName) + "::Position");
}

void MotorDevice::show_limits(const std::optional<Limits>& limits) {
    Tango::Attribute& position = get_device_attr()->get_attr_by_name("Position");
    // No limits at all, and an infinite bound on one side, both come out as "not specified".
    const std::string low = limits ? bound_text(limits->low) : std::string(Tango::AlrmValueNotSpec);
    const std::string high = limits ? bound_text(limits->high) : std::string(Tango::AlrmValueNotSpec);
    limits_given_ = limits;
    if (Tango::Util::_UseDb) {
        // Kept in the database, and every client told.
        Tango::MultiAttrProp<Tango::DevDouble> properties;
        position.get_properties(properties);
        properties.min_value = low;
        properties.max_value = high;
        position.set_properties(properties);
        return;
    }
    // Without a database the change is made in memory: the configuration is read whole, its two
    // bounds replaced, and the list of properties to store dropped.
    Tango::AttributeConfig_5 config;
    position.get_properties(config);
    config.min_value = low.c_str();
    config.max_value = high.c_str();
    std::string name = get_name();
    std::vector<Tango::Attribute::AttPropDb> no_database;
    position.set_properties(config, name, true, no_database);
}

void MotorDevice::set_attribute_config_5(const Tango::AttributeConfigList_5& new_conf,
                                         const Tango::ClntIdent& cl_ident) {
    if (Tango::Util::_UseDb) {
        Tango::Device_5Impl::set_attribute_config_5(new_conf, cl_ident);
    } else {
        set_config_in_memory(*this, new_conf);
    }
    // Reached only when the configuration was accepted, as a refusal throws before it. The limits
    // are given again whatever changed, so a client that edits just the label sends the session
    // the same limits once more.
    const DeviceMonitorLock lock(*this);
    give_limits();
}

// The same steps for clients that speak the older interface. Without this override their new
// min_value and max_value would change Position but not pass through give_limits() to the session.
void MotorDevice::set_attribute_config_4(const Tango::AttributeConfigList_3& new_conf,
                                         const Tango::ClntIdent& cl_ident) {
    if (Tango::Util::_UseDb) {
        Tango::Device_5Impl::set_attribute_config_4(new_conf, cl_ident);
    } else {
        set_config_in_memory(*this, new_conf);
    }
    const DeviceMonitorLock lock(*this);
    give_limits();
}

void MotorDevice::set_attribute_config_3(const Tango::AttributeConfigList_3& new_conf) {
    if (Tango::Util::_UseDb) {
        Tango::Device_5Impl::set_attribute_config_3(new_conf);
    } else {
        set_config_in_memory(*this, new_conf);
    }
    const DeviceMonitorLock lock(*this);
    give_limits();
}
Tango::DevState MotorDevice::dev_state() {
    const Tango::DevState state = tango_state(motor_state(host().view(), place_.channel));
    // Stored in the device as well as returned, so that Tango's own copy agrees with the answer.
    set_state(state);
    return state;
}

Tango::ConstDevString MotorDevice::dev_status() {
    status_ = motor_status(host().view(), place_.channel);
    set_status(status_);
    // The pointer leads into status_ and holds until the next dev_status() or show() assigns that
    // string again.
    return status_.c_str();
}

void MotorDevice::read_position(Tango::Attribute& attribute) {
    // One copy of the view serves both angle and quality, so a move that starts meanwhile cannot
    // pair the old angle with the new quality.
    const ControllerView view = host().view();
    const Tango::AttrQuality quality = position_quality(view, index());
    // Without a connection there is no angle to give. Tango accepts a read that sets no value when
    // its quality is ATTR_INVALID.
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
    // Index and text are captured by value: the call runs on the session's thread and may still be
    // queued there after this method has given up waiting. Settle::Started lets the client go when
    // the move goes out, not when it ends.
    request("Position", Settle::Started, [i = index(), text = angle_text(target)](Session& session, Completion done) {
        session.pos_run(i, text, std::move(done));
    });
}

void MotorDevice::read_steps(Tango::Attribute& attribute) {
    const ControllerView view = host().view();
    if (!view.connected()) {
        attribute.set_quality(Tango::ATTR_INVALID);
        return;
    }
    steps_read_ = view.channels[index()].steps;
    attribute.set_value(&steps_read_);
}

// Answers without a connection too: the view then carries the types chosen for the next one. Tango
// wants a pointer to a char pointer, hence the second member that leads into the first.
void MotorDevice::read_unit_type(Tango::Attribute& attribute) {
    type_read_ = motor_type_name(host().view().channels[index()].type);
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
    // Waits for the outcome of run_continue(), unlike the positioning moves, which are answered as
    // they start. The last number is the direction, 1 or -1; stop_channel() in the host passes 0
    // to end the jog.
    request("JogForward", Settle::Finished,
            [i = index()](Session& session, Completion done) { session.run_continue(i, 1, std::move(done)); });
}

void MotorDevice::jog_backward() {
    request("JogBackward", Settle::Finished,
            [i = index()](Session& session, Completion done) { session.run_continue(i, -1, std::move(done)); });
}

// Goes to the host's own stop() and not through request(), because a stop also aborts a running
// sequence and drops what is queued for the channel.
void MotorDevice::stop() { answer(host(), host().stop(index()), std::string(kClassName) + "::Stop"); }

void MotorDevice::request(const char* what, Settle settle, SessionHost::Call call) {
    run_request(host(), {settle, std::move(call), std::string(kClassName) + "::" + what});
}

void MotorDevice::show(const ControllerView& view) {
    timeval time = now();
    const Tango::DevState state = tango_state(motor_state(view, place_.channel));
    // Tango pushes the device's own state and status.
    set_state(state);
    if (state != pushed_state_) {
        pushed_state_ = state;
        push_change_event("State");
        push_archive_event("State");
    }
    if (std::string status = motor_status(view, place_.channel); status != pushed_status_) {
        pushed_status_ = status;
        status_ = status;
        set_status(status_);
        push_change_event("Status");
    }
    const ChannelView& channel = view.channels[index()];
    const Tango::AttrQuality quality = position_quality(view, index());
    // Either difference is enough. As a move starts the angle is still the old one, but the
    // quality goes from VALID to CHANGING and that alone sends an event.
    if (quality != pushed_quality_ || channel.angle != pushed_angle_) {
        pushed_quality_ = quality;
        pushed_angle_ = channel.angle;
        Tango::DevDouble angle = channel.angle;
        push_change_event("Position", &angle, time, quality);
        push_archive_event("Position", &angle, time, quality);
    }
    // Steps turn INVALID without a connection but, unlike the angle, stay VALID during a move. The
    // event for a lost connection still carries the last count.
    if (channel.steps != pushed_steps_ || view.connected() != pushed_steps_known_) {
        pushed_steps_ = channel.steps;
        pushed_steps_known_ = view.connected();
        Tango::DevLong64 steps = channel.steps;
        const Tango::AttrQuality steps_quality = view.connected() ? Tango::ATTR_VALID : Tango::ATTR_INVALID;
        push_change_event("Steps", &steps, time, steps_quality);
        push_archive_event("Steps", &steps, time, steps_quality);
    }
    // Limits the session moved on its own, not those given to it.
    const std::optional<Limits> limits = guarding(channel.limits);
    // Two tests tell who moved the limits. A client sets max_value to 90: the view differs from
    // limits_seen_ but equals limits_given_, so nothing is written. The session then shifts it to
    // 60: that differs from both, and Position is brought up to date.
    if (limits != limits_seen_) {
        limits_seen_ = limits;
        if (limits != limits_given_) show_limits(limits);
    }
}

}  // namespace kvtrn5::tango_server
