/*
 * Keeps the main window's status bar: a line of text, a progress bar for the move and the step
 * size. Signals from the session and the sequence runner lead to refresh(), which builds the whole
 * line again from their present state, so it does not matter which signal came. What that state
 * does not tell is remembered here first, such as a jog's direction, why connecting failed and
 * when a run ended. A timer repeats refresh() only while a move, a pending operation or a run
 * needs a countdown.
 */
#include "status_line.h"

#include <QLocale>
#include <QMainWindow>
#include <QPainter>
#include <QStatusBar>
#include <QStyleOptionProgressBar>
#include <cmath>

#include "sequence_runner.h"
#include "sequence_status.h"
#include "session.h"

namespace kvtrn5 {
namespace {

constexpr std::chrono::milliseconds kTick{250};  // the countdown's refresh
constexpr int kBarSteps = 1000;                  // the progress bar's resolution
constexpr int kSweepSteps = 12;                  // ticks for the busy block to cross the bar and back
constexpr char16_t kArrow = u'\u2192';
constexpr char16_t kDegree = u'\u00B0';

QString degrees(double angle) { return QString::number(angle, 'f', 3) + QChar(kDegree); }

// "3.1 s" under ten seconds, "42 s" under two minutes, "3 min 5 s" beyond.
QString duration(double seconds) {
    // The limit is 9.95 because one decimal would turn anything from there on into "10.0 s": 9.94
    // reads "9.9 s" and 9.96 reads "10 s".
    if (seconds < 9.95) return QString::number(seconds, 'f', 1) + " s";
    // Rounding comes before the split into minutes, so 119.6 becomes 120 and reads "2 min 0 s",
    // and the seconds can never read 60.
    const long whole = std::lround(seconds);
    if (whole < 120) return QString("%1 s").arg(whole);
    return QString("%1 min %2 s").arg(whole / 60).arg(whole % 60);
}

// Must match the session's log line letter for letter, dots included: follow_message compares
// whole lines, and with other wording the direction would go unnoticed.
QString jog_message(int k, int direction) {
    return QString("Motor %1 %2 Running......").arg(k).arg(direction > 0 ? "Forward" : "Backward");
}

// The pulse duration, and the level it stands for when it is one of ours.
QString speed_text(int pulse_duration) {
    QString text = QString("pulse duration %1").arg(pulse_duration);
    for (const SpeedLevelRow& row : kSpeedLevels) {
        // A row fits by the pulse sent or by the pulse recognised, and the first fit wins. A
        // duration that fits no row is shown as the bare number.
        if (row.pulse_sent == pulse_duration || row.pulse_recognised == pulse_duration) {
            return text + " (" + QString::fromUtf8(row.label.data(), static_cast<int>(row.label.size())) + ")";
        }
    }
    return text;
}

// Room between the window's edge and the text, as the frames have.
int text_margin(const QWidget* widget) { return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')); }

QString capitalised(QString text) {
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // The Ignored width keeps a long line from widening the window; paintEvent shortens it to the
    // room there is. Plain text keeps a "<" in a message from being read as markup.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::set_full_text(const QString& text) {
    // refresh() comes by several times a second during a move; an unchanged line is left alone, so
    // text and tooltip are not set again for nothing.
    if (text == this->text()) return;
    setText(text);
    setToolTip(text);
}

// Only the painted text is shortened, in the middle, so its beginning and end stay readable.
// text() still holds the full line, which the comparison in set_full_text needs.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect room = contentsRect();
    painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width()));
}

// The phase moves on with each call, but a repaint is asked for only when minimum equals maximum,
// the busy state that paintEvent draws itself.
void SweepBar::sweep() {
    ++phase_;
    if (minimum() == maximum()) update();
}

