#include "port_identity.h"

#include <filesystem>
#include <optional>

#include "usb_adapter.h"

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

}  // namespace

std::string port_identity(const std::string& port, const PortFolders& folders) {
    if (port.empty()) return {};
    const fs::path given(port);
    const auto device = resolved(given);
    if (!device) {
        // An unplugged adapter's by-id link is gone, but its name still says which it was.
        const auto folder = resolved(given.parent_path());
        if (folder && folder == resolved(folders.by_id)) return "by-id:" + given.filename().string();
        return "path:" + port;
    }
    const auto names = stable_names(folders.by_id);
    if (const auto link = names.find(device->string()); link != names.end()) {
        return "by-id:" + link->second.filename().string();
    }
    if (const auto usb = usb_adapter_of(*device, folders.sysfs); usb && !usb->serial.empty()) {
        return "usb:" + usb->vendor_id + ":" + usb->product_id + ":" + usb->serial;
    }
    return "path:" + device->string();
}

}  // namespace kvtrn5
