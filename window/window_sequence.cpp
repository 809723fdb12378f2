// The control window's side of sequences: the editor it opens, the question
// on closing during a run, and the offer to go on with a run cut short.
#include <QFileInfo>
#include <QMainWindow>
#include <QTimer>
#include <chrono>

#include "main_window.h"
#include "sequence_runner.h"
#include "sequence_window.h"
#include "unfinished_run.h"

namespace kvtrn5 {
namespace {

constexpr char kLastSequenceFile[] = "last-sequence.csv";
// How soon the offer to go on with a run cut short looks again at a busy line.
constexpr std::chrono::milliseconds kOfferRetry{50};

}  // namespace

std::filesystem::path MyGUI::last_sequence_file() const {
    const QString settings = session_.settings().file();
    if (settings.isEmpty()) return {};
    return std::filesystem::path(QFileInfo(settings).absolutePath().toStdString()) / kLastSequenceFile;
}

SequenceWindow* MyGUI::sequence_window() const { return sequence_window_.data(); }

void MyGUI::open_sequence_editor() {
    if (!sequence_window_) {
        sequence_window_ = new SequenceWindow(root_, session_, *sequence_runner_, last_sequence_file(),
                                              [this](const Question& q) { return ask(q); });
    }
    sequence_window_->show();
    sequence_window_->raise();
    sequence_window_->activateWindow();
}

bool MyGUI::ask_about_run_on_close() {
    const sequence::RunProgress p = sequence_runner_->progress();
    QString where = QString("%1 of %2 points are done").arg(p.done).arg(p.total);
    return ask(Question{"Abort the sequence?",
                        "A sequence is running: " + where +
                            ".\n\nAbort after this move and close: the move under way ends (it cannot be stopped), "
                            "the run ends there without its abort behaviour, then the positions are stored and the "
                            "window closes.\nCancel: the run goes on.",
                        "Abort after this move and close", "Cancel"});
}

void MyGUI::close_without_asking() {
    close_confirmed_ = true;
    root_->close();
}

void MyGUI::offer_unfinished_run() {
    sequence::SequenceRunner& runner = *sequence_runner_;
    if (runner.state() != sequence::RunState::Unfinished || !runner.unfinished()) return;
    // The log shows each line at once, so the offer can come up inside the
    // Connect's own request, where a resume would find the controller busy:
    // it waits for the line to be free.
    if (session_.pending_operations() > 0 || session_.move_under_way()) {
        unfinished_offer_.start(kOfferRetry);
        return;
    }
    if (!ask(continue_question(*runner.unfinished()))) return;
    if (const auto refused = resume_unfinished_run(runner, [this](const Question& q) { return ask(q); })) {
        log_str("Sequence not continued: " + *refused);
    }
}

}  // namespace kvtrn5