void SweepBar::paintEvent(QPaintEvent* event) {
    if (minimum() != maximum()) return QProgressBar::paintEvent(event);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.styleObject = nullptr;  // no animation of the style's own
    QPainter painter(this);
    style()->drawControl(QStyle::CE_ProgressBarGroove, &option, &painter, this);
    const QRect inside = rect().adjusted(2, 2, -2, -2);
    const int block = inside.width() / 4;
    const int span = inside.width() - block;
    const int half = kSweepSteps / 2;
    const int step = phase_ % kSweepSteps;
    // The block goes right for the first half of the steps and back for the second. With 100
    // pixels inside, the block is 25 and the span 75: step 3 gives 37, step 6 gives 75 at the
    // right end, step 9 gives 37 again. Multiplying before dividing keeps the whole-number
    // division from losing the small steps.
    const int offset = span * (step <= half ? step : kSweepSteps - step) / half;
    painter.fillRect(QRect(inside.left() + offset, inside.top(), block, inside.height()), palette().highlight());
}

// The link state is taken from the session at the start, so that follow_link_state compares the
// first change with a real state. The runner may be null; whatever uses it tests for that.
StatusLine::StatusLine(QMainWindow* root, Session& session, const sequence::SequenceRunner* runner)
    : session_(session), runner_(runner), link_state_(session.link_state()) {
    QStatusBar* bar = root->statusBar();
    bar->setObjectName("status_bar");
    bar->setSizeGripEnabled(false);  // the window keeps its size
    const int margin = text_margin(bar);
    text_ = new ElidedLabel(bar);
    text_->setObjectName("status_text");
    text_->setContentsMargins(margin, 0, 0, 0);
    bar_ = new SweepBar(bar);
    bar_->setObjectName("status_progress");
    bar_->setTextVisible(false);
    bar_->setFixedWidth(12 * text_->fontMetrics().horizontalAdvance(QLatin1Char('0')));
    bar_->setFixedHeight(text_->sizeHint().height());
    bar_->setToolTip("How far the move has come by the estimate; a moving bar: no estimate yet");
    bar_->hide();
    step_ = new QLabel(bar);
    step_->setObjectName("status_step");
    step_->setContentsMargins(0, 0, margin, 0);
    step_->setToolTip("The step of Alt+Right and Alt+Left, in degrees (Motion > Step size)");
    bar->addWidget(text_, 1);
    bar->addPermanentWidget(bar_);
    bar->addPermanentWidget(step_);
    // The bar keeps its height whether the progress bar shows or not.
    bar->setFixedHeight(bar->sizeHint().height());

    tick_.setInterval(kTick);
    QObject::connect(&tick_, &QTimer::timeout, this, [this] { refresh(); });
    QObject::connect(&session_, &Session::message, this, [this](const QString& line) { follow_message(line); });
    QObject::connect(&session_, &Session::log_cleared, this, [this] { refresh(); });
    QObject::connect(&session_, &Session::move_progress_changed, this, [this] { refresh(); });
    QObject::connect(&session_, &Session::channel_state_changed, this, [this] { refresh(); });
    QObject::connect(&session_, &Session::connection_changed, this, [this] { refresh(); });
    // A failure belongs to the port it happened on, so it is forgotten before the line is built
    // for the new one.
    QObject::connect(&session_, &Session::port_changed, this, [this] {
        connect_failure_.clear();
        refresh();
    });
    QObject::connect(&session_, &Session::link_state_changed, this,
                     [this](LinkState state) { follow_link_state(state); });
    QObject::connect(&session_, &Session::speed_shown, this, [this] { refresh(); });
    QObject::connect(&session_, &Session::buttons_changed, this, [this] { refresh(); });
    QObject::connect(&session_, &Session::limits_changed, this, [this] { refresh(); });
    QObject::connect(&session_, &Session::settings_state_changed, this, [this] { refresh(); });
    if (runner_) {
        QObject::connect(runner_, &sequence::SequenceRunner::progress_changed, this, [this] { refresh(); });
        QObject::connect(runner_, &sequence::SequenceRunner::finished, this, [this] {
            // The time is set before refresh(), because sequence_clause_now measures from it. The
            // tick may have stopped by the time the outcome is due to go, so a single shot asks
            // for one more refresh.
            run_ended_ = Clock::now();
            QTimer::singleShot(kNoticeTime, this, [this] { refresh(); });
            refresh();
        });
    }
    refresh();
}

void StatusLine::follow_message(const QString& line) {
    // The session says which way a channel jogs only in its log line.
    for (int k = 1; k <= 3; ++k) {
        // Channels count from 1 in the messages and from 0 in the array. Any other line leaves the
        // directions as they are and only causes a refresh.
        for (int direction : {1, -1}) {
            if (line == jog_message(k, direction)) jog_direction_[k - 1] = direction;
        }
    }
    refresh();
}

