/*
 * Defines what Tango clients see of the server's two device classes, their attributes, commands
 * and texts, and makes the devices. The context is handed over first with set_server_context;
 * Tango then calls class_factory, which builds the controller class and the motor class around
 * that one context. Each class then fills Tango's lists through its attribute, command and device
 * factories. The device factories check the configuration, construct the devices and export them
 * last, so that a configuration error stops them before clients can reach the new devices. Motors
 * are placed on controllers by the names the context has gathered.
 */
#include "device_classes.h"

#include <map>

#include "controller_device.h"
#include "device_properties.h"
#include "device_requests.h"
#include "motor_device.h"
#include "port_identity.h"

namespace kvtrn5::tango_server {
namespace {

// Tango's DeviceClass takes its name by reference.
std::string& controller_class_name() {
    // The constructor wants a std::string it could modify, which a literal or a temporary cannot
    // give. A static inside the function is made on its first call, early enough for the base
    // class initialiser, and lives until the program ends.
    static std::string name = ControllerDevice::kClassName;
    return name;
}

std::string& motor_class_name() {
    static std::string name = MotorDevice::kClassName;
    return name;
}

// class_factory takes no arguments, so the context waits here for it. Null until
// set_server_context is called.
ServerContext* handed_context = nullptr;

constexpr char kNoArgument[] = "none";
constexpr char kNoResult[] = "none: returns once taken; the outcome shows in State and Status";

// --- Kvtrn5Controller's commands ------------------------------------------------
constexpr CommandText kConnect{"Connect", kNoArgument,
                               "none: returns once taken; State is INIT until the controller has greeted (3 s), then "
                               "ON, or FAULT (AutoConnect) or OFF when the port cannot be opened"};
// The order in a CommandText is name, argument text, result text. The name is what clients call,
// and controller_device.cpp spells it again in its error origins, such as
// Kvtrn5Controller::Disconnect, so renaming a command means changing both places.
constexpr CommandText kDisconnect{"Disconnect", kNoArgument,
                                  "none: stores the positions in the controller's EEPROM and closes the port; stops "
                                  "the attempts to connect of AutoConnect until Connect"};
constexpr CommandText kSavePositions{"SavePositions", kNoArgument,
                                     "none: stores every channel's position in the controller's EEPROM"};
constexpr CommandText kClearPositions{"ClearPositions", kNoArgument,
                                      "none: sets every channel's position to zero; soft limits move with the zero "
                                      "(Position's min_value and max_value show where)"};
constexpr CommandText kStopAll{
    "StopAll", kNoArgument,
    "none: stops a jogging channel, drops every request still waiting, aborts a sequence run "
    "after its move; a positioning move under way ends by itself (the controller cannot "
    "stop it). Never refused while connected"};
constexpr CommandText kControllerAbort{"Abort", kNoArgument, "none: the same as StopAll, as scan software calls it"};

// --- Kvtrn5Controller's sequence -----------------------------------------------------
constexpr CommandText kSequenceLoad{
    "SequenceLoad",
    "the sequence as CSV text, as docs/sequences.md describes it (setting rows, then a header row naming point, "
    "motor1, motor2, motor3, speed, dwell, then one row per point); refused (KVTRN5_BadSequence) naming the line "
    "at fault, and while a run is under way",
    "none: the sequence is replaced; nothing moves"};
constexpr CommandText kSequenceRun{
    "SequenceRun", kNoArgument,
    "none: checks every point's moves first, as they would be made, against Position's min_value and max_value "
    "and the 720 degrees a move may go; refused (KVTRN5_OutOfRange or KVTRN5_Refused) naming the point and the "
    "channel, nothing sent. Otherwise returns as the run starts; State is RUNNING until it ends"};
constexpr CommandText kSequencePause{"SequencePause", kNoArgument,
                                     "none: the run pauses after the move under way (at once between moves)"};
constexpr CommandText kSequenceContinue{"SequenceContinue", kNoArgument, "none: a paused run goes on"};
constexpr CommandText kSequenceAbort{"SequenceAbort", kNoArgument,
                                     "none: the run stops after the move under way, then makes its abort moves"};
constexpr CommandText kSequenceNext{"SequenceNext", kNoArgument,
                                    "none: the go-ahead a run waits for after a point (SequenceState WAIT)"};
constexpr CommandText kSequenceResume{
    "SequenceResume", kNoArgument,
    "none: goes on with the run cut short (SequenceState UNF, found when the controller connects) after its last "
    "logged point, in the same point log; refused when a channel was moved meanwhile or the settings differ"};

// --- Kvtrn5Motor's commands --------------------------------------------------------
constexpr CommandText kMoveRelative{"MoveRelative",
                                    "degrees to move by, -720 to 720; refused (KVTRN5_OutOfRange) when it would end "
                                    "beyond Position's min_value or max_value",
                                    "none: returns as the move starts; State is MOVING until it ends"};
constexpr CommandText kReset{"Reset", kNoArgument,
                             "none: moves back to zero by the angle stored; returns as the move starts"};
constexpr CommandText kJogForward{"JogForward", kNoArgument,
                                  "none: the channel runs forward until Stop (refused while it has soft limits)"};
constexpr CommandText kJogBackward{"JogBackward", kNoArgument,
                                   "none: the channel runs backward until Stop (refused while it has soft limits)"};
constexpr CommandText kStop{"Stop", kNoArgument,
                            "none: stops a jog at once; during a positioning move drops the channel's requests "
                            "still waiting and lets the move end (the controller cannot stop it); aborts the "
                            "controller's sequence run after its move. Never refused while connected"};
// Both classes have an Abort. The texts are separate because this one refers to Stop and the
// controller's to StopAll; each is bound to the same member function as the command it refers to.
constexpr CommandText kMotorAbort{"Abort", kNoArgument, "none: the same as Stop, as scan software calls it"};

// Two controller devices on one port would fight over it.
void check_ports(const std::vector<Tango::DeviceImpl*>& devices) {
    // The key is the port's identity and not the text of the property, so two spellings with one
    // identity count as one port.
    std::map<std::string, std::string> drivers;  // port identity -> device
    for (Tango::DeviceImpl* device : devices) {
        // The cast relies on the caller passing the controller class's own device_list, which
        // device_factory fills with ControllerDevice objects. target() already holds the port,
        // because the constructor has read the properties.
        const std::string& port = static_cast<ControllerDevice*>(device)->target().port;
        if (port.empty()) continue;
        // try_emplace leaves an existing entry alone, so driver points to the device that came
        // first. If devices a and b name the same port, b finds fresh false and the message names
        // b, then a.
        const auto [driver, fresh] = drivers.try_emplace(kvtrn5::port_identity(port), device->get_name());
        if (!fresh) {
            throw_not_configured(device->get_name() + " and " + driver->second + " both name the port " + port +
                                     "; one controller device per port",
                                 "Kvtrn5Controller::device_factory");
        }
    }
}

}  // namespace

void describe_tango_commands(std::vector<Tango::Command*>& commands) {
    // Goes over the whole list but changes just the three commands that Tango's DeviceClass adds
    // by itself, as the others already carry their texts. It has to run on the list Tango keeps,
    // which is why each command_factory ends with it.
    for (Tango::Command* command : commands) {
        const std::string& name = command->get_name();
        if (name == "State" || name == "Status" || name == "Init") command->set_in_type_desc(kNoArgument);
        if (name == "Init") {
            command->set_out_type_desc("none: reads the device's properties again");
        }
    }
}

ServerClass::ServerClass(std::string& name, ServerContext& context, const char* description)
    : Tango::DeviceClass(name), context_(context) {
    // A doc_url set in the database wins.
    if (doc_url == Tango::DefaultDocUrl) doc_url = kDocUrl;
    // What Jive shows of the class, as a generated class writes it.
    if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
        // Written each time the class is made with a real database behind it, so a text edited
        // there under these two property names is replaced at the next start.
        Tango::DbData data;
        Tango::DbDatum title("ProjectTitle"), text("Description");
        std::string project = "kvtrn5-tango";
        std::vector<std::string> lines{description};
        // The values go in before push_back, because push_back copies the datum. lines is a
        // vector, as Description is stored as a list of lines, here with one entry.
        title << project;
        text << lines;
        data.push_back(title);
        data.push_back(text);
        get_db_class()->put_property(data);
    }
}

