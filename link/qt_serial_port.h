#pragma once
// The serial line through Qt SerialPort. The QSerialPort is created by open(),
// used and destroyed on that same thread: a QtSerialPort belongs to the
// thread that opens it.
#include <memory>
#include <vector>

#include "serial_port.h"

class QSerialPort;

namespace kvtrn5 {

class QtSerialPort final : public SerialPort {
public:
    QtSerialPort();
    ~QtSerialPort() override;

    void open(const std::string& name, int baud, std::chrono::milliseconds read_timeout) override;
    void write(std::string_view bytes) override;
    std::string read_line() override;
    void close() noexcept override;

private:
    [[noreturn]] void fail(const std::string& what) const;

    std::unique_ptr<QSerialPort> port_;
    std::string name_;
    std::chrono::milliseconds read_timeout_{500};
    int baud_ = 9600;
};

// The ports of this machine, in the order the system gives them, each with
// "name - description". USB adapters are described as "USB Serial: <product>"
// where the system itself does not say USB.
std::vector<PortInfo> list_serial_ports();

}  // namespace kvtrn5
