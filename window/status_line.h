#pragma once
// The status bar below the grid. It says what the controller is doing: the
// move under way, where to and from where, with the time left as the
// estimate it is (the controller says nothing until a move ends); the
// channel that jogs and which way; what waits behind; and when all is quiet,
// the connection and the speed. A problem with the settings file shows there
// for a while, once. A sequence's run adds its own clause in front (point k
// of N, the time left), and its outcome for a while once it has ended.
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QString>
#include <QTimer>
#include <array>
#include <chrono>

class QMainWindow;

namespace kvtrn5 {

class Session;
struct MoveProgress;
namespace sequence {
class SequenceRunner;
}
enum class LinkState;

// A label that shows as much of its text as fits, eliding the middle, and
// the whole text as its hint; it never widens its window.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent);
    void set_full_text(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A progress bar whose busy indicator (range 0 to 0) is a block that sweeps
// one step each time it is told to, instead of the style's own animation
// at 30 frames a second: a busy bar through a long move costs next to nothing.
class SweepBar : public QProgressBar {
public:
    explicit SweepBar(QWidget* parent) : QProgressBar(parent) {}
    void sweep();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int phase_ = 0;  // sweeps so far
};

class StatusLine : public QObject {
public:
    // How long a problem with the settings file stays on the status bar.
    static constexpr std::chrono::seconds kNoticeTime{30};

    // `runner`, when given, must outlive this.
    StatusLine(QMainWindow* root, Session& session, const sequence::SequenceRunner* runner = nullptr);

    // Shows the session's state now; the session's signals call it, and the
    // window after a change of its own (the step size).
    void refresh();

private:
    using Clock = std::chrono::steady_clock;

    void follow_message(const QString& line);
    QString move_clause(const MoveProgress& progress, Clock::time_point now) const;
    QString jog_clause(int frame) const;
    QString settings_clause() const;
    QString quiet_clause(Clock::time_point now) const;
    QString sequence_clause_now(Clock::time_point now) const;
    void show_progress(const MoveProgress* progress, Clock::time_point now);
    void take_settings_problem(Clock::time_point now);
    void follow_link_state(LinkState state);

    Session& session_;
    const sequence::SequenceRunner* runner_;
    Clock::time_point run_ended_{};  // the last run's outcome shows for kNoticeTime from then
    ElidedLabel* text_ = nullptr;
    SweepBar* bar_ = nullptr;
    QLabel* step_ = nullptr;
    QTimer tick_;                         // while a move or a request is under way
    std::array<int, 3> jog_direction_{};  // as the log last said: 1 forward, -1 backward, 0 unknown
    LinkState link_state_;
    QString connect_failure_;  // why the last Connect failed, until the next one or another port
    QString seen_problem_;     // the settings' problem already shown
    QString notice_;
    Clock::time_point notice_until_{};
};

}  // namespace kvtrn5
