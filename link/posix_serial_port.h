#pragma once
// The serial line through the terminal interface of a POSIX system. It works
// from any thread, with or without a Qt application, and reads the line
// directly: a read waits only while the line is quiet, a hung-up line fails at
// once instead of reading nothing for ever, and at most one buffer of input
// is held whatever the controller sends.
#include <array>
#include <memory>

#include "port_lock.h"
#include "serial_port.h"

namespace kvtrn5 {

class PosixSerialPort final : public SerialPort {
public:
    // `lock` says where the port's lock file goes and where a stale one is reported.
    explicit PosixSerialPort(PortLockOptions lock = {});
    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    void open(const std::string& name, const LineSettings& settings) override;
    void write(std::string_view bytes) override;
    LineRead read_line(std::chrono::milliseconds budget) override;
    void check_line() override;
    int descriptor() const noexcept override { return fd_; }
    void close() noexcept override;

private:
    enum class Wait { Ready, Quiet };
    // Waits up to `ms` for input; throws when the line is gone or interrupted.
    Wait wait_for_input(int ms, const char* doing);
    // Reads what the system holds into the buffer; false when it held nothing.
    bool fill_buffer();
    void configure_line(int baud);
    [[noreturn]] void lose(const std::string& what, int error_number) const;
    void check_open(const char* doing) const;

    int fd_ = -1;
    std::string name_;
    LineSettings settings_;
    PortLockOptions lock_options_;
    std::unique_ptr<PortLock> lock_;   // the port's lock file, held while open
    std::array<char, 4096> buffer_{};  // input read from the system and not yet handed out
    std::size_t buffered_begin_ = 0;
    std::size_t buffered_end_ = 0;
};

}  // namespace kvtrn5
