#pragma once
// How the programs end on a signal. SIGTERM, SIGINT and SIGHUP (a logout, a
// service stop, Ctrl+C, a closed terminal) ask the program to stop: the first
// runs `stop` on the event loop, which ends the program as closing it would
// (what was asked runs, the positions are stored). A second ends the program
// at once with status 1, saying on standard error that the positions were not
// stored; it is handled in the signal handler itself, so it ends the program
// even when the event loop is held up.
//
// SIGPIPE is ignored: a standard output whose reader went away (`| head`) or
// a remote client gone makes that write fail, and the program goes on.
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string_view>

namespace kvtrn5 {

class StopSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one per program. `program` names it in the message.
    StopSignals(std::string_view program, std::function<void()> stop, QObject* parent = nullptr);
    ~StopSignals() override;

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    std::function<void()> stop_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kvtrn5
