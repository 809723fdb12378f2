#pragma once
// A USB serial adapter as the system shows it, for a device that is really a
// pseudo-terminal (a simulator's): under `root`, a link in a folder that
// stands for /dev/serial/by-id, named as the system names it, and a device
// tree that stands for /sys with the adapter's product and serial number.
#include <filesystem>
#include <fstream>
#include <string>

#include "serial_port.h"

namespace kvtrn5::test {

struct FakeAdapter {
    FakeAdapter(const std::filesystem::path& root, const std::string& device, const std::string& product,
                const std::string& serial) {
        namespace fs = std::filesystem;
        folders.by_id = root / "serial" / "by-id";
        folders.sysfs = root / "sys";
        link = folders.by_id / ("usb-KAVRO_" + product + "_" + serial + "-if00-port0");
        fs::create_directories(folders.by_id);
        fs::create_symlink(device, link);
        // The tty's device is the USB interface's; the USB device above it
        // says what it is.
        const fs::path usb_device = folders.sysfs / "devices" / "pci0000:00" / "usb1" / "1-2";
        const fs::path tty_device = usb_device / "1-2:1.0" / fs::path(device).filename();
        fs::create_directories(tty_device);
        std::ofstream(usb_device / "idVendor") << "0403\n";
        std::ofstream(usb_device / "idProduct") << "6001\n";
        std::ofstream(usb_device / "product") << product << '\n';
        std::ofstream(usb_device / "serial") << serial << '\n';
        const fs::path tty = folders.sysfs / "class" / "tty" / fs::path(device).filename();
        fs::create_directories(tty);
        fs::create_directory_symlink(fs::relative(tty_device, tty), tty / "device");
    }

    PortFolders folders;
    std::filesystem::path link;
};

}  // namespace kvtrn5::test
