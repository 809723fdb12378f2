// What the window's buttons ask of the session, and how the window follows
// what the session reports.
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <iostream>

#include "main_window.h"
#include "motor_keys.h"
#include "sequence_runner.h"

namespace kvtrn5 {

// The channel lambdas keep the index by value and read the entry at the click, so the angle sent
// is the text standing there then, not the one at wiring time.
void MyGUI::wire_buttons() {
    QObject::connect(Connect, &QPushButton::clicked, this, [this] { serial_connect(); });
    QObject::connect(Disconnect, &QPushButton::clicked, this, [this] { serial_disconnect(); });
    for (int i = 0; i < 3; ++i) {
        const MotorFrame& f = frames_[i];
        QObject::connect(f.Position_run, &QPushButton::clicked, this,
                         [this, i] { pos_run(i, frames_[i].Position_value->text()); });
        QObject::connect(f.Move_run, &QPushButton::clicked, this,
                         [this, i] { move_run(i, frames_[i].Move_value->text()); });
        QObject::connect(f.Reset, &QPushButton::clicked, this, [this, i] { reset(i); });
        // The second argument is the direction: 1 forward, -1 backward, 0 stop.
        QObject::connect(f.Forward, &QPushButton::clicked, this, [this, i] { run_continue(i, 1); });
        QObject::connect(f.Backward, &QPushButton::clicked, this, [this, i] { run_continue(i, -1); });
        QObject::connect(f.Stop, &QPushButton::clicked, this, [this, i] { run_continue(i, 0); });
    }
    QObject::connect(SpeedSet, &QPushButton::clicked, this, [this] { set_speed(); });
    QObject::connect(Clear, &QPushButton::clicked, this, [this] { clear_all(); });
    QObject::connect(Save, &QPushButton::clicked, this, [this] { save_all(); });
}

// Works both ways: the session's signals set the widgets, and the choosers' changes go to the
// session. Setting a chooser from a signal fires its currentTextChanged when the text changes, so
// the value also comes back through the connections at the end.
void MyGUI::follow_session() {
    QObject::connect(&session_, &Session::message, this, [this](const QString& line) { log_str(line); });
    QObject::connect(&session_, &Session::log_cleared, this, [this] { clear_log(); });
    QObject::connect(&session_, &Session::buttons_changed, this, &MyGUI::show_buttons);
    QObject::connect(&session_, &Session::angle_shown, this, [this](int motor_num, const QString& text) {
        // Counted from 0 here, while running_frame() counts from 1. A number outside the three
        // frames is dropped before it can index the array.
        if (motor_num >= 0 && motor_num < 3) frames_[motor_num].Angle_value->setText(text);
    });
    QObject::connect(&session_, &Session::speed_shown, this,
                     [this](int speed) { SpeedValue->setText(QString::number(speed)); });
    QObject::connect(&session_, &Session::speed_level_changed, this, [this](kvtrn5::SpeedLevel level) {
        // findText gives -1 for a label that is not in the list, and index -1 leaves the chooser
        // with nothing selected.
        SpeedLevel->setCurrentIndex(SpeedLevel->findText(QString::fromUtf8(speed_level_label(level))));
    });
    QObject::connect(&session_, &Session::connection_changed, this,
                     [this](bool connected) { set_types_selectable(!connected); });
    QObject::connect(&session_, &Session::port_changed, this, [this](const QString& port) {
        if (port.isEmpty()) {
            Serial_Choose->setCurrentIndex(-1);
        } else if (Serial_Choose->currentText() != port) {
            // A port the list does not have is added first; otherwise findText would give -1 and
            // the chooser would go blank.
            if (Serial_Choose->findText(port) < 0) Serial_Choose->addItem(port);
            Serial_Choose->setCurrentIndex(Serial_Choose->findText(port));
        }
    });
    QObject::connect(&session_, &Session::types_changed, this, [this](const MotorTypes& types) {
        for (int i = 0; i < 3; ++i) {
            const QString name = QString::fromUtf8(motor_type_name(types[i]));
            frames_[i].Type_value->setCurrentIndex(frames_[i].Type_value->findText(name));
        }
    });
    // What the operator chooses is what a remote Connect or SetSpeed uses.
    QObject::connect(Serial_Choose, &QComboBox::currentTextChanged, this, [this](const QString& port) {
        // Passed on only while connect_flag() is 0; a change at another time stays in the chooser.
        if (session_.connect_flag() == 0) session_.choose_port(port.toStdString());
    });
    for (const MotorFrame& f : frames_) {
        QObject::connect(f.Type_value, &QComboBox::currentTextChanged, this,
                         [this] { session_.choose_types(chosen_types()); });
    }
    QObject::connect(SpeedLevel, &QComboBox::currentTextChanged, this, [this](const QString& label) {
        if (const auto level = speed_level_labelled(label.toStdString())) session_.choose_speed_level(*level);
    });
}

MotorTypes MyGUI::chosen_types() const {
    // Starts from the session's own types, so a channel whose box names no known type keeps the
    // one the session has.
    MotorTypes types = session_.types();
    for (int i = 0; i < 3; ++i) {
        const auto type = motor_type_named(frames_[i].Type_value->currentText().toStdString());
        if (type) types[i] = *type;
    }
    return types;
}

void MyGUI::serial_connect() { session_.serial_connect(Serial_Choose->currentText().toStdString(), chosen_types()); }

void MyGUI::serial_disconnect() {
    if (session_.connect_flag() == 1 && session_.move_under_way()) {
        // The move the question is about: it may end while the question is open.
        const std::uint64_t waiting = session_.waiting_request();
        const Question question{"Abandon the wait?",
                                session_.queued().front() +
                                    " is still waiting for the controller to report the move done.\n\n"
                                    "Abandon: stop waiting now and close the port. The controller is not told to stop, "
                                    "and the positions are not stored in EEPROM.\n"
                                    "Wait: disconnect once the move is done.",
                                "Abandon", "Wait"};
        if (ask(question)) {
            // The id read before the question goes along, not the one current at the answer, since
            // another move may be waiting by then.
            session_.abandon_wait(waiting);
            return;
        }
    }
    // Choosing Wait ends up here too: it is the same request as a disconnect with no move under
    // way.
    session_.serial_disconnect();
}

void MyGUI::pos_run(int motor_num, const QString& value) { session_.pos_run(motor_num, value); }
void MyGUI::move_run(int motor_num, const QString& value) { session_.move_run(motor_num, value); }
void MyGUI::reset(int motor_num) { session_.reset(motor_num); }
void MyGUI::run_continue(int motor_num, int state) { session_.run_continue(motor_num, state); }
void MyGUI::set_speed() { session_.set_speed(speed_level_labelled(SpeedLevel->currentText().toStdString())); }
void MyGUI::save_all() { session_.save_all(); }
void MyGUI::clear_all() { session_.clear_all(); }

// The change is applied to the arrangement last shown, which show_buttons() then replaces, so
// successive calls build on one another.
void MyGUI::button_state(int value, int value2) { show_buttons(shown_buttons_.changed(value, value2)); }

void MyGUI::show_buttons(const ButtonArrangement& buttons) {
    // Qt takes the keyboard focus away from a button that is disabled, so this call has to come
    // before the loop and its counterparts after it.
    if (!buttons.motion) interlock_focus_.before_disabling();
    for (int k = 1; k <= 3; ++k) {
        const MotorFrame& f = frames_[k - 1];
        for (QPushButton* button : {f.Position_run, f.Move_run, f.Reset, f.Forward, f.Backward}) {
            button->setEnabled(buttons.motion);
        }
        // Stop has its own flag per channel, apart from the motion buttons, so it can be enabled
        // while they are grey. k counts motors from 1, the arrays from 0.
        f.Stop->setEnabled(buttons.stop[k - 1]);
    }
    shown_buttons_ = buttons;
    if (buttons.motion) {
        interlock_focus_.after_enabling();
    } else {
        interlock_focus_.after_disabling();
    }
}

void MyGUI::set_types_selectable(bool selectable) {
    for (const MotorFrame& f : frames_) f.Type_value->setEnabled(selectable);
}

bool MyGUI::ask(const Question& question) const {
    // A function given in the options answers in place of the message box.
    return options_.ask ? options_.ask(question) : ask_in_message_box(root_, question);
}

bool MyGUI::eventFilter(QObject* watched, QEvent* event) {
    // The ports are scanned only once the window paints. The zero timer runs refresh() back in the
    // event loop, so the scan does not hold up this paint.
    if (watched == root_ && event->type() == QEvent::Paint && !session_.ports().scanned()) {
        QTimer::singleShot(0, this, [this] { session_.ports().refresh(); });
    }
    // Another window took the keyboard: a jog held with a key stops.
    if (watched == root_ && event->type() == QEvent::WindowDeactivate) motor_keys_->let_go();
    if (watched == root_ && event->type() == QEvent::Close) {
        // False lets the close event reach the window. Otherwise the event is ignored and the
        // window stays open until a later root_->close() finds close_done_ set.
        if (close_requested()) return false;
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// The window closes once the operations already clicked have run and the
// connection has stored the positions and closed its port. Closing again
// while that waits asks whether to end at once without storing them.
bool MyGUI::close_requested() {
    // With a run active, closing takes three passes: the first stops the run, the second starts
    // session_.close(), the third finds close_done_ set and lets the window go. Each callback
    // starts the next pass with root_->close(), which comes back here through eventFilter().
    if (close_done_) return true;
    if (!session_.closing() && !stopping_run_ && sequence_runner_->active()) {
        // Declining leaves the run and the window as they were. With close_confirmed_ set the
        // question is skipped.
        if (!close_confirmed_ && !ask_about_run_on_close()) return false;
        // The run ends after its move, its log closed; then the positions are stored as always.
        stopping_run_ = true;
        sequence_runner_->stop_for_closing([this] {
            // The zero timer lets the runner's call return before the window is closed again.
            // Until then stopping_run_ stays true, so a further close leads to the question below
            // and not to a second stop.
            QTimer::singleShot(0, this, [this] {
                stopping_run_ = false;
                root_->close();
            });
        });
        return false;
    }
    if (!session_.closing() && !stopping_run_) {
        session_.close([this] {
            // Set before close(), which sends its event at once and so reads the flag within the
            // call.
            close_done_ = true;
            root_->close();
        });
        return false;
    }
    QString text = "The window is waiting for " +
                   (session_.queued().isEmpty() ? QString("the positions to be stored")
                                                : session_.queued().join(", ")) +
                   " before it closes.\n\nEnd now: the positions are not stored in EEPROM.";
    if (session_.running_frame() != 0 && session_.connect_flag() == 1) {
        text += QString("\nMotor %1 runs continuously and keeps running after the window closes.")
                    .arg(session_.running_frame());
    }
    if (ask(Question{"End without storing?", text, "End now", "Wait"})) {
        std::cerr << "kvtrn5: ended without storing the positions in EEPROM" << std::endl;
        // Should this function return, the window stays open, as the code goes on to the false
        // below.
        options_.hard_exit();
    }
    return false;
}

}  // namespace kvtrn5
