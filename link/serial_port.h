#pragma once
// The serial line as the controller link needs it. Motor talks only to this
// interface; the Qt implementation serves real ports, tests script their own.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kvtrn5 {

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Throws IoError naming the port when it cannot be opened.
    virtual void open(const std::string& name, int baud, std::chrono::milliseconds read_timeout) = 0;
    // Writes all bytes; throws IoError when the port fails.
    virtual void write(std::string_view bytes) = 0;
    // The bytes up to and including LF, or whatever arrived when the read
    // time-out ran out (possibly nothing). Throws IoError when the line is gone.
    virtual std::string read_line() = 0;
    virtual void close() noexcept = 0;
};

struct PortInfo {
    std::string name;     // what to open: "/dev/ttyUSB0", "COM4"
    std::string display;  // one line: "name - description"
};

}  // namespace kvtrn5