// first_new is the length device_list had before the new devices were added. With two devices
// there and one added it is 2, and just index 2 is exported; the earlier devices are not exported
// a second time.
void ServerClass::export_new_devices(std::size_t first_new) {
    for (std::size_t i = first_new; i < device_list.size(); ++i) {
        Tango::DeviceImpl* device = device_list[i];
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
            // With the Tango database the device is registered there. Otherwise its name also
            // serves as the name of the CORBA object, by which clients can reach it without a
            // database lookup.
            export_device(device);
        } else {
            export_device(device, device->get_name().c_str());
        }
    }
}

// --- Kvtrn5Controller ---------------------------------------------------------

ControllerClass::ControllerClass(ServerContext& context)
    : ServerClass(controller_class_name(), context, ControllerDevice::kDescription) {
    // ControllerDevice::read_properties reads with this same table, so a property is described and
    // looked up from one place.
    describe_properties(*this, kControllerProperties);
}

void ControllerClass::attribute_factory(std::vector<Tango::Attr*>& attributes) {
    using Attr = ScalarAttr<ControllerDevice>;
    // Tango owns the attributes it is given.
    auto* level = new Attr("SpeedLevel", Tango::DEV_ENUM, Archived::Yes, &ControllerDevice::read_speed_level,
                           &ControllerDevice::write_speed_level);
    Tango::UserDefaultAttrProp level_properties;
    std::vector<std::string> labels;
    // Label i belongs to row i of the table. level_value and level_of_value number the rows the
    // same way, so the labels have to keep the table's order or clients would pick the wrong
    // speed.
    for (const SpeedLevelRow& row : kSpeedLevels) labels.emplace_back(row.label);
    level_properties.set_enum_labels(labels);
    level_properties.set_label("Speed level");
    level_properties.set_description(
        "The controller's speed for every channel: writing it sets the pulse duration of the level (the window's "
        "SetSpeed)");
    level->set_default_properties(level_properties);
    attributes.push_back(level);

    // Archived::No matches show, which sends this attribute as a change event alone. SpeedLevel
    // and the sequence attributes are pushed as archive events too and have Archived::Yes.
    auto* pulse = new Attr("PulseDuration", Tango::DEV_LONG, Archived::No, &ControllerDevice::read_pulse_duration);
    Tango::UserDefaultAttrProp pulse_properties;
    pulse_properties.set_label("Pulse duration");
    pulse_properties.set_format("%d");
    pulse_properties.set_description(
        "The pulse duration read from the controller, in the controller's units (larger is slower): 80, 100, 150 "
        "after Fast, Median, Slow. INVALID while not connected");
    pulse->set_default_properties(pulse_properties);
    attributes.push_back(pulse);

    auto* port = new Attr("Port", Tango::DEV_STRING, Archived::No, &ControllerDevice::read_port);
    Tango::UserDefaultAttrProp port_properties;
    port_properties.set_label("Serial port");
    port_properties.set_description("The serial port Connect opens (property Port)");
    port->set_default_properties(port_properties);
    attributes.push_back(port);

    sequence_attributes(attributes);
}

