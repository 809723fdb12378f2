#include "device_classes.h"

#include "controller_device.h"
#include "device_requests.h"
#include "motor_device.h"

namespace kvtrn5::tango_server {
namespace {

// Tango's DeviceClass takes its name by reference.
std::string& controller_class_name() {
    static std::string name = ControllerDevice::kClassName;
    return name;
}

std::string& motor_class_name() {
    static std::string name = MotorDevice::kClassName;
    return name;
}

ServerContext* handed_context = nullptr;

}  // namespace

void ServerClass::export_new_devices(std::size_t first_new) {
    for (std::size_t i = first_new; i < device_list.size(); ++i) {
        Tango::DeviceImpl* device = device_list[i];
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
            export_device(device);
        } else {
            export_device(device, device->get_name().c_str());
        }
    }
}

// --- Kvtrn5Controller ---------------------------------------------------------

ControllerClass::ControllerClass(ServerContext& context) : ServerClass(controller_class_name(), context) {}

void ControllerClass::attribute_factory(std::vector<Tango::Attr*>& attributes) {
    using Attr = ScalarAttr<ControllerDevice>;
    // Tango owns the attributes it is given.
    auto* level = new Attr("SpeedLevel", Tango::DEV_ENUM, &ControllerDevice::read_speed_level,
                           &ControllerDevice::write_speed_level);
    Tango::UserDefaultAttrProp level_properties;
    std::vector<std::string> labels;
    for (const SpeedLevelRow& row : kSpeedLevels) labels.emplace_back(row.label);
    level_properties.set_enum_labels(labels);
    level_properties.set_description("the controller's speed: writing it sets the pulse duration of the level");
    level->set_default_properties(level_properties);
    attributes.push_back(level);

    auto* pulse = new Attr("PulseDuration", Tango::DEV_LONG, &ControllerDevice::read_pulse_duration);
    Tango::UserDefaultAttrProp pulse_properties;
    pulse_properties.set_description(
        "the pulse duration read from the controller (controller units; larger is "
        "slower)");
    pulse->set_default_properties(pulse_properties);
    attributes.push_back(pulse);

    auto* port = new Attr("Port", Tango::DEV_STRING, &ControllerDevice::read_port);
    Tango::UserDefaultAttrProp port_properties;
    port_properties.set_description("the serial port Connect opens");
    port->set_default_properties(port_properties);
    attributes.push_back(port);
}

void ControllerClass::command_factory() {
    // Tango owns the commands it is given.
    command_list.push_back(new VoidCommand<ControllerDevice>("Connect", &ControllerDevice::connect));
    command_list.push_back(new VoidCommand<ControllerDevice>("Disconnect", &ControllerDevice::disconnect));
    command_list.push_back(new VoidCommand<ControllerDevice>("SavePositions", &ControllerDevice::save_positions));
    command_list.push_back(new VoidCommand<ControllerDevice>("ClearPositions", &ControllerDevice::clear_positions));
}

void ControllerClass::device_factory(const Tango::DevVarStringArray* names) {
    // One session, one controller; the same one again when Tango remakes it
    // (the admin device's DevRestart).
    const std::string name = names->length() == 1 ? (*names)[0].in() : "";
    if (names->length() != 1 || (!context_.controller_name.empty() && context_.controller_name != name)) {
        throw_not_configured("a kvtrn5-tango server has exactly one Kvtrn5Controller device", "Kvtrn5Controller");
    }
    context_.controller_name = name;
    const std::size_t first_new = device_list.size();
    // Tango owns the devices in device_list.
    device_list.push_back(new ControllerDevice(this, name, context_));
    export_new_devices(first_new);
}

// --- Kvtrn5Motor ---------------------------------------------------------------

MotorClass::MotorClass(ServerContext& context) : ServerClass(motor_class_name(), context) {}

void MotorClass::attribute_factory(std::vector<Tango::Attr*>& attributes) {
    using Attr = ScalarAttr<MotorDevice>;
    auto* position = new Attr("Position", Tango::DEV_DOUBLE, &MotorDevice::read_position, &MotorDevice::write_position);
    Tango::UserDefaultAttrProp position_properties;
    position_properties.set_unit("deg");
    position_properties.set_standard_unit("1");
    position_properties.set_display_unit("deg");
    position_properties.set_format("%.3f");
    position_properties.set_description(
        "the channel's absolute angle; writing it moves there (Pos_run). CHANGING "
        "while the channel moves: the controller reports only at the end");
    position->set_default_properties(position_properties);
    attributes.push_back(position);

    auto* steps = new Attr("Steps", Tango::DEV_LONG64, &MotorDevice::read_steps);
    Tango::UserDefaultAttrProp steps_properties;
    steps_properties.set_description("the channel's step counter as last read from the controller");
    steps->set_default_properties(steps_properties);
    attributes.push_back(steps);

    auto* type = new Attr("UnitType", Tango::DEV_STRING, &MotorDevice::read_unit_type);
    Tango::UserDefaultAttrProp type_properties;
    type_properties.set_description("the rotation unit the channel turns (TS-HLQ or RBX-ONK)");
    type->set_default_properties(type_properties);
    attributes.push_back(type);
}

void MotorClass::command_factory() {
    command_list.push_back(
        new DoubleCommand<MotorDevice>("MoveRelative", &MotorDevice::move_relative, "degrees, -720 to 720"));
    command_list.push_back(new VoidCommand<MotorDevice>("Reset", &MotorDevice::reset));
    command_list.push_back(new VoidCommand<MotorDevice>("JogForward", &MotorDevice::jog_forward));
    command_list.push_back(new VoidCommand<MotorDevice>("JogBackward", &MotorDevice::jog_backward));
    command_list.push_back(new VoidCommand<MotorDevice>("Stop", &MotorDevice::stop));
}

void MotorClass::device_factory(const Tango::DevVarStringArray* names) {
    const std::size_t first_new = device_list.size();
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
        const std::string name = (*names)[i].in();
        // A device Tango remakes keeps its place.
        const auto known = places_.try_emplace(name, static_cast<int>(places_.size()) + 1).first;
        device_list.push_back(new MotorDevice(this, name, known->second, context_));
    }
    export_new_devices(first_new);
}

void set_server_context(ServerContext& context) { handed_context = &context; }

}  // namespace kvtrn5::tango_server

// Tango calls this from Util::server_init() for the classes the server has.
// The controller's class comes first: its device is made first, and the
// motors name it. Tango owns the classes it is given.
void Tango::DServer::class_factory() {
    using namespace kvtrn5::tango_server;
    add_class(new ControllerClass(*handed_context));
    add_class(new MotorClass(*handed_context));
}
