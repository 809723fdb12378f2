#pragma once
// The operator's command line run at each point of a sequence, after the
// dwell: a program and its arguments (split as a shell would split words,
// but no shell runs it), with the point in its environment:
//   KVTRN5_RUN_POINT  the point's number in the run, from 1
//   KVTRN5_POINT      its number in its pass, from 1
//   KVTRN5_PASS       its pass, from 1
//   KVTRN5_ANGLE1..3  where each motor stands, degrees, as read back
//   KVTRN5_TARGET1..3 the point's targets, degrees; empty for a motor it leaves
//   KVTRN5_POINT_LOG  the run's point log
// Its exit status goes into the point's log line; a status other than 0, a
// crash or a program that cannot start fails the run at that point. Only
// the window sets it: no remote client can make the program run anything.
#include <QObject>
#include <QProcess>
#include <QString>
#include <memory>

#include "sequence_runner.h"

namespace kvtrn5 {

class PointCommandLine : public QObject {
public:
    // The last bytes of its output kept for a failure's reason.
    static constexpr qsizetype kKeptOutput = 4096;

    // `command_line` must not be empty.
    explicit PointCommandLine(QString command_line, QObject* parent = nullptr);
    ~PointCommandLine() override;

    // The runner's hook, running this command line; valid while this lives.
    sequence::PointCommand hook();

private:
    void start(const sequence::PointReached& point, std::function<void(sequence::PointCommandResult)> done);
    void cancel();
    void ended(int exit_code, QProcess::ExitStatus status);
    void could_not_start();
    void take_output();
    QString last_output_line() const;

    QString command_line_;
    QString program_;
    std::unique_ptr<QProcess> process_;
    std::function<void(sequence::PointCommandResult)> done_;
    QByteArray output_;  // the last kKeptOutput bytes of its output
};

}  // namespace kvtrn5
