// The machine's serial ports, as the system's port database describes them,
// each USB adapter by its stable name where it has one.
#include <QSerialPortInfo>

#include <algorithm>
#include <fstream>
#include <map>

#include "serial_port.h"

namespace kvtrn5 {
namespace {

namespace fs = std::filesystem;

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// What the device tree says of the USB device a tty belongs to: its
// "product" and "serial" files, in the first folder above the tty's device
// that has either.
void describe_from_sysfs(PortInfo& port, const fs::path& sysfs) {
    std::error_code error;
    fs::path folder = fs::canonical(sysfs / "class" / "tty" / fs::path(port.device).filename() / "device", error);
    if (error) return;
    const fs::path top = fs::canonical(sysfs, error);
    for (; !error && folder.has_relative_path() && folder != top; folder = folder.parent_path()) {
        const std::string product = first_line(folder / "product");
        const std::string serial = first_line(folder / "serial");
        if (product.empty() && serial.empty()) continue;
        if (!product.empty()) port.description = product;
        if (!serial.empty()) port.serial_number = serial;
        return;
    }
}

// Each stable link of the by-id folder by the device it leads to, in the
// order of their names.
std::map<std::string, fs::path> stable_names(const fs::path& by_id) {
    std::vector<fs::path> links;
    std::error_code error;
    for (fs::directory_iterator entry(by_id, error), end; !error && entry != end; entry.increment(error)) {
        links.push_back(entry->path());
    }
    std::sort(links.begin(), links.end());
    std::map<std::string, fs::path> by_device;
    for (const fs::path& link : links) {
        std::error_code dangling;  // an adapter pulled out a moment ago
        const fs::path device = fs::canonical(link, dangling);
        if (!dangling) by_device.emplace(device.string(), link);
    }
    return by_device;
}

void set_display(PortInfo& port, bool usb) {
    std::string text = port.description;
    if (text.empty()) text = port.name == port.device ? "n/a" : fs::path(port.name).filename().string();
    port.display = port.name + " - " + (usb ? "USB Serial: " + text : text);
}

}  // namespace

std::vector<PortInfo> list_serial_ports(const PortFolders& folders) {
    std::map<std::string, fs::path> stable = stable_names(folders.by_id);
    std::vector<PortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        PortInfo port;
        port.device = info.systemLocation().toStdString();  // "/dev/ttyUSB0"
        port.name = port.device;
        port.description = info.description().toStdString();
        port.serial_number = info.serialNumber().toStdString();
        const auto link = stable.find(port.device);
        if (link != stable.end()) {
            port.name = link->second.string();
            describe_from_sysfs(port, folders.sysfs);
            stable.erase(link);
        }
        set_display(port, info.hasVendorIdentifier() || port.name != port.device);
        ports.push_back(std::move(port));
    }
    // Only USB adapters have links there, whether the system's port
    // database lists them or not.
    std::vector<std::pair<fs::path, std::string>> unlisted;
    for (const auto& [device, link] : stable) unlisted.emplace_back(link, device);
    std::sort(unlisted.begin(), unlisted.end());
    for (const auto& [link, device] : unlisted) {
        PortInfo port;
        port.name = link.string();
        port.device = device;
        describe_from_sysfs(port, folders.sysfs);
        set_display(port, true);
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace kvtrn5
