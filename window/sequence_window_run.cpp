// The sequence editor's run controls: the check and its estimate, Run,
// Resume, Pause, Continue, Abort, Next, and the run as it goes.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

#include "point_command_line.h"
#include "sequence_generators.h"
#include "sequence_plot.h"
#include "sequence_runner.h"
#include "sequence_status.h"
#include "sequence_table_model.h"
#include "sequence_window.h"
#include "session.h"
#include "unfinished_run.h"

namespace kvtrn5 {
namespace {

using sequence::RunState;

// The pace of show_progress while a run is active, so that the status text moves on between the
// runner's own signals.
constexpr std::chrono::milliseconds kTick{500};

// A refusal can be long: the text wraps instead of widening the editor, and the mouse can select
// it to be copied.
QLabel* wrapped_label(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Makes and connects the run's buttons and the three labels. These members are null until it has
// run, and update_controls and show_progress use them unchecked, so it must come before the first
// call of either. The widgets hang under the returned panel, which deletes them with itself.
QWidget* SequenceWindow::build_run_controls() {
    auto* panel = new QWidget(this);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    note_ = wrapped_label(panel, "sequence_note");
    check_ = wrapped_label(panel, "check_result");
    status_ = wrapped_label(panel, "run_status");
    auto* buttons = new QHBoxLayout;
    load_ = make_button(panel, "Load...", "sequence_load", "Reads a sequence from a CSV file, in place of this one");
    save_ = make_button(panel, "Save...", "sequence_save", "Writes this sequence to a CSV file");
    check_button_ = make_button(panel, "Check", "sequence_check",
                                "Works out every move from where the motors stand, against the limits, and the time; "
                                "nothing is sent");
    run_ = make_button(panel, "Run", "sequence_run", "Checks the sequence, then runs it");
    resume_ = make_button(panel, "Resume", "sequence_resume",
                          "Goes on with the run cut short on this controller, after its last logged point, in the "
                          "same log");
    pause_ = make_button(panel, "Pause", "sequence_pause",
                         "Pauses before the next point; a move under way cannot be stopped, so it acts after it");
    continue_ = make_button(panel, "Continue", "sequence_continue", "Goes on after a pause");
    abort_ = make_button(panel, "Abort", "sequence_abort",
                         "Stops the run after the move under way (a dwell or a wait at once), then makes the abort "
                         "behaviour's moves");
    next_ = make_button(panel, "Next", "sequence_next", "The go-ahead: the point is measured, the run moves on");
    // Load and Save stand at the left, the run's buttons at the right of the stretch.
    for (QPushButton* b : {load_, save_}) buttons->addWidget(b);
    buttons->addStretch(1);
    for (QPushButton* b : {check_button_, run_, resume_, pause_, continue_, abort_, next_}) buttons->addWidget(b);
    layout->addWidget(note_);
    layout->addWidget(check_);
    layout->addLayout(buttons);
    layout->addWidget(status_);
    connect(load_, &QPushButton::clicked, this, [this] { open_file(); });
    connect(save_, &QPushButton::clicked, this, [this] { save_file_as(); });
    connect(check_button_, &QPushButton::clicked, this, [this] { check(); });
    connect(run_, &QPushButton::clicked, this, [this] { run(); });
    connect(resume_, &QPushButton::clicked, this, [this] { resume(); });
    connect(pause_, &QPushButton::clicked, this, [this] { pause(); });
    connect(continue_, &QPushButton::clicked, this, [this] { continue_run(); });
    connect(abort_, &QPushButton::clicked, this, [this] { abort(); });
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    return panel;
}

// The display follows the runner's signals, not the clicks, so a run started or changed elsewhere
// shows here too. Passing `this` as context ends the connections with the editor, while the runner
// and the session are only referred to.
void SequenceWindow::wire_runner() {
    using sequence::SequenceRunner;
    connect(&runner_, &SequenceRunner::sequence_changed, this, [this] { sequence_changed(); });
    connect(&runner_, &SequenceRunner::state_changed, this, [this] { update_controls(); });
    connect(&runner_, &SequenceRunner::progress_changed, this, [this] { show_progress(); });
    // The outcome takes the place of the check's text, which run() and resume() cleared when the
    // run began.
    connect(&runner_, &SequenceRunner::finished, this, [this](const sequence::RunOutcome& outcome) {
        check_->setText("Sequence " + text(outcome.text()));
        // The runner keeps no hook to the closed command line: a later run
        // started elsewhere (a remote client, a resume) runs without one.
        point_command_.reset();
        runner_.set_point_command({});
    });
    // The connection and the session's buttons can change while the runner's state stays the same,
    // so they need their own way to update_controls.
    connect(&session_, &Session::connection_changed, this, [this] { update_controls(); });
    connect(&session_, &Session::buttons_changed, this, [this] { update_controls(); });
    connect(&session_, &Session::move_progress_changed, this, [this] { show_progress(); });
    tick_.setInterval(kTick);
    connect(&tick_, &QTimer::timeout, this, [this] { show_progress(); });
}

// Runs after any change of the runner's sequence, whoever made it. Fields and plot are filled
// again from the runner, and an earlier check no longer counts.
void SequenceWindow::sequence_changed() {
    show_settings();
    plot_->show_sequence(runner_.sequence());
    check_->setText(runner_.active() ? QString() : QString("Not checked since the last change"));
    last_sequence_dirty_ = true;
    // Starting a running timer begins its interval anew, so edits in quick succession put off the
    // write instead of each causing one. With no path there is nothing to write to, and the timer
    // stays off.
    if (!last_sequence_.empty()) keep_timer_.start();
    show_progress();
    update_controls();
}

// Plans the moves without starting a run. `failure` is read only when the plan is not ok. With 12
// points and a repeat of 3 the label begins "Fits the limits; 12 points × 3".
void SequenceWindow::check() {
    const sequence::RunPlan plan = runner_.check();
    if (!plan.ok()) {
        check_->setText("Refused: " + text(plan.failure->text));
        return;
    }
    // The estimate can be missing although the plan fits; the label then says that the time is
    // unknown and gives no figure.
    const auto seconds = runner_.estimate();
    check_->setText(QString("Fits the limits; %1 points \u00D7 %2; %3")
                        .arg(plan.points)
                        .arg(plan.repeat)
                        .arg(seconds ? text(sequence::about(*seconds))
                                     : QString("time unknown until a move at its speed has been timed")));
}

// Order matters: the old command goes, the new hook is handed over, and only then does start()
// run, so the run has its command from the beginning. An empty entry hands over an empty hook,
// which replaces whatever was set before.
void SequenceWindow::run() {
    // The command line is read as the run starts; it cannot change during one.
    point_command_.reset();
    const QString line = command_->text().trimmed();
    if (!line.isEmpty()) point_command_ = std::make_unique<PointCommandLine>(line);
    runner_.set_point_command(point_command_ ? point_command_->hook() : sequence::PointCommand{});
    // A refused start leaves no run whose end would clear the hook, so it is cleared here, as the
    // finished handler does after a run.
    if (const auto refused = runner_.start()) {
        check_->setText("Refused: " + text(refused->text));
        point_command_.reset();
        runner_.set_point_command({});
        return;
    }
    check_->clear();
}

void SequenceWindow::resume() {
    // The run goes on with the log's sequence and no command line: a
    // command set for the run cut short was not kept.
    point_command_.reset();
    runner_.set_point_command({});
    if (const auto refused = resume_unfinished_run(runner_, ask_)) {
        check_->setText("Not resumed: " + *refused);
        return;
    }
    // No refusal does not by itself mean that a run is going, so the check's text is cleared only
    // when one is.
    if (runner_.active()) check_->clear();
}

// The pause may be only asked for at this point, with the state still Running. The direct call of
// show_progress brings text and buttons up to date without waiting for a signal; abort() does the
// same.
void SequenceWindow::pause() {
    if (const auto refused = runner_.pause()) report("Not paused: " + text(refused->text));
    show_progress();
}

void SequenceWindow::continue_run() {
    if (const auto refused = runner_.continue_run()) report("Not continued: " + text(refused->text));
}

void SequenceWindow::abort() {
    if (const auto refused = runner_.abort()) report("Not aborted: " + text(refused->text));
    show_progress();
}

void SequenceWindow::next() {
    if (const auto refused = runner_.next()) report("No go-ahead: " + text(refused->text));
}

// Works out every control afresh from the runner and the session and remembers nothing between
// calls, so it may be called at any time and as often as needed. It also starts and stops the
// tick.
void SequenceWindow::update_controls() {
    const RunState state = runner_.state();
    const bool active = runner_.active();
    const sequence::RunProgress progress = runner_.progress();
    const bool connected = session_.connect_flag() == 1;
    const bool has_points = !runner_.sequence().points.empty();
    // Editing waits for the run to end.
    for (QWidget* w : std::initializer_list<QWidget*>{add_, remove_, up_, down_, load_, generators_, repeat_, at_end_,
                                                      on_abort_, go_ahead_, go_ahead_timeout_, command_}) {
        w->setEnabled(!active);
    }
    // The table stays enabled during a run and only loses its edit triggers, so it can still be
    // scrolled and read.
    table_->setEditTriggers(active ? QAbstractItemView::NoEditTriggers
                                   : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                         QAbstractItemView::AnyKeyPressed);
    // A check sends nothing and so needs no connection; Run does.
    check_button_->setEnabled(!active && has_points);
    run_->setEnabled(!active && connected && has_points);
    resume_->setEnabled(state == RunState::Unfinished && runner_.unfinished() && connected);
    const bool ending = runner_.making_end_moves();
    // After Pause is pressed during a move the state is still Running with `pausing` set: Pause
    // greys and Continue lights up, though the run has not paused yet. An abort asked for, or end
    // moves under way, rules out a pause of a running sequence.
    pause_->setEnabled((state == RunState::Running && !progress.pausing && !progress.aborting && !ending) ||
                       (state == RunState::Waiting && !progress.pausing));
    continue_->setEnabled(state == RunState::Paused || (state == RunState::Running && progress.pausing));
    abort_->setEnabled(active && !progress.aborting && !ending);
    next_->setEnabled(state == RunState::Waiting);
    // The test for a running timer matters: show_progress ends here, and a fresh start() on each
    // signal would begin the interval again and could keep the tick from ever firing.
    if (active && !tick_.isActive()) tick_.start();
    if (!active) tick_.stop();
}

void SequenceWindow::show_progress() {
    status_->setText(sequence_clause(runner_, session_));
    const sequence::RunProgress p = runner_.progress();
    const std::size_t points = runner_.sequence().points.size();
    std::size_t done_in_pass = 0;
    // `done` counts on through the passes, while the plot marks one pass. With 5 points and a
    // total of 15, 7 done marks 2, and 5 done marks none as the second pass begins. At 15 the
    // remainder would be 0, so a complete run marks all 5. The test for points also keeps the
    // division from a zero.
    if (points > 0 && runner_.state() != RunState::Unfinished && runner_.state() != RunState::Idle) {
        done_in_pass = p.total > 0 && p.done >= p.total ? points : p.done % points;
    }
    plot_->mark_done(done_in_pass);
    update_controls();
}

}  // namespace kvtrn5
