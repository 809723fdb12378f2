#pragma once
// The desktop around the window on a real X server (tests/window/on_xvfb.sh
// starts one): busy cores, a keyboard through the server's XTEST extension,
// and another client that does what a window manager does to a window.
#include <sys/types.h>
#include <QProcess>
#include <QString>
#include <vector>

class QWidget;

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

// A client of its own on the X server, as a window manager is.
class XClient {
public:
    XClient();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return display_ != nullptr; }
    // Asks the window to close as a window manager's close button does: a
    // WM_DELETE_WINDOW message, which the program may answer as it likes
    // (xdotool's windowclose destroys the window instead).
    bool ask_to_close(const QWidget& window);
    // Whether the server sends the keyboard's keys to that window.
    bool has_keyboard(const QWidget& window);

private:
    void* display_ = nullptr;  // Xlib's Display, kept out of this header with its macros
};

}  // namespace kvtrn5::test