// What the controller's sequence run shows; each pushes change and archive
// events as it changes.
void ControllerClass::sequence_attributes(std::vector<Tango::Attr*>& attributes) {
    using Attr = ScalarAttr<ControllerDevice>;
    const auto add = [&attributes](Attr* attribute, const char* label, const char* unit, const char* description) {
        Tango::UserDefaultAttrProp properties;
        properties.set_label(label);
        if (*unit != '\0') {
            properties.set_unit(unit);
            properties.set_display_unit(unit);
        }
        properties.set_description(description);
        attribute->set_default_properties(properties);
        attributes.push_back(attribute);
    };
    // The name has to match the one push_sequence pushes under; the same holds for the three that
    // follow.
    add(new Attr("SequenceState", Tango::DEV_STRING, Archived::Yes, &ControllerDevice::read_sequence_state),
        "Sequence state", "",
        "IDLE (no run since the server started), RUN, PAUS (paused), WAIT (for SequenceNext), DONE, ABOR (aborted), "
        "FAIL (failed: Status says why), UNF (a run cut short before the server started: SequenceResume)");
    add(new Attr("SequencePoint", Tango::DEV_LONG, Archived::Yes, &ControllerDevice::read_sequence_point),
        "Points completed", "", "The points of the run completed and written to its point log");
    // A read counts down to the moment it is made, while an event goes out when the estimate
    // changes or a run starts or ends. A polled value can therefore be lower than the one in the
    // last event.
    add(new Attr("SequenceTimeLeft", Tango::DEV_DOUBLE, Archived::Yes, &ControllerDevice::read_sequence_time_left),
        "Sequence time left", "s",
        "Seconds until the run ends, at the speeds learned so far; 0 when no run is under way, INVALID while not "
        "known");
    add(new Attr("SequenceLog", Tango::DEV_STRING, Archived::Yes, &ControllerDevice::read_sequence_log), "Point log",
        "", "The point log of the run under way or the last one (in $XDG_STATE_HOME/kvtrn5/runs); empty when none");
}

