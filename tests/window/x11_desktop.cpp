/*
 * Gives the X11 window tests a loaded machine, a keyboard and a second X client. Keys go as text
 * lines to one xdotool process that lives as long as its XKeyboard, while XClient talks to the
 * server over its own connection, apart from Qt's. Sending only hands a request over, so callers
 * must wait for its effect.
 */
#include "x11_desktop.h"

#include <QWidget>
#include <algorithm>
#include <csignal>
#include <thread>

#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtrn5::test {
namespace {

Display* display_of(void* display) { return static_cast<Display*>(display); }

}  // namespace

CpuLoad::CpuLoad() {
    // hardware_concurrency may return 0 when unknown; that gives 3 spinners, and 4 cores give 5,
    // one more than there are cores.
    const unsigned spinners = std::max(2u, std::thread::hardware_concurrency()) + 1;
    for (unsigned n = 0; n < spinners; ++n) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // volatile keeps the compiler from dropping the loop. The child never leaves it, so it
            // never runs the test's own code.
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        // A failed fork returns -1, which must not be stored: kill(-1) would signal every process
        // the user may signal.
        if (pid > 0) children_.push_back(pid);
    }
}

CpuLoad::~CpuLoad() {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
}

XKeyboard::XKeyboard() {
    tool_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool_.start("xdotool", {"-"});
}

XKeyboard::~XKeyboard() {
    // Nothing stays down for the next test, whatever this one did.
    send("keyup Left Right shift alt ctrl");
    // End of input lets xdotool finish the commands already written and exit by itself.
    tool_.closeWriteChannel();
    if (!tool_.waitForFinished(10000)) tool_.kill();
}

bool XKeyboard::started() { return tool_.waitForStarted(10000); }

bool XKeyboard::send(const QString& command) {
    tool_.write((command + '\n').toUtf8());
    return tool_.waitForBytesWritten(10000) && tool_.state() == QProcess::Running;
}

XClient::XClient() : display_(XOpenDisplay(nullptr)) {}

XClient::~XClient() {
    if (display_) XCloseDisplay(display_of(display_));
}

bool XClient::ask_to_close(const QWidget& window) {
    if (!display_) return false;
    Display* display = display_of(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.winId();
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window.winId(), False, NoEventMask, &event);
    // Xlib buffers requests; without the flush the event could stay in this client.
    XFlush(display);
    return sent != 0;
}

bool XClient::has_keyboard(const QWidget& window) {
    if (!display_) return false;
    Window focus = 0;
    int revert_to = 0;
    XGetInputFocus(display_of(display_), &focus, &revert_to);
    return focus == window.winId();
}

}  // namespace kvtrn5::test
