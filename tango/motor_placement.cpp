/*
 * Decides which controller and channel each motor entry drives, and throws a PlacementError naming
 * the device where that cannot be told. place_motors() goes through the entries in order:
 * controller_of() settles the controller, then the channel comes from the property, the earlier
 * placement or the count, the first of these that exists. A map of drivers refuses a channel
 * claimed twice. Names are compared without regard to case, yet a placement carries the
 * controller's name as the server spells it.
 */
#include "motor_placement.h"

#include <algorithm>
#include <cctype>

#include "session.h"

namespace kvtrn5::tango_server {
namespace {

std::string lower(std::string name) {
    // Taken as unsigned char because std::tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string controller_of(const MotorEntry& motor, const std::vector<std::string>& controllers) {
    if (!motor.controller) {
        // One controller leaves no doubt. With none, or with two, there is nothing to choose by
        // and the entry is refused.
        if (controllers.size() == 1) return controllers.front();
        throw PlacementError(motor.name + ": this server drives " + std::to_string(controllers.size()) +
                             " controllers (" + listed(controllers) + "); set its property Controller to one of them");
    }
    const auto served = std::find_if(controllers.begin(), controllers.end(), [&](const std::string& name) {
        return same_device_name(name, *motor.controller);
    });
    if (served == controllers.end()) {
        throw PlacementError(motor.name + ": its Controller " + *motor.controller +
                             " is not served here; this server " + "drives " +
                             (controllers.empty() ? std::string("none") : listed(controllers)));
    }
    return *served;
}

}  // namespace

bool same_device_name(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

std::vector<Placement> place_motors(const std::vector<MotorEntry>& motors, const std::vector<std::string>& controllers,
                                    const std::map<std::string, Placement>& before,
                                    const std::map<std::string, Placement>& taken) {
    std::vector<Placement> places;
    std::map<std::string, int> counted;  // motors so far per controller, by lower-case name
    // Who drives each channel: lower-case controller, channel -> device.
    std::map<std::pair<std::string, int>, std::string> drivers;
    // Entered first, so that a new motor clashes with the server's existing devices just as with
    // the others in its list.
    for (const auto& [name, place] : taken) drivers[{lower(place.controller), place.channel}] = name;

    for (const MotorEntry& motor : motors) {
        Placement place{controller_of(motor, controllers), 0};
        // Motors with a Channel of their own are counted too. If the first of three has Channel 3
        // and the others have none, the second gets 2 and the third gets 3, which clashes with the
        // first and throws.
        const int position = ++counted[lower(place.controller)];
        long channel = position;
        if (motor.channel) {
            channel = *motor.channel;
        } else if (const auto known = std::find_if(
                       before.begin(), before.end(),
                       [&](const auto& entry) { return same_device_name(entry.first, motor.name); });
                   known != before.end()) {
            channel = known->second.channel;
        }
        // Checked while still a long, so that a huge property value is refused before the cast to
        // int could change it.
        if (channel < 1 || channel > Session::kChannels) {
            throw PlacementError(
                motor.name + ": Channel " + std::to_string(channel) + " is not one of 1, 2, 3" +
                (motor.channel ? "" : " (a controller's fourth motor device needs the property Channel)"));
        }
        place.channel = static_cast<int>(channel);
        // try_emplace leaves an existing entry alone, so on a clash driver->second still names the
        // device that had the channel first.
        const auto [driver, fresh] = drivers.try_emplace({lower(place.controller), place.channel}, motor.name);
        if (!fresh) {
            throw PlacementError(motor.name + " and " + driver->second + " both drive channel " +
                                 std::to_string(place.channel) + " of " + place.controller +
                                 "; give each motor device a Channel of its own");
        }
        places.push_back(place);
    }
    return places;
}

}  // namespace kvtrn5::tango_server
