#pragma once
// The serial ports offered to the operator and to remote clients: one list
// for every view and server of a session. It offers the port chosen at start
// (whether the system lists it or not), the machine's USB adapters, where the
// controller is attached, and the open connection's port.
//
// Scanning the machine walks the system's device tree and takes tens of
// milliseconds, so it never runs on the caller's thread: refresh() scans on a
// worker and `changed` follows once the new list is in. Until the first scan
// is in, the list holds only the port chosen at start.
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial_port.h"

namespace kvtrn5 {

// The port name of a display text "name - USB ...": everything before the last
// " - " that is directly followed by "u" or "U"; nothing for other texts.
std::optional<std::string> usb_port_name(const std::string& display);

// A port to offer, and what the operator is told of it on hovering over it
// (the adapter's product and serial number, the device it is now).
struct OfferedPort {
    std::string name;
    std::string hint;
    bool operator==(const OfferedPort&) const = default;
};

// What a scan finds: ports with their hints, or names alone.
struct PortsFound {
    PortsFound(std::vector<OfferedPort> found) : ports(std::move(found)) {}
    PortsFound(const std::vector<std::string>& names) {
        for (const std::string& name : names) ports.push_back({name, {}});
    }
    std::vector<OfferedPort> ports;
};

// The machine's USB ports, in the order the system lists them, each by its
// stable name where it has one; `folders` where the system keeps them.
std::vector<OfferedPort> usb_ports(const PortFolders& folders = {});

// The names to offer, in the order the system lists the ports: its USB ports.
std::vector<std::string> serial_get();

class PortList : public QObject {
    Q_OBJECT

public:
    // What a scan finds: the ports to offer, in order. Runs on a worker.
    using Scan = std::function<PortsFound()>;

    // `scan` by default usb_ports; `fixed` is offered first, always ("" for none).
    explicit PortList(Scan scan = {}, std::string fixed = {}, QObject* parent = nullptr);
    ~PortList() override;

    // Starts a scan, unless one is under way; `then` runs here once it is in.
    void refresh(std::function<void()> then = {});
    // A scan has come in since start.
    bool scanned() const { return scanned_; }
    // The fixed port, the last scan's ports, then the open connection's.
    std::vector<std::string> names() const;
    bool offers(const std::string& name) const;
    // What the last scan said of port `name`; empty when nothing.
    std::string hint(const std::string& name) const;
    // The open connection's port, offered while it is open ("" when none).
    void keep_offering(std::string port);

signals:
    void changed();

private:
    void scan_in(std::vector<OfferedPort> found);

    Scan scan_;
    std::string fixed_;
    std::string connected_;
    std::vector<OfferedPort> found_;  // the last scan's
    bool scanned_ = false;
    bool scanning_ = false;
    std::vector<std::function<void()>> waiting_;  // run when the scan under way is in
    std::thread worker_;
};

}  // namespace kvtrn5
