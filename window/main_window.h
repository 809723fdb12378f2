#pragma once
// The control window: its widgets, the message log, and the handlers behind
// every button. Handlers check what they can at click time on the event
// thread; every exchange with the controller runs on the link thread, and
// what it shows comes back to the event thread as queued updates.
#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link_thread.h"
#include "motor_lib.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QPushButton;

namespace kvtrn5 {

using MotorFactory =
    std::function<std::unique_ptr<Motor>(const std::string& port, const std::vector<std::string>& types)>;

struct WindowOptions {
    // The ports offered at start; by default the USB ports of this machine.
    std::function<std::vector<std::string>()> port_source;
    // Opens the connection; by default a Motor on the named port with 3 channels.
    MotorFactory make_motor;
    // Ends the program at once when the operator closes the window a second
    // time while the controller keeps the link busy.
    std::function<void()> hard_exit;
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
    void log_str(const QString& info = {});
    void clear_log();

    int connect_flag() const { return connect_flag_; }
    // Operations clicked whose exchanges and updates have not all come through yet.
    int pending_operations() const { return pending_operations_; }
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
    using MotorSteps = std::function<void(Motor& motor)>;

    void build_window();
    void build_connect_frame();
    MotorFrame build_motor_frame(int k);
    void build_speed_frame();
    void build_save_clear_frame();
    void wire_buttons();
    QComboBox* centred_drop_down(QWidget* parent, const QStringList& items);
    void set_types_selectable(bool selectable);

    // Link-thread side. `steps` runs with the open Motor; a missing connection
    // or a failed exchange is reported in the log; `then` runs on the event
    // thread afterwards, told whether the steps completed.
    void with_motor(MotorSteps steps, std::function<void(bool completed)> then = {});
    // with_motor for steps that change where `channels` stand: when they
    // fail, those positions are read again where the line allows.
    void with_channels(std::vector<int> channels, MotorSteps steps, std::function<void(bool completed)> then = {});
    void reread_positions(Motor& motor, const std::vector<int>& channels) noexcept;
    void post_to_link(LinkThread::Job job);
    void on_gui(std::function<void()> update);
    void log_later(const QString& info);
    // The relative move a typed angle asks for, worked out on the link thread.
    using RelativeAngle = std::function<double(const Motor& motor, double typed)>;
    void positioning_move(int motor_num, const QString& value, RelativeAngle relative);
    void check_run(Motor& motor, int motor_num, double angle);
    // "Running......", the move, the channel's new angle, "Finished!".
    void report_move(Motor& motor, int motor_num, const std::function<void()>& move);
    void show_angle_later(const Motor& motor, int motor_num);
    void connect_on_link(std::unique_ptr<Motor>& motor, const std::string& port,
                         const std::vector<std::string>& types);
    void disconnect_on_link(std::unique_ptr<Motor>& motor);

    // Event-thread side.
    void connected(const std::array<double, 3>& angles, int speed);
    void disconnected();
    void get_motor_angle(int motor_num, double angle);
    bool close_requested();

    QMainWindow* root_;
    WindowOptions options_;
    QStringList guitype_{"TS-HLQ", "RBX-ONK"};
    int connect_flag_ = 0;
    int pending_operations_ = 0;
    std::array<MotorFrame, 3> frames_{};
    bool refreshing_log_ = false;  // log_str's event processing does not nest
    bool closing_ = false;
    bool close_done_ = false;
    LinkThread link_;  // last: stopped first, while the window still stands
};

}  // namespace kvtrn5
