#pragma once
// The desktop around the window on a real X server (tests/window/on_xvfb.sh
// starts one): busy cores and a keyboard through the server's XTEST extension.
#include <sys/types.h>
#include <QProcess>
#include <QString>
#include <vector>

namespace kvtrn5::test {

// Processes that do nothing but spin, one more than there are cores, for as
// long as this lives.
class CpuLoad {
public:
    CpuLoad();
    ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;
    std::size_t size() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

// A keyboard on the X server: xdotool, reading its commands from standard
// input, sends each one as it comes through the server's XTEST extension.
// Started before the machine is loaded, so that a key goes down or up when
// the test says, not once a new process has started on a busy machine.
class XKeyboard {
public:
    XKeyboard();
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    bool started();
    // "keydown alt+shift+Right", "keyup Right", "key alt+e", "type 12.5"
    bool send(const QString& command);

private:
    QProcess tool_;
};

}  // namespace kvtrn5::test