void ControllerClass::command_factory() {
    using Command = VoidCommand<ControllerDevice>;
    // Tango owns the commands it is given.
    command_list.push_back(new Command(kConnect, &ControllerDevice::connect));
    command_list.push_back(new Command(kDisconnect, &ControllerDevice::disconnect));
    command_list.push_back(new Command(kSavePositions, &ControllerDevice::save_positions));
    command_list.push_back(new Command(kClearPositions, &ControllerDevice::clear_positions));
    command_list.push_back(new Command(kStopAll, &ControllerDevice::stop_all));
    command_list.push_back(new Command(kControllerAbort, &ControllerDevice::stop_all));
    // The one command of this class with an argument, hence the other template: the CSV text
    // reaches sequence_load as a std::string.
    command_list.push_back(new StringCommand<ControllerDevice>(kSequenceLoad, &ControllerDevice::sequence_load));
    command_list.push_back(new Command(kSequenceRun, &ControllerDevice::sequence_run));
    command_list.push_back(new Command(kSequencePause, &ControllerDevice::sequence_pause));
    command_list.push_back(new Command(kSequenceContinue, &ControllerDevice::sequence_continue));
    command_list.push_back(new Command(kSequenceAbort, &ControllerDevice::sequence_abort));
    command_list.push_back(new Command(kSequenceNext, &ControllerDevice::sequence_next));
    command_list.push_back(new Command(kSequenceResume, &ControllerDevice::sequence_resume));
    describe_tango_commands(command_list);
}

void ControllerClass::device_factory(const Tango::DevVarStringArray* names) {
    const std::string origin = "Kvtrn5Controller::device_factory";
    if (names->length() > 1 && !Tango::Util::_UseDb) {
        throw_not_configured(
            "without a database a server serves one controller; name several in a file database "
            "(-file=FILE) or the Tango database",
            origin);
    }
    // read_properties falls back to default_port for a device without a Port of its own, so with
    // several devices one --port could reach more than one of them. default_types is an optional
    // and is tested for being set at all.
    if (names->length() > 1 && (!context_.default_port.empty() || context_.default_types)) {
        throw_not_configured("--port and --types are for a server of one controller; this one has " +
                                 std::to_string(names->length()) + ": set each one's properties Port and Types",
                             origin);
    }
    const std::size_t first_new = device_list.size();
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
        // Tango owns the devices in device_list.
        device_list.push_back(new ControllerDevice(this, (*names)[i].in(), context_));
    }
    // Run once the new devices exist, as their ports are known only then, and over the whole list,
    // so a device made again is compared with the older ones too. It comes before the export, so
    // that devices in conflict are not offered to clients.
    check_ports(device_list);
    export_new_devices(first_new);
}

// --- Kvtrn5Motor ---------------------------------------------------------------

MotorClass::MotorClass(ServerContext& context) : ServerClass(motor_class_name(), context, MotorDevice::kDescription) {
    describe_properties(*this, kMotorProperties);
}

