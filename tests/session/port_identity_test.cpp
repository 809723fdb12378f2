// A controller's identity whatever its port is called: through a by-id link
// or the device it leads to, from the USB serial number sysfs gives, or the
// resolved path when nothing better is known. Temporary folders stand for
// /dev/serial/by-id and /sys, and a file for the device.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "port_identity.h"
#include "settings.h"
#include "settings_test_files.h"

namespace kvtrn5 {
namespace {

class PortIdentity : public ::testing::Test {
protected:
    QTemporaryDir root;
    std::string path(const QString& relative) const { return root.filePath(relative).toStdString(); }
    PortFolders roots() const { return {path("by-id"), path("sys")}; }
    bool link(const QString& target, const QString& name) {
        return QDir().mkpath(QFileInfo(root.filePath(name)).path()) &&
               QFile::link(root.filePath(target), root.filePath(name));
    }
    // A USB adapter in the fake sysfs: its tty under an interface under the device.
    bool usb_adapter(const QString& tty, const QByteArray& serial) {
        const QString device = "sys/devices/pci0000:00/usb1/1-1";
        const QString interface = device + "/1-1:1.0";
        return QDir().mkpath(root.filePath(interface + "/" + tty)) &&
               (serial.isNull() || test::write_file(root.filePath(device + "/serial"), serial + "\n")) &&
               test::write_file(root.filePath(device + "/idVendor"), "0403\n") &&
               test::write_file(root.filePath(device + "/idProduct"), "6001\n") &&
               link(interface + "/" + tty, "sys/class/tty/" + tty + "/device");
    }
};

const std::string kName = "usb-KAVRO_KV-TRN5_A1B2-if00-port0";

TEST_F(PortIdentity, TheSameControllerThroughEveryNameIsOne) {
    ASSERT_TRUE(test::write_file(root.filePath("dev/ttyUSB7"), ""));
    ASSERT_TRUE(link("dev/ttyUSB7", "by-id/" + QString::fromStdString(kName)));
    ASSERT_TRUE(link("dev/ttyUSB7", "elsewhere/my-controller"));
    for (const std::string& port : {path("dev/ttyUSB7"), path("by-id/" + QString::fromStdString(kName)),
                                    path("elsewhere/my-controller"), path("dev/../dev/ttyUSB7")}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(port_identity(port, roots()), "by-id:" + kName);
    }
    // And so its limits are found whatever the session calls the port.
    Settings settings;
    settings.set_limits(port_identity(path("by-id/" + QString::fromStdString(kName)), roots()), 1,
                        Limits{-10.0, 30.0, true});
    EXPECT_EQ(settings.limits(port_identity(path("dev/ttyUSB7"), roots()), 1), (Limits{-10.0, 30.0, true}));
}

TEST_F(PortIdentity, TwoAdaptersKeepTheirOwnWhenTheirNumbersSwap) {
    ASSERT_TRUE(test::write_file(root.filePath("dev/ttyUSB0"), ""));
    ASSERT_TRUE(test::write_file(root.filePath("dev/ttyUSB1"), ""));
    ASSERT_TRUE(link("dev/ttyUSB0", "by-id/usb-A"));
    ASSERT_TRUE(link("dev/ttyUSB1", "by-id/usb-B"));
    EXPECT_EQ(port_identity(path("dev/ttyUSB0"), roots()), "by-id:usb-A");
    // After a reboot the numbers change hands, the links follow the adapters.
    ASSERT_TRUE(QFile::remove(root.filePath("by-id/usb-A")) && QFile::remove(root.filePath("by-id/usb-B")));
    ASSERT_TRUE(link("dev/ttyUSB1", "by-id/usb-A"));
    ASSERT_TRUE(link("dev/ttyUSB0", "by-id/usb-B"));
    EXPECT_EQ(port_identity(path("dev/ttyUSB0"), roots()), "by-id:usb-B");
}

TEST_F(PortIdentity, FromTheUsbSerialNumberWithoutByIdLinks) {
    ASSERT_TRUE(test::write_file(root.filePath("dev/ttyUSB3"), ""));
    ASSERT_TRUE(usb_adapter("ttyUSB3", "A1B2"));
    EXPECT_EQ(port_identity(path("dev/ttyUSB3"), roots()), "usb:0403:6001:A1B2");
}

TEST_F(PortIdentity, TheResolvedPathWhenNothingBetterIsKnown) {
    ASSERT_TRUE(test::write_file(root.filePath("dev/ttyS0"), ""));
    ASSERT_TRUE(test::write_file(root.filePath("dev/ttyUSB3"), ""));
    ASSERT_TRUE(usb_adapter("ttyUSB3", QByteArray()));  // an adapter without a serial number
    ASSERT_TRUE(link("dev/ttyS0", "ports/serial"));
    EXPECT_EQ(port_identity(path("ports/serial"), roots()), "path:" + path("dev/ttyS0"));
    EXPECT_EQ(port_identity(path("dev/ttyUSB3"), roots()), "path:" + path("dev/ttyUSB3"));
    EXPECT_EQ(port_identity(path("dev/ttyS0"), {path("absent"), path("absent")}), "path:" + path("dev/ttyS0"));
}

TEST_F(PortIdentity, APortThatIsNotThere) {
    ASSERT_TRUE(QDir().mkpath(root.filePath("by-id")));
    // An unplugged adapter's link dangles: its name still says which adapter it was.
    ASSERT_TRUE(link("dev/gone", "by-id/" + QString::fromStdString(kName)));
    EXPECT_EQ(port_identity(path("by-id/" + QString::fromStdString(kName)), roots()), "by-id:" + kName);
    EXPECT_EQ(port_identity(path("dev/ttyUSB9"), roots()), "path:" + path("dev/ttyUSB9"));
    EXPECT_EQ(port_identity("", roots()), "");
}

}  // namespace
}  // namespace kvtrn5
