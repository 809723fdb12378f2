// The machine's serial ports, as the system's port database describes them.
#include <QSerialPortInfo>

#include "serial_port.h"

namespace kvtrn5 {
namespace {

std::string describe(const QSerialPortInfo& info) {
    const QString description = info.description().isEmpty() ? QStringLiteral("n/a") : info.description();
    if (!info.hasVendorIdentifier()) return description.toStdString();
    return "USB Serial: " + description.toStdString();
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const std::string name = info.systemLocation().toStdString();  // "/dev/ttyUSB0"
        ports.push_back({name, name + " - " + describe(info)});
    }
    return ports;
}

}  // namespace kvtrn5
