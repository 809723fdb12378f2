#include "usb_adapter.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace kvtrn5 {
namespace {

namespace fs = std::filesystem;

// The first line of a small device-tree attribute, without its line end.
std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

}  // namespace

std::optional<UsbAdapter> usb_adapter_of(const fs::path& device, const fs::path& sysfs) {
    std::error_code error;
    fs::path folder = fs::canonical(sysfs / "class" / "tty" / device.filename() / "device", error);
    if (error) return std::nullopt;
    const fs::path top = fs::canonical(sysfs, error);
    if (error) return std::nullopt;
    // A USB device sits a level or two above its tty (the interface, then the
    // device); the bound keeps a strange tree from being walked to its root.
    constexpr int kLevels = 8;
    for (int level = 0; level < kLevels && folder.has_relative_path() && folder != top;
         ++level, folder = folder.parent_path()) {
        const std::string vendor = first_line(folder / "idVendor");
        if (vendor.empty()) continue;
        return UsbAdapter{vendor, first_line(folder / "idProduct"), first_line(folder / "product"),
                          first_line(folder / "serial")};
    }
    return std::nullopt;
}

std::map<std::string, fs::path> stable_names(const fs::path& by_id) {
    std::vector<fs::path> links;
    std::error_code error;
    for (fs::directory_iterator entry(by_id, error), end; !error && entry != end; entry.increment(error)) {
        links.push_back(entry->path());
    }
    std::sort(links.begin(), links.end());
    std::map<std::string, fs::path> by_device;
    for (const fs::path& link : links) {
        std::error_code dangling;
        const fs::path device = fs::canonical(link, dangling);
        if (!dangling) by_device.emplace(device.string(), link);
    }
    return by_device;
}

}  // namespace kvtrn5
