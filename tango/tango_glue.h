#pragma once
// Commands and attributes that call member functions of a device class: one
// line each in a class's factories instead of a class per command. Includes
// Tango's headers: only files of this folder include this one.
#include <tango.h>

namespace kvtrn5::tango_server {

// What a command takes and gives, as Tango's clients (Jive, itango's help,
// a generated client) show it.
struct CommandText {
    const char* name;
    const char* argument;  // the argin description
    const char* result;    // the argout description
};

// A command without arguments.
template <class Device>
class VoidCommand : public Tango::Command {
public:
    VoidCommand(const CommandText& text, void (Device::*run)())
        : Tango::Command(text.name, Tango::DEV_VOID, Tango::DEV_VOID, text.argument, text.result), run_(run) {}

    CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any&) override {
        (static_cast<Device*>(device)->*run_)();
        return insert();
    }

private:
    void (Device::*run_)();
};

// A command taking one double.
template <class Device>
class DoubleCommand : public Tango::Command {
public:
    DoubleCommand(const CommandText& text, void (Device::*run)(Tango::DevDouble))
        : Tango::Command(text.name, Tango::DEV_DOUBLE, Tango::DEV_VOID, text.argument, text.result), run_(run) {}

    CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any& in) override {
        Tango::DevDouble value = 0.0;
        extract(in, value);
        (static_cast<Device*>(device)->*run_)(value);
        return insert();
    }

private:
    void (Device::*run_)(Tango::DevDouble);
};

// A command taking one string.
template <class Device>
class StringCommand : public Tango::Command {
public:
    StringCommand(const CommandText& text, void (Device::*run)(const std::string&))
        : Tango::Command(text.name, Tango::DEV_STRING, Tango::DEV_VOID, text.argument, text.result), run_(run) {}

    CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any& in) override {
        Tango::ConstDevString value = nullptr;
        extract(in, value);
        (static_cast<Device*>(device)->*run_)(value ? std::string(value) : std::string());
        return insert();
    }

private:
    void (Device::*run_)(const std::string&);
};

// Whether a scalar attribute's archive events are pushed too.
enum class Archived { No, Yes };

// A scalar attribute; writable when given a write function. Its change
// events, and archive events when asked, are pushed by the server (no
// polling, no change detection).
template <class Device>
class ScalarAttr : public Tango::Attr {
public:
    using Read = void (Device::*)(Tango::Attribute&);
    using Write = void (Device::*)(Tango::WAttribute&);

    ScalarAttr(const char* name, long data_type, Archived archived, Read read, Write write = nullptr)
        : Tango::Attr(name, data_type, write ? Tango::READ_WRITE : Tango::READ), read_(read), write_(write) {
        set_change_event(true, false);
        if (archived == Archived::Yes) set_archive_event(true, false);
    }

    void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
        (static_cast<Device*>(device)->*read_)(attribute);
    }
    void write(Tango::DeviceImpl* device, Tango::WAttribute& attribute) override {
        if (write_) (static_cast<Device*>(device)->*write_)(attribute);
    }

private:
    Read read_;
    Write write_;
};

// Tango's own commands of every device, described as ours are.
void describe_tango_commands(std::vector<Tango::Command*>& commands);

}  // namespace kvtrn5::tango_server

namespace kvtrn5::tango_server {

// Holds a device's monitor, as Tango does around a client's call (the
// server serialises by device, Tango's default).
class DeviceMonitorLock {
public:
    explicit DeviceMonitorLock(Tango::DeviceImpl& device) : monitor_(device.get_dev_monitor()) {
        monitor_.get_monitor();
    }
    ~DeviceMonitorLock() { monitor_.rel_monitor(); }
    DeviceMonitorLock(const DeviceMonitorLock&) = delete;
    DeviceMonitorLock& operator=(const DeviceMonitorLock&) = delete;

private:
    Tango::TangoMonitor& monitor_;
};

// Tango 9.3 stores an attribute configuration a client sets in the database
// even when the server has none (-nodb), and crashes there. Without a
// database, it is set in memory only, here; clients are told as Tango tells
// them.
template <class ConfigList>
void set_config_in_memory(Tango::DeviceImpl& device, const ConfigList& configs) {
    const DeviceMonitorLock lock(device);
    std::string name = device.get_name();
    for (CORBA::ULong i = 0; i < configs.length(); ++i) {
        Tango::Attribute& attribute = device.get_device_attr()->get_attr_by_name(configs[i].name);
        std::vector<Tango::Attribute::AttPropDb> no_database;
        attribute.set_properties(configs[i], name, false, no_database);
        device.push_att_conf_event(&attribute);
    }
}

}  // namespace kvtrn5::tango_server
