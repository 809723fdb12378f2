#pragma once
// The control window: its widgets and the message log, a view of the
// session. Buttons make the session's requests with what the widgets show at
// the moment of the click; the session's messages go to the log and its state
// to the labels, drop-downs and buttons. The window knows the controller only
// through the session.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interlock_focus.h"
#include "question.h"
#include "session.h"

class QAction;
class QActionGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QMenu;
class QPushButton;

namespace kvtrn5 {

class GuideWindow;
class LimitsWindow;
class MotorKeys;
class PositionsWindow;
class SequenceWindow;
class ShortcutsWindow;
class StatusLine;
namespace sequence {
class SequenceRunner;
}

struct WindowOptions {
    // The session to show, shared with others (a remote server); by default
    // the window makes one of its own from port_source and make_motor.
    Session* session = nullptr;
    // The machine's ports to offer, scanned off the window's thread; by
    // default its USB ports.
    PortList::Scan port_source;
    // Opens the connection; by default a Motor on the named port with 3 channels.
    MotorFactory make_motor;
    // Ends the program at once, when the operator confirms closing without
    // storing the positions.
    std::function<void()> hard_exit;
    // Asks the operator; true for "yes". By default a message box.
    std::function<bool(const Question&)> ask;
    // Chosen at start and always offered in the port list, whether the
    // system lists it or not (a simulator's pseudo-terminal); empty: none.
    std::string port;
    // The channels' types chosen at start; none: the first type on each.
    std::optional<MotorTypes> types;
    // Every line that reaches the log, as it is appended (the journal).
    std::function<void(const QString& line)> log_copy;
    // Every exchange of the window's own session, on the link thread.
    std::function<void(const ExchangeRecord&)> trace;
    // Limits, named positions, learned speeds and the step size; by default
    // kept in memory only.
    std::shared_ptr<Settings> settings;
    // Where the sequences' point logs go; empty: the user's state folder.
    std::filesystem::path sequence_log_folder;
};

// The widgets of one motor frame; their object names carry the frame number
// ("Position2_run", "Stop3", ...).
struct MotorFrame {
    QGroupBox* frame = nullptr;
    QLabel* Type = nullptr;
    QComboBox* Type_value = nullptr;
    QLabel* Position = nullptr;
    QLineEdit* Position_value = nullptr;
    QPushButton* Position_run = nullptr;
    QLabel* Move = nullptr;
    QLineEdit* Move_value = nullptr;
    QPushButton* Move_run = nullptr;
    QLabel* Angle = nullptr;
    QLabel* Angle_value = nullptr;
    QPushButton* Reset = nullptr;
    QPushButton* Forward = nullptr;
    QPushButton* Backward = nullptr;
    QPushButton* Stop = nullptr;
};

class MyGUI : public QObject {
    Q_OBJECT

public:
    explicit MyGUI(QMainWindow* root, WindowOptions options = {});
    ~MyGUI() override;

    void serial_connect();
    void serial_disconnect();
    void pos_run(int motor_num, const QString& value);
    void move_run(int motor_num, const QString& value);
    void reset(int motor_num);
    void run_continue(int motor_num, int state);
    void set_speed();
    void save_all();
    void clear_all();

    // value 0 disables the motion and Stop buttons of the three frames, any
    // other value enables them; Stop of frame `value2` (1..3) is left alone.
    void button_state(int value, int value2);
    // Shows the session's arrangement of the motor frames' buttons.
    void show_buttons(const ButtonArrangement& buttons);
    void log_str(const QString& info = {});
    void clear_log();

    int connect_flag() const { return session_.connect_flag(); }
    // Operations clicked whose exchanges and updates have not all come through yet.
    int pending_operations() const { return session_.pending_operations(); }
    Session& session() const { return session_; }
    // The program's one runner of sequences: the editor's, and the remote
    // control's when the program serves one.
    sequence::SequenceRunner& sequence_runner() const { return *sequence_runner_; }
    // The sequence editor, once opened (Sequence > Edit...).
    SequenceWindow* sequence_window() const;
    void open_sequence_editor();
    // Closes as the close button does, without asking about a run under way
    // (a logout, a service stop): the run stops after its move.
    void close_without_asking();
    QMainWindow* root() const { return root_; }
    const QStringList& guitype() const { return guitype_; }
    const MotorFrame& motor_frame(int motor_num) const { return frames_.at(motor_num); }

