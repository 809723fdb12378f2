#include "x11_desktop.h"

#include <algorithm>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace kvtrn5::test {

CpuLoad::CpuLoad() {
    const unsigned spinners = std::max(2u, std::thread::hardware_concurrency()) + 1;
    for (unsigned n = 0; n < spinners; ++n) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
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
    tool_.closeWriteChannel();
    if (!tool_.waitForFinished(10000)) tool_.kill();
}

bool XKeyboard::started() { return tool_.waitForStarted(10000); }

bool XKeyboard::send(const QString& command) {
    tool_.write((command + '\n').toUtf8());
    return tool_.waitForBytesWritten(10000) && tool_.state() == QProcess::Running;
}

}  // namespace kvtrn5::test