void MotorClass::attribute_factory(std::vector<Tango::Attr*>& attributes) {
    using Attr = ScalarAttr<MotorDevice>;
    auto* position = new Attr("Position", Tango::DEV_DOUBLE, Archived::Yes, &MotorDevice::read_position,
                              &MotorDevice::write_position);
    Tango::UserDefaultAttrProp position_properties;
    // Degrees are no SI unit: standard_unit stays unset, and clients show
    // the angle as it is, in degrees.
    position_properties.set_unit("deg");
    position_properties.set_display_unit("deg");
    position_properties.set_format("%.3f");
    // One motor step is 30 / 3148, about 0.0095 degrees, on a TS-HLQ unit and 30 / 2012, about
    // 0.0149 degrees, on an RBX-ONK one. The threshold of 0.001 degrees lies below both, so a
    // change by a single step passes it, and three decimals are enough to show it.
    position_properties.set_archive_event_abs_change("0.001");
    position_properties.set_description(
        "The channel's absolute angle in degrees; writing it moves there (Pos_run). CHANGING while the channel "
        "moves: the controller reports only at the end. min_value and max_value are the channel's soft limits");
    position->set_default_properties(position_properties);
    attributes.push_back(position);

    auto* steps = new Attr("Steps", Tango::DEV_LONG64, Archived::Yes, &MotorDevice::read_steps);
    Tango::UserDefaultAttrProp steps_properties;
    steps_properties.set_unit("steps");
    steps_properties.set_display_unit("steps");
    steps_properties.set_format("%d");
    // The counter is a whole number, so 1 is the smallest change there can be.
    steps_properties.set_archive_event_abs_change("1");
    steps_properties.set_description(
        "The channel's step counter as last read from the controller (3148 steps make 30 degrees on a TS-HLQ "
        "unit, 2012 on an RBX-ONK one)");
    steps->set_default_properties(steps_properties);
    attributes.push_back(steps);

    auto* type = new Attr("UnitType", Tango::DEV_STRING, Archived::No, &MotorDevice::read_unit_type);
    Tango::UserDefaultAttrProp type_properties;
    type_properties.set_description(
        "The rotation unit the channel turns: TS-HLQ or RBX-ONK (property Types of its "
        "controller)");
    type->set_default_properties(type_properties);
    attributes.push_back(type);
}

void MotorClass::command_factory() {
    using Command = VoidCommand<MotorDevice>;
    command_list.push_back(new DoubleCommand<MotorDevice>(kMoveRelative, &MotorDevice::move_relative));
    command_list.push_back(new Command(kReset, &MotorDevice::reset));
    command_list.push_back(new Command(kJogForward, &MotorDevice::jog_forward));
    command_list.push_back(new Command(kJogBackward, &MotorDevice::jog_backward));
    command_list.push_back(new Command(kStop, &MotorDevice::stop));
    command_list.push_back(new Command(kMotorAbort, &MotorDevice::stop));
    describe_tango_commands(command_list);
}

void MotorClass::device_factory(const Tango::DevVarStringArray* names) {
    // Done in two passes: the properties of all names are read first and placed together, so that
    // place_motors sees the whole set and an error stops the call before any new motor device is
    // made.
    std::vector<MotorEntry> entries;
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
        const std::string name = (*names)[i].in();
        const DeviceProperties properties(name, MotorDevice::kClassName, kMotorProperties);
        entries.push_back({name, properties.text("Controller"), properties.number("Channel")});
    }
    // The places of the motor devices already made (when Tango makes one again).
    std::map<std::string, Placement> taken;
    for (Tango::DeviceImpl* device : device_list)
        taken[device->get_name()] = static_cast<MotorDevice*>(device)->place();
    std::vector<Placement> places;
    try {
        // The controller names come from context_.controllers, where each ControllerDevice is
        // entered as it is constructed, so the controllers have to exist by now. places_ carries
        // the places given in earlier calls. The result runs parallel to entries: places[i]
        // belongs to entries[i].
        places = place_motors(entries, context_.controllers.names(), places_, taken);
    } catch (const PlacementError& error) {
        throw_not_configured(error.what(), "Kvtrn5Motor::device_factory");
    }
    const std::size_t first_new = device_list.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Remembered under the device's name for a later call of this method; taken, in contrast,
        // is built afresh from the devices now in the list.
        places_[entries[i].name] = places[i];
        device_list.push_back(new MotorDevice(this, entries[i].name, places[i], context_));
    }
    export_new_devices(first_new);
}

// Has to be called before Util::server_init, since class_factory dereferences the pointer. The
// context also has to outlive the classes and devices, which keep references to it.
void set_server_context(ServerContext& context) { handed_context = &context; }

}  // namespace kvtrn5::tango_server

// Tango calls this from Util::server_init() for the classes the server has.
// The controller's class comes first: its devices are made first, and the
// motors name them. Tango owns the classes it is given.
void Tango::DServer::class_factory() {
    using namespace kvtrn5::tango_server;
    add_class(new ControllerClass(*handed_context));
    add_class(new MotorClass(*handed_context));
}
