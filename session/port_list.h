#pragma once
// The serial ports offered to the operator: those whose description marks
// them as USB adapters, where the controller is attached.
#include <optional>
#include <string>
#include <vector>

namespace kvtrn5 {

// The port name of a display text "name - USB ...": everything before the last
// " - " that is directly followed by "u" or "U"; nothing for other texts.
std::optional<std::string> usb_port_name(const std::string& display);

// The names to offer, in the order the system lists the ports.
std::vector<std::string> serial_get();

}  // namespace kvtrn5