void StatusLine::follow_link_state(LinkState state) {
    // Going from Connecting to Disconnected is a failed attempt, and its reason is kept. Any state
    // other than Disconnected clears it, while a Disconnected reached from elsewhere leaves it
    // alone. The old state is needed for this, so link_state_ is set only afterwards.
    if (link_state_ == LinkState::Connecting && state == LinkState::Disconnected) {
        connect_failure_ = session_.link_reason();
    } else if (state != LinkState::Disconnected) {
        connect_failure_.clear();
    }
    link_state_ = state;
    refresh();
}

// Builds the line in order of weight: trouble with the settings, the run, the move, the jog, then
// what waits. One reading of the clock serves all clauses, so text and bar agree.
void StatusLine::refresh() {
    const Clock::time_point now = Clock::now();
    take_settings_problem(now);
    QStringList clauses;
    // A list of its own, as requests already told by another clause are taken out of it below.
    QStringList waiting = session_.queued();
    const std::optional<MoveProgress>& progress = session_.move_progress();
    if (progress) {
        clauses << move_clause(*progress, now);
        if (!waiting.isEmpty()) waiting.removeFirst();  // the move's own request
    }
    if (const int frame = session_.running_frame(); frame != 0) {
        clauses << jog_clause(frame);
        // The jog's own start or stop, still on its way.
        for (const char* button : {"Forward", "Backward", "Stop"}) {
            waiting.removeAll(QString("Motor %1 %2").arg(frame).arg(button));
        }
    }
    // With neither move nor jog to tell of, the first request counts as the one under way: a queue
    // of A and B reads "Busy with A; then B".
    if (clauses.isEmpty() && !waiting.isEmpty()) clauses << "Busy with " + waiting.takeFirst();
    if (!waiting.isEmpty()) clauses << "then " + waiting.join(", ");
    const QString guard = settings_clause();
    // The settings' problem is said for as long as it lasts, not as a notice.
    if (!guard.isEmpty()) notice_.clear();
    // Decided before the run and the settings are put in front, so either of them can stand before
    // the quiet clause, as in "Settings not being saved: ...; Connected to ...".
    if (clauses.isEmpty()) clauses << quiet_clause(now);
    if (const QString run = sequence_clause_now(now); !run.isEmpty()) clauses.prepend(run);
    if (!guard.isEmpty()) clauses.prepend(guard);
    text_->set_full_text(clauses.join("; "));
    show_progress(progress ? &*progress : nullptr, now);
    // The shortest form that still gives the same number: 0.1 shows as "0.1" and 5 as "5", without
    // trailing zeros.
    step_->setText(
        QString("Step %1").arg(QString::number(session_.settings().step_size(), 'g', QLocale::FloatingPointShortest)) +
        QChar(kDegree));

    const bool counting = progress || session_.pending_operations() > 0 || (runner_ && runner_->active());
    // Started only when it is not running: a start() on every signal would begin the interval
    // again and put off the next tick.
    if (counting && !tick_.isActive()) tick_.start();
    if (!counting && tick_.isActive()) tick_.stop();
}

// motor_num counts from 0, the operator's motors from 1. Without an estimate the clause ends
// early, so expected_seconds is read further down only when it has a value.
QString StatusLine::move_clause(const MoveProgress& progress, Clock::time_point now) const {
    const QString move = QString("Motor %1 %2 %3 from %4")
                             .arg(progress.motor_num + 1)
                             .arg(QChar(kArrow))
                             .arg(degrees(progress.to), degrees(progress.from));
    if (!progress.expected_seconds) return move + ", time left unknown (the first move at this speed)";
    // A missing time left counts as none left and gives the overdue wording. With 12.4 s left the
    // clause ends in "about 12 s left".
    const double left = progress.seconds_left(now).value_or(0.0);
    if (left <= 0.0) return move + ", taking longer than the estimated " + duration(*progress.expected_seconds);
    return move + ", about " + duration(left) + " left";
}

