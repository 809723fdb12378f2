/*
 * Runs an external program for a sequence point and reports its outcome through one callback. The
 * closures from hook() lead to start(), which stores the callback in done_ and launches the
 * process; the process's signals then lead to ended() or could_not_start(). Both move done_ out
 * before calling it, so a point is answered at most once, and cancel() clears it, so a cancelled
 * point is not answered at all. Output gathers in output_ as a bounded tail that serves only to
 * word a failure.
 */
#include "point_command_line.h"

#include <QPointer>
#include <QProcessEnvironment>

#include "number_format.h"

namespace kvtrn5 {
namespace {

QString number(double value) { return QString::fromStdString(format_shortest(value)); }

// The program inherits this process's whole environment, with the point's variables added or
// replaced. The index counts from 0, so the first point of a run is passed as 1; point and pass go
// out as they are.
QProcessEnvironment environment_at(const sequence::PointReached& point) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KVTRN5_RUN_POINT", QString::number(point.index + 1));
    environment.insert("KVTRN5_POINT", QString::number(point.point));
    environment.insert("KVTRN5_PASS", QString::number(point.pass));
    for (int i = 0; i < sequence::kChannels; ++i) {
        const auto k = static_cast<std::size_t>(i);
        environment.insert(QString("KVTRN5_ANGLE%1").arg(i + 1), number(point.angles[k]));
        // A motor without a target gets an empty variable instead of none, which also overrides a
        // value of the same name inherited from the environment.
        environment.insert(QString("KVTRN5_TARGET%1").arg(i + 1),
                           point.targets[k] ? number(*point.targets[k]) : QString());
    }
    environment.insert("KVTRN5_POINT_LOG", QString::fromStdString(point.log_file.string()));
    return environment;
}

}  // namespace

PointCommandLine::PointCommandLine(QString command_line, QObject* parent)
    : QObject(parent), command_line_(std::move(command_line)) {
    // This split only supplies the name used in messages; start() splits the line again for the
    // program and its arguments.
    const QStringList words = QProcess::splitCommand(command_line_);
    program_ = words.isEmpty() ? QString() : words.front();
}

PointCommandLine::~PointCommandLine() { cancel(); }

sequence::PointCommand PointCommandLine::hook() {
    sequence::PointCommand command;
    QPointer<PointCommandLine> self(this);
    command.start = [self](const sequence::PointReached& point,
                           std::function<void(sequence::PointCommandResult)> done) {
        // The QPointer turns null when the object is destroyed. Answering with a failure then
        // keeps the caller from waiting for a result that would never come.
        if (!self) return done({"command gone", std::string("the command line was closed with the window")});
        self->start(point, std::move(done));
    };
    command.cancel = [self] {
        if (self) self->cancel();
    };
    return command;
}

void PointCommandLine::start(const sequence::PointReached& point,
                             std::function<void(sequence::PointCommandResult)> done) {
    // This must come before done_ is stored, because cancel() clears done_.
    cancel();
    done_ = std::move(done);
    output_.clear();
    QStringList words = QProcess::splitCommand(command_line_);
    // process_ is still null here, which is how could_not_start() knows to give the empty command
    // line as the reason.
    if (words.isEmpty()) return could_not_start();
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(environment_at(point));
    // With standard error merged in, an error message printed there can become the last line
    // quoted in a failure.
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setInputChannelMode(QProcess::ManagedInputChannel);
    QObject::connect(process_.get(), &QProcess::readyRead, this, [this] { take_output(); });
    QObject::connect(process_.get(), &QProcess::finished, this,
                     [this](int code, QProcess::ExitStatus status) { ended(code, status); });
    QObject::connect(process_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A crash raises errorOccurred as well, but finished follows it and ended() handles that.
        // A program that fails to start never emits finished, so it needs this path.
        if (error == QProcess::FailedToStart) could_not_start();
    });
    const QString program = words.takeFirst();
    process_->start(program, words);
    process_->closeWriteChannel();  // it reads nothing from the window
}

void PointCommandLine::take_output() {
    if (!process_) return;
    output_ += process_->readAll();
    // Only the oldest bytes go: with 4096 kept and 100 more arriving, the first 100 are dropped.
    if (output_.size() > kKeptOutput) output_ = output_.right(kKeptOutput);
}

// Searches backwards past blank lines: "busy\nno disk\n  \n" gives "no disk". The result is cut to
// 200 characters.
QString PointCommandLine::last_output_line() const {
    const QStringList lines = QString::fromUtf8(output_).split('\n', Qt::SkipEmptyParts);
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString trimmed = line->trimmed();
        if (!trimmed.isEmpty()) return trimmed.left(200);
    }
    return {};
}

void PointCommandLine::ended(int exit_code, QProcess::ExitStatus status) {
    // Collects what is still unread while process_ is held; after the release below, take_output()
    // would return at once.
    take_output();
    // With done_ emptied and process_ released before the call, a callback that starts the next
    // command finds this object idle.
    auto done = std::move(done_);
    done_ = nullptr;
    // Its own signal is being delivered: the process goes once it is over.
    if (process_) process_.release()->deleteLater();
    if (!done) return;
    const QString said = last_output_line();
    const QString tail = said.isEmpty() ? QString() : ": " + said;
    if (status == QProcess::CrashExit) {
        return done({"command crashed", ("the command \"" + program_ + "\" crashed" + tail).toStdString()});
    }
    // The note carries the exit status for success and failure alike; only a status of 0 leaves
    // the second field, the failure reason, empty.
    const std::string note = "command exit " + std::to_string(exit_code);
    if (exit_code != 0) {
        return done(
            {note,
             ("the command \"" + program_ + "\" exited with " + QString::number(exit_code) + tail).toStdString()});
    }
    done({note, std::nullopt});
}

void PointCommandLine::could_not_start() {
    // The error text has to be read before the process is released below.
    const QString why = process_ ? process_->errorString() : QString("the command line is empty");
    auto done = std::move(done_);
    done_ = nullptr;
    if (process_) process_.release()->deleteLater();
    if (done) done({"command not started", ("the command \"" + program_ + "\" could not start: " + why).toStdString()});
}

void PointCommandLine::cancel() {
    done_ = nullptr;
    if (!process_) return;
    // Never called from the process's own signals: ended() has let it go by then.
    process_->disconnect(this);
    // With the signals already disconnected, the finished signal caused by kill() cannot enter
    // ended() during the wait.
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(1000);  // a killed process ends at once; its zombie is reaped
    }
    process_.reset();
}

}  // namespace kvtrn5
