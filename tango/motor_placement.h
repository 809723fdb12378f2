#pragma once
// Which controller and channel each Kvtrn5Motor device of a server drives,
// from its properties Controller and Channel, and what is wrong when that
// cannot be told: a device that drove another channel than meant would be
// worse than a server that does not start. No Tango here.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtrn5::tango_server {

// A motor device as its properties describe it.
struct MotorEntry {
    std::string name;
    std::optional<std::string> controller;  // property Controller
    std::optional<long> channel;            // property Channel
};

struct Placement {
    std::string controller;  // as the server's controller devices are named
    int channel = 1;         // 1..3

    bool operator==(const Placement&) const = default;
};

// A motor device set up so that the server cannot tell what it drives.
class PlacementError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Tango's device names are case-insensitive.
bool same_device_name(const std::string& a, const std::string& b);

// Places `motors`, in the order given, on the server's `controllers`:
// - Controller may be left out when the server drives one controller;
// - Channel may be left out: then it is the one the device had before
//   (`before`, for a device Tango makes again) or its place among the
//   motors of its controller in this list, from 1;
// - `taken` are the places of the server's other motor devices.
// Throws PlacementError naming the device and what to set.
std::vector<Placement> place_motors(const std::vector<MotorEntry>& motors, const std::vector<std::string>& controllers,
                                    const std::map<std::string, Placement>& before = {},
                                    const std::map<std::string, Placement>& taken = {});

}  // namespace kvtrn5::tango_server
