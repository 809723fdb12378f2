#pragma once
// The serial line as the controller link needs it. Motor talks only to this
// interface; the POSIX implementation serves real ports, tests script their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvtrn5 {

class LineInterrupt;

// One read of the line, bounded whatever the controller sends: the first
// kKeptBytes bytes are kept, the rest of the same line is only counted.
struct LineRead {
    static constexpr std::size_t kKeptBytes = 256;  // far more than any reply token needs

    std::string bytes;                   // the read's first bytes, LF included when it came
    std::uint64_t dropped = 0;           // bytes of the same read beyond those kept
    bool dropped_outside_ascii = false;  // a byte 0x80..0xFF among the dropped ones
    bool closed = false;                 // ended by LF, not cut off by the time-out

    // Takes one more byte of the line.
    void add(char byte) {
        if (byte == '\n') closed = true;
        if (bytes.size() < kKeptBytes) {
            bytes += byte;
            return;
        }
        ++dropped;
        if (static_cast<unsigned char>(byte) >= 0x80) dropped_outside_ascii = true;
    }
    void add(std::string_view more) {
        for (const char byte : more) add(byte);
    }
    // Takes a further piece of the same line, read later.
    void join(const LineRead& piece) {
        add(piece.bytes);
        dropped += piece.dropped;
        dropped_outside_ascii = dropped_outside_ascii || piece.dropped_outside_ascii;
    }
    bool empty() const { return bytes.empty(); }
    std::uint64_t length() const { return bytes.size() + dropped; }
};

struct LineSettings {
    int baud = 9600;
    // How long a read waits for each byte, the first included.
    std::chrono::milliseconds read_timeout{500};
    // When given, triggering it from another thread ends a read at once.
    std::shared_ptr<LineInterrupt> interrupt;
};

// A read that should never end on its own budget (a move's reply).
inline constexpr std::chrono::milliseconds kNoBudget = std::chrono::milliseconds::max();

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Throws IoError naming the port when it cannot be opened.
    virtual void open(const std::string& name, const LineSettings& settings) = 0;
    // Writes all bytes; throws ConnectionLostError when the line fails.
    virtual void write(std::string_view bytes) = 0;
    // Reads one line: the bytes up to and including LF. Waits at most the
    // read time-out for each byte; when that passes with no new byte, returns
    // what has arrived, possibly nothing. Never waits longer than `budget` in
    // all: a budget of 0 takes only what has already arrived. Throws
    // ConnectionLostError when the line is gone, AbandonedError when the
    // interrupt was triggered.
    virtual LineRead read_line(std::chrono::milliseconds budget) = 0;
    // Throws ConnectionLostError when the line has hung up; otherwise returns
    // at once, reading nothing. For watching an idle connection.
    virtual void check_line() = 0;
    // A descriptor that poll() reports hung up (POLLHUP) when the line is, for
    // sleeping on an idle line; -1 when there is none to watch.
    virtual int descriptor() const noexcept { return -1; }
    virtual void close() noexcept = 0;
};

struct PortInfo {
    // What to open: the adapter's stable name where the system gives it one
    // ("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", the
    // same after every reboot and in every USB socket), else its device
    // ("/dev/ttyUSB0", "COM4").
    std::string name;
    std::string display;        // one line: "name - description"
    std::string device;         // the device it is now: "/dev/ttyUSB0"
    std::string description;    // the adapter's product, "FT232R USB UART"; may be empty
    std::string serial_number;  // the adapter's own, "A10K3XYZ"; may be empty
};

// Where the system keeps what list_serial_ports reads; a test gives its own.
struct PortFolders {
    // Links named after each USB serial adapter's maker, product and serial
    // number, to its device.
    std::filesystem::path by_id = "/dev/serial/by-id";
    // The system's device tree: a device's product and serial number.
    std::filesystem::path sysfs = "/sys";
};

// The ports of this machine, in the order the system gives them, each with
// "name - description"; then the adapters in `folders.by_id` that the system
// did not list. USB adapters are described as "USB Serial: <product>" where
// the system itself does not say USB.
std::vector<PortInfo> list_serial_ports(const PortFolders& folders = {});

}  // namespace kvtrn5
