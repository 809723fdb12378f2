#pragma once
// What the system knows of a serial port's USB adapter, from its device tree
// (/sys) and udev's links named after each adapter (/dev/serial/by-id). The
// port list shows it; the session keys a controller's limits by it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kvtrn5 {

struct UsbAdapter {
    std::string vendor_id;   // "0403"
    std::string product_id;  // "6001"
    std::string product;     // "FT232R USB UART"; may be empty
    std::string serial;      // the adapter's own serial number, "A10K3XYZ"; may be empty
};

// The USB device above the tty of `device` ("/dev/ttyUSB0") in the device
// tree under `sysfs`: the first folder up from the tty's device, a few
// levels at most, that has the vendor's number. None for a port that is no
// USB adapter's.
std::optional<UsbAdapter> usb_adapter_of(const std::filesystem::path& device, const std::filesystem::path& sysfs);

// The links of the by-id folder by the device each leads to ("/dev/ttyUSB0"),
// the first by name where several lead to one; a dangling link (an adapter
// pulled out a moment ago) is left out.
std::map<std::string, std::filesystem::path> stable_names(const std::filesystem::path& by_id);

}  // namespace kvtrn5