    QGroupBox* frame = nullptr;
    QLabel* Serial = nullptr;
    QComboBox* Serial_Choose = nullptr;
    QPushButton* Connect = nullptr;
    QPushButton* Disconnect = nullptr;
    QGroupBox* frame4 = nullptr;
    QLabel* SpeedLabel = nullptr;
    QLabel* SpeedValue = nullptr;
    QComboBox* SpeedLevel = nullptr;
    QPushButton* SpeedSet = nullptr;
    QGroupBox* frame5 = nullptr;
    QPushButton* Clear = nullptr;
    QPushButton* Save = nullptr;
    QPlainTextEdit* log = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_window();
    void build_connect_frame();
    MotorFrame build_motor_frame(int k);
    void build_speed_frame();
    void build_save_clear_frame();
    void wire_buttons();
    void follow_session();
    void choose_at_start();
    // The ports the port list offers: the one chosen at start, the source's,
    // and the open connection's.
    QStringList offered_ports() const;
    // The hints of the ports on offer (the adapter, its serial number), and
    // of the chosen one on the box itself.
    void show_port_hints();
    void set_types_selectable(bool selectable);
    MotorTypes chosen_types() const;

    // The menu bar and the windows it opens (window_menus.cpp).
    void build_menus();
    void fill_positions_menu();
    void enable_positions();
    void ask_position_name();
    void save_position_as(const QString& typed);
    void set_step_size(double degrees);
    void show_step_size();
    void ask_step_size();
    void open_limits();
    void open_user_guide();
    // Where the editor keeps the last sequence: beside the settings file;
    // empty when the settings are kept in memory only.
    std::filesystem::path last_sequence_file() const;

    // A run cut short on the controller just connected: asks whether to go
    // on, once the session's requests have ended.
    void offer_unfinished_run();
    bool ask_about_run_on_close();

    // Keys and hints (window_keyboard.cpp).
    void wire_keyboard();
    void press_on_enter(QLineEdit* entry, QPushButton* button);
    void stop_running_channel();
    void add_tooltips();

    bool close_requested();
    bool ask(const Question& question) const;

    QMainWindow* root_;
    WindowOptions options_;
    std::unique_ptr<Session> own_session_;  // when no session was given
    Session& session_;
    // Ends before the session, after the windows and the status bar that show it.
    std::unique_ptr<sequence::SequenceRunner> sequence_runner_;
    QStringList guitype_;  // the type names offered for each channel, in the window's order
    std::array<MotorFrame, 3> frames_{};
    bool refreshing_log_ = false;  // log_str's event processing does not nest
    InterlockFocus interlock_focus_;
    bool close_done_ = false;
    bool close_confirmed_ = false;  // a run under way stops without asking
    bool stopping_run_ = false;     // the run stops after its move, then the window closes
    QTimer unfinished_offer_;       // the offer to go on with a run cut short, until the line is free
    ButtonArrangement shown_buttons_;

    // Outside the grid: the menu bar, the status bar, the motor frames' keys
    // and the small windows. They end before the session they follow.
    QMenu* positions_menu_ = nullptr;
    std::vector<QPointer<QAction>> go_to_actions_;  // the Positions menu's, in order
    QAction* save_position_ = nullptr;
    QActionGroup* step_sizes_ = nullptr;
    QAction* step_other_ = nullptr;  // a step size typed in
    QPointer<LimitsWindow> limits_window_;
    QPointer<PositionsWindow> positions_window_;
    QPointer<ShortcutsWindow> shortcuts_window_;
    QPointer<GuideWindow> guide_window_;
    QPointer<SequenceWindow> sequence_window_;
    std::unique_ptr<StatusLine> status_line_;
    std::unique_ptr<MotorKeys> motor_keys_;
};

}  // namespace kvtrn5
