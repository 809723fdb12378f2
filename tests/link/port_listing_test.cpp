// The machine's serial ports, each USB adapter by the name that survives a
// reboot and a change of socket (its link in /dev/serial/by-id), described
// with its product and serial number from the device tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "fake_adapter.h"
#include "pty_controller.h"
#include "serial_port.h"

namespace kvtrn5 {
namespace {

namespace fs = std::filesystem;

// Root's name holds the process id, so two runs at the same time keep apart. The tests hand
// list_serial_ports folders under it, so the results do not depend on what is plugged into the
// machine.
class PortListing : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kvtrn5-listing-" + std::to_string(::getpid()));
        // A killed run never reaches TearDown, and a later process can get its id; remove_all does
        // nothing when the folder is not there.
        fs::remove_all(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Hands back a copy, so the list may be a temporary, as in
    // AnAdapterTheDeviceTreeSaysNothingOfIsNamedByItsLink. An empty result means that no port has
    // this name.
    std::optional<PortInfo> listed(const std::vector<PortInfo>& ports, const fs::path& name) {
        const auto found = std::find_if(ports.begin(), ports.end(),
                                        [&](const PortInfo& port) { return port.name == name; });
        if (found == ports.end()) return std::nullopt;
        return *found;
    }

    fs::path root;
    test::PtyController controller;
};

TEST_F(PortListing, AnAdapterIsListedByItsStableNameWithItsProductAndSerialNumber) {
    const test::FakeAdapter adapter(root, controller.path(), "KV-TRN5 interface", "KV0001");
    const auto ports = list_serial_ports(adapter.folders);
    const auto port = listed(ports, adapter.link);
    ASSERT_TRUE(port) << "not listed";
    EXPECT_EQ(port->device, controller.path());
    EXPECT_EQ(port->description, "KV-TRN5 interface");
    EXPECT_EQ(port->serial_number, "KV0001");
    EXPECT_EQ(port->display, adapter.link.string() + " - USB Serial: KV-TRN5 interface");
    // Listed once, by that name only.
    EXPECT_FALSE(listed(ports, controller.path()));
}

TEST_F(PortListing, AnAdapterTheDeviceTreeSaysNothingOfIsNamedByItsLink) {
    test::FakeAdapter adapter(root, controller.path(), "KV-TRN5", "KV0002");
    // Takes away the product and serial number but keeps the link, so the description is empty and
    // display falls back on the link's file name.
    fs::remove_all(adapter.folders.sysfs);
    const auto port = listed(list_serial_ports(adapter.folders), adapter.link);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->description, "");
    EXPECT_EQ(port->display, adapter.link.string() + " - USB Serial: " + adapter.link.filename().string());
}

TEST_F(PortListing, ALinkToAnAdapterJustPulledOutIsLeftOut) {
    const fs::path by_id = root / "by-id";
    fs::create_directories(by_id);
    // The target does not exist, and create_symlink does not mind: the link dangles, as one does
    // once its device is gone.
    fs::create_symlink("/dev/kvtrn5-pulled-out", by_id / "usb-KAVRO_KV-TRN5_KV0003-if00-port0");
    // An empty list passes as well, since what counts is that this name is absent.
    for (const PortInfo& port : list_serial_ports(PortFolders{by_id, root / "sys"})) {
        EXPECT_NE(port.name, (by_id / "usb-KAVRO_KV-TRN5_KV0003-if00-port0").string());
    }
}

}  // namespace
}  // namespace kvtrn5
