#include "port_list.h"

#include <regex>

#include "serial_port.h"

namespace kvtrn5 {

std::optional<std::string> usb_port_name(const std::string& display) {
    // Greedy: the capture runs to the last " - u" / " - U".
    static const std::regex pattern("(.*) - [uU]");
    std::smatch match;
    if (!std::regex_search(display, match, pattern)) return std::nullopt;
    return match[1].str();
}

std::vector<std::string> serial_get() {
    std::vector<std::string> names;
    for (const PortInfo& port : list_serial_ports()) {
        if (auto name = usb_port_name(port.display)) names.push_back(std::move(*name));
    }
    return names;
}

}  // namespace kvtrn5
