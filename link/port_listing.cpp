// The machine's serial ports, as the system's port database describes them,
// each USB adapter by its stable name where it has one.
#include <QSerialPortInfo>

#include <algorithm>
#include <map>

#include "serial_port.h"
#include "usb_adapter.h"

namespace kvtrn5 {
namespace {

namespace fs = std::filesystem;

// The adapter's product and serial number, as the device tree gives them.
void describe_from_sysfs(PortInfo& port, const fs::path& sysfs) {
    const auto adapter = usb_adapter_of(port.device, sysfs);
    if (!adapter) return;
    if (!adapter->product.empty()) port.description = adapter->product;
    if (!adapter->serial.empty()) port.serial_number = adapter->serial;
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
