/*
 * Lists the machine's USB serial ports and merges the last scan with the fixed port and the
 * connected one. refresh() starts a worker that uses no member but scan_ and posts its result to
 * scan_in() on the object's own thread. The flags, found_ and the waiting callbacks are touched on
 * that thread alone, which is why they have no lock.
 */
#include "port_list.h"

#include <algorithm>
#include <regex>

#include "serial_port.h"

namespace kvtrn5 {

std::optional<std::string> usb_port_name(const std::string& display) {
    // Greedy: the capture runs to the last " - u" / " - U".
    static const std::regex pattern("(.*) - [uU]");
    std::smatch match;
    // "a - usb - UART" gives "a - usb": the search takes the last marker, so a name may itself
    // contain one.
    if (!std::regex_search(display, match, pattern)) return std::nullopt;
    return match[1].str();
}

namespace {

// "FT232R USB UART, serial number A10K3XYZ; now /dev/ttyUSB0"
std::string hint_of(const PortInfo& port) {
    std::string hint = port.description;
    if (!port.serial_number.empty())
        hint += (hint.empty() ? "Serial number " : ", serial number ") + port.serial_number;
    if (!port.device.empty() && port.device != port.name) hint += (hint.empty() ? "Now " : "; now ") + port.device;
    return hint;
}

}  // namespace

std::vector<OfferedPort> usb_ports(const PortFolders& folders) {
    std::vector<OfferedPort> ports;
    for (const PortInfo& port : list_serial_ports(folders)) {
        // Ports whose display text has no USB marker are left out.
        if (auto name = usb_port_name(port.display)) ports.push_back({std::move(*name), hint_of(port)});
    }
    return ports;
}

std::vector<std::string> serial_get() {
    std::vector<std::string> names;
    for (OfferedPort& port : usb_ports()) names.push_back(std::move(port.name));
    return names;
}

PortList::PortList(Scan scan, std::string fixed, QObject* parent)
    : QObject(parent), scan_(scan ? std::move(scan) : Scan([] { return usb_ports(); })), fixed_(std::move(fixed)) {}

PortList::~PortList() {
    if (worker_.joinable()) worker_.join();
}

void PortList::refresh(std::function<void()> then) {
    // Queued before the check below, so a caller that arrives during a scan is served by that
    // scan.
    if (then) waiting_.push_back(std::move(then));
    if (scanning_) return;
    scanning_ = true;
    if (worker_.joinable()) worker_.join();  // the last scan's, long finished
    worker_ = std::thread([this] {
        std::vector<OfferedPort> found = scan_().ports;
        QMetaObject::invokeMethod(
            this, [this, found = std::move(found)]() mutable { scan_in(std::move(found)); }, Qt::QueuedConnection);
    });
}

void PortList::scan_in(std::vector<OfferedPort> found) {
    // Cleared before the callbacks run, so that one of them may call refresh() and start a new
    // scan.
    scanning_ = false;
    // The first scan counts as a change even when it finds nothing.
    const bool different = !scanned_ || found != found_;
    scanned_ = true;
    found_ = std::move(found);
    if (different) emit changed();
    // The list is emptied first: a callback added while these run waits for the next scan.
    for (const auto& then : std::exchange(waiting_, {})) then();
}

std::vector<std::string> PortList::names() const {
    std::vector<std::string> names;
    const auto offer = [&names](const std::string& name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    offer(fixed_);
    for (const OfferedPort& port : found_) offer(port.name);
    offer(connected_);
    return names;
}

bool PortList::offers(const std::string& name) const {
    const auto all = names();
    return std::find(all.begin(), all.end(), name) != all.end();
}

std::string PortList::hint(const std::string& name) const {
    for (const OfferedPort& port : found_) {
        if (port.name == name) return port.hint;
    }
    return {};
}

void PortList::keep_offering(std::string port) {
    const auto before = names();
    connected_ = std::move(port);
    // No signal when the port was already offered by the scan or as the fixed one.
    if (names() != before) emit changed();
}

}  // namespace kvtrn5
