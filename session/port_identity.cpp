#include "port_identity.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace kvtrn5 {
namespace {

namespace fs = std::filesystem;

// The path with every link and ".." resolved; none when it leads nowhere.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error) return std::nullopt;
    return real;
}

// The first line of a small sysfs attribute, without its line end.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    return line;
}

// The by-id link that leads to `device`; the first by name when several do.
std::optional<std::string> by_id_name(const fs::path& device, const fs::path& by_id) {
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(by_id, error), end; !error && it != end; it.increment(error)) {
        if (resolved(it->path()) == device) names.push_back(it->path().filename().string());
    }
    if (names.empty()) return std::nullopt;
    return *std::min_element(names.begin(), names.end());
}

// The USB device above the tty in sysfs: the first folder up from the tty's
// device that has a serial number and the vendor's and product's numbers.
std::optional<std::string> usb_serial(const fs::path& device, const fs::path& sysfs) {
    const auto start = resolved(sysfs / "class" / "tty" / device.filename() / "device");
    const auto root = resolved(sysfs);
    if (!start || !root) return std::nullopt;
    // A USB device sits a few levels above its tty (interface, device); the
    // bound keeps a strange tree from being walked to its root.
    constexpr int kLevels = 8;
    fs::path folder = *start;
    for (int level = 0; level < kLevels && folder != *root && folder.has_relative_path();
         ++level, folder = folder.parent_path()) {
        std::error_code error;
        if (!fs::exists(folder / "serial", error) || !fs::exists(folder / "idVendor", error) ||
            !fs::exists(folder / "idProduct", error)) {
            continue;
        }
        const std::string serial = attribute(folder / "serial");
        if (serial.empty()) return std::nullopt;
        return "usb:" + attribute(folder / "idVendor") + ":" + attribute(folder / "idProduct") + ":" + serial;
    }
    return std::nullopt;
}

}  // namespace

std::string port_identity(const std::string& port, const PortIdentityRoots& roots) {
    if (port.empty()) return {};
    const fs::path given(port);
    const auto device = resolved(given);
    if (!device) {
        // An unplugged adapter's by-id link is gone, but its name still says which it was.
        const auto folder = resolved(given.parent_path());
        if (folder && folder == resolved(roots.by_id)) return "by-id:" + given.filename().string();
        return "path:" + port;
    }
    if (const auto name = by_id_name(*device, roots.by_id)) return "by-id:" + *name;
    if (const auto usb = usb_serial(*device, roots.sysfs)) return *usb;
    return "path:" + device->string();
}

}  // namespace kvtrn5