// What the operator must know of the settings for as long as it lasts: a
// damaged file stops every move, and limits set now would not be kept.
QString StatusLine::settings_clause() const {
    // One clause at most: a fault that stops the moves is told before a problem with saving, and
    // hides it while both last.
    if (const QString fault = session_.settings_fault(); !fault.isEmpty()) {
        return "Moves refused until the settings file is mended: " + fault;
    }
    const QString problem = session_.settings().problem();
    if (!problem.isEmpty()) return "Settings not being saved: " + problem;
    return {};
}

// `frame` is a motor number from 1, hence the index one lower. A jog can outlast the connection,
// so without one the clause says how to reach the motor's Stop again, worded by whether the link
// was lost or closed.
QString StatusLine::jog_clause(int frame) const {
    if (session_.connect_flag() == 0) {
        if (session_.link_state() == LinkState::Lost) {
            return QString("Motor %1 may still be running: the connection was lost; connect again and click its Stop")
                .arg(frame);
        }
        return QString("Motor %1 keeps running: Disconnect does not stop it; connect again and click its Stop")
            .arg(frame);
    }
    const int direction = jog_direction_[frame - 1];
    // A direction of 0 adds no word, so the clause reads "Motor 2 jogs until its Stop (or Escape)"
    // and claims nothing unknown.
    const QString way = direction > 0 ? " forward" : direction < 0 ? " backward" : "";
    return QString("Motor %1 jogs%2 until its Stop (or Escape)").arg(frame).arg(way);
}

// The run in front while it goes, and its outcome for a while after.
QString StatusLine::sequence_clause_now(Clock::time_point now) const {
    if (!runner_) return {};
    using sequence::RunState;
    const RunState state = runner_->state();
    // Only these three states are bound to the time since run_ended_; any other goes straight to
    // sequence_clause, however long it lasts.
    const bool over = state == RunState::Done || state == RunState::Aborted || state == RunState::Failed;
    if (over && now >= run_ended_ + kNoticeTime) return {};
    return sequence_clause(*runner_, session_);
}

QString StatusLine::quiet_clause(Clock::time_point now) const {
    if (!notice_.isEmpty() && now < notice_until_) return notice_;
    // From here the first case that fits is told: connected, link lost, attempt failed, no port
    // chosen, port chosen. A lost link therefore goes before the reason of a failed attempt.
    if (session_.connect_flag() == 1) {
        return QString("Connected to %1; %2")
            .arg(QString::fromStdString(session_.port()), speed_text(session_.speed()));
    }
    if (session_.link_state() == LinkState::Lost) return "Not connected: the connection was lost (see the log)";
    if (!connect_failure_.isEmpty()) return "Not connected: " + connect_failure_;
    if (session_.port().empty()) return "Not connected: choose the serial port";
    return QString("Not connected; %1 chosen").arg(QString::fromStdString(session_.port()));
}

void StatusLine::show_progress(const MoveProgress* progress, Clock::time_point now) {
    if (progress == nullptr) {
        bar_->hide();
        return;
    }
    const std::optional<double> done = progress->fraction_done(now);
    // Once the estimate has run out the fraction says nothing more, so an overdue move gets the
    // busy bar, like one without an estimate.
    const bool overdue = progress->seconds_left(now).value_or(0.0) <= 0.0;
    if (!done || overdue) {
        // Equal ends are Qt's sign for a busy bar and what SweepBar tests for, so the range must
        // be set before sweep() for the repaint to be asked for.
        bar_->setRange(0, 0);  // a busy indicator: how far it has come is not known
        bar_->sweep();
    } else {
        // The range is set back before the value, as the bar may have been busy until now. A
        // fraction of 0.25 gives 250 of 1000.
        bar_->setRange(0, kBarSteps);
        bar_->setValue(static_cast<int>(std::lround(*done * kBarSteps)));
    }
    bar_->show();
}

void StatusLine::take_settings_problem(Clock::time_point now) {
    const QString problem = session_.settings().problem();
    if (problem.isEmpty() || problem == seen_problem_) return;
    seen_problem_ = problem;
    notice_ = capitalised(problem);
    notice_until_ = now + kNoticeTime;
    QTimer::singleShot(kNoticeTime, this, [this] { refresh(); });
}

}  // namespace kvtrn5
