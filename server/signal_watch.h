#pragma once
// SIGTERM and SIGINT as Qt signals on the event loop: the handler only writes
// a byte to a pipe, which a socket notifier reads in the loop.
#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace kvtrn5 {

class SignalWatch : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one watch per program.
    explicit SignalWatch(QObject* parent = nullptr);
    ~SignalWatch() override;

signals:
    // `count` is 1 for the first signal, 2 for the second, ...
    void stop_requested(int count);

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    int count_ = 0;
};

}  // namespace kvtrn5
