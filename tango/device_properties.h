#pragma once
// The properties of the two device classes, one table each: what each means
// and its default, for Tango's property wizard (QueryWizardDevProperty,
// QueryWizardClassProperty) and for reading them. A device's own property
// wins; a class property of the same name is the default for every device
// of the class. Includes Tango's headers: only files of this folder include
// this one.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tango_glue.h"

namespace kvtrn5::tango_server {

struct PropertyRow {
    const char* name;
    const char* description;
    const char* default_value;  // as it is typed in Jive; "" when there is none
    bool class_wide;            // also a class property: the default for every device of the class
};

inline constexpr PropertyRow kControllerProperties[] = {
    {"Port", "The serial port of the controller, e.g. /dev/ttyUSB0 or its /dev/serial/by-id/ link.", "", false},
    {"Types", "The rotation unit of channels 1, 2 and 3, one per line or separated by commas: each TS-HLQ or RBX-ONK.",
     "TS-HLQ,TS-HLQ,TS-HLQ", true},
    {"AutoConnect",
     "Connect when the server starts, and after a failed attempt or a lost line try again on its own, the pause "
     "growing from 1 s to 30 s. Disconnect stops trying until Connect.",
     "true", true},
};

inline constexpr PropertyRow kMotorProperties[] = {
    {"Controller",
     "The name of the Kvtrn5Controller device, served by the same server, whose channel this motor is. May be left "
     "out when the server serves one controller.",
     "", false},
    {"Channel",
     "The controller's channel this motor is, 1 to 3. May be left out: then its place among the motor devices of "
     "its controller in the server.",
     "", false},
};

// Tells Tango's wizard about `rows`, as a generated class does.
void describe_properties(Tango::DeviceClass& device_class, std::span<const PropertyRow> rows);

// A device's properties as the database (or the file database) holds them:
// its own, or else its class's of the same name. Without a database, none.
class DeviceProperties {
public:
    DeviceProperties(const std::string& device, const std::string& class_name, std::span<const PropertyRow> rows);

    // Each value of the property (one per line, or separated by commas), or none when unset.
    std::optional<std::vector<std::string>> values(const char* name) const;
    std::optional<std::string> text(const char* name) const;
    // Throws KVTRN5_NotConfigured naming the device and the property when the value is not one.
    std::optional<long> number(const char* name) const;
    std::optional<bool> flag(const char* name) const;

private:
    std::string device_;
    std::vector<std::string> names_;
    std::vector<std::optional<std::vector<std::string>>> values_;
};

}  // namespace kvtrn5::tango_server
