/*
 * Exchanges bytes with the controller through a QSerialPort that exists from open() to close();
 * while port_ is null, write() and read_line() throw. Both work against a steady-clock deadline,
 * so changing the system time does not stretch or shorten a wait. A read that runs out of time
 * returns what has arrived, while a write that does so throws IoError. list_serial_ports() needs
 * no open port and gives names in the form open() takes.
 */
#include "qt_serial_port.h"

#include <QSerialPort>
#include <QSerialPortInfo>

#include "link_errors.h"

namespace kvtrn5 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a command of a few bytes may take to leave the machine.
constexpr milliseconds kWriteBound{1000};

// Cut to whole milliseconds, so 0.9 ms left counts as 0. A passed deadline must not give a
// negative number, which Qt's wait functions take as "wait without limit".
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string to_std(const QByteArray& bytes) { return {bytes.constData(), static_cast<std::size_t>(bytes.size())}; }

std::string describe(const QSerialPortInfo& info) {
    const QString description = info.description().isEmpty() ? QStringLiteral("n/a") : info.description();
#ifdef Q_OS_WIN
    // Windows already says what kind of port it is ("USB Serial Port").
    return description.toStdString();
#else
    // A vendor number marks the port as USB; an adapter with no description becomes "USB Serial:
    // n/a".
    if (!info.hasVendorIdentifier()) return description.toStdString();
    return "USB Serial: " + description.toStdString();
#endif
}

std::string open_name(const QSerialPortInfo& info) {
#ifdef Q_OS_WIN
    return info.portName().toStdString();  // "COM4"
#else
    return info.systemLocation().toStdString();  // "/dev/ttyUSB0"
#endif
}

}  // namespace

QtSerialPort::QtSerialPort() = default;

QtSerialPort::~QtSerialPort() { close(); }

void QtSerialPort::fail(const std::string& what) const {
    const std::string reason = port_ ? port_->errorString().toStdString() : std::string("not open");
    throw IoError("serial port " + name_ + ": " + what + " (" + reason + ")");
}

void QtSerialPort::open(const std::string& name, int baud, milliseconds read_timeout) {
    close();
    name_ = name;
    read_timeout_ = read_timeout;
    baud_ = baud;
    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(QString::fromStdString(name));
    port_->setBaudRate(baud);
    if (name.empty() || !port_->open(QIODevice::ReadWrite)) {
        // The reason is copied out before reset() destroys the object that holds it.
        const std::string reason = name.empty() ? std::string("no port chosen") : port_->errorString().toStdString();
        port_.reset();
        throw IoError("cannot open serial port \"" + name + "\": " + reason);
    }
}

void QtSerialPort::write(std::string_view bytes) {
    if (!port_) fail("write on a closed port");
    const auto size = static_cast<qint64>(bytes.size());
    if (port_->write(bytes.data(), size) != size) fail("write failed");
    // Ten bits a byte at the line rate, on top of the fixed bound.
    const auto deadline = Clock::now() + kWriteBound + milliseconds(size * 10'000 / baud_);
    // Qt only queues the bytes, so this waits until they have left its buffer. For 3 bytes at 9600
    // baud the limit is 1000 + 30000 / 9600 = 1003 ms.
    while (port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(remaining_ms(deadline))) fail("write did not complete");
    }
}

// One deadline covers the whole line and is not extended by arriving bytes. A complete line is
// looked for before the clock, so one already buffered is returned even with a time-out of 0. At
// the deadline the partial line is handed out and removed from the buffer; its remainder comes
// with a later read.
std::string QtSerialPort::read_line() {
    if (!port_) fail("read on a closed port");
    const auto deadline = Clock::now() + read_timeout_;
    for (;;) {
        if (port_->canReadLine()) return to_std(port_->readLine());
        const int left = remaining_ms(deadline);
        if (left == 0) return to_std(port_->readAll());
        const qint64 before = port_->bytesAvailable();
        if (!port_->waitForReadyRead(left)) {
            if (port_->error() != QSerialPort::TimeoutError) fail("the line is gone");
            // A time-out is no failure here; the next pass finds the deadline reached and returns
            // what there is.
            port_->clearError();
            continue;
        }
        // Readiness that brings no byte is how a hung-up line shows on some
        // systems; waiting on would spin.
        if (port_->bytesAvailable() == before) fail("the line hung up");
    }
}

void QtSerialPort::close() noexcept {
    if (!port_) return;
    port_->close();
    port_.reset();
}

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const std::string name = open_name(info);
        ports.push_back({name, name + " - " + describe(info)});
    }
    return ports;
}

}  // namespace kvtrn5
