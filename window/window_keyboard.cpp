// The window without a mouse: Enter in an entry runs its button, Escape stops
// the channel that runs continuously, Tab reaches every button; and a hint on
// every control saying what it does and in which unit.
#include <QComboBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QShortcut>

#include "main_window.h"

namespace kvtrn5 {

void MyGUI::wire_keyboard() {
    for (const MotorFrame& f : frames_) {
        press_on_enter(f.Position_value, f.Position_run);
        press_on_enter(f.Move_value, f.Move_run);
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), root_);
    QObject::connect(escape, &QShortcut::activated, this, [this] { stop_running_channel(); });
    // A click leaves the keyboard focus where it was, in the entry typed
    // into; Tab still reaches every button and Space presses it.
    for (QPushButton* button : root_->findChildren<QPushButton*>()) button->setFocusPolicy(Qt::TabFocus);
}

void MyGUI::press_on_enter(QLineEdit* entry, QPushButton* button) {
    QObject::connect(entry, &QLineEdit::returnPressed, this, [entry, button] {
        if (!button->isEnabled()) return;
        button->click();
        // The next target typed replaces this one.
        entry->selectAll();
    });
}

void MyGUI::stop_running_channel() {
    const int frame = session_.running_frame();
    if (frame == 0) return;
    QPushButton* stop = frames_[frame - 1].Stop;
    if (stop->isEnabled()) stop->click();
}

void MyGUI::add_tooltips() {
    show_port_hints();
    Connect->setToolTip("Open the chosen port and read the positions and the pulse duration (about 3 s)");
    Disconnect->setToolTip("Store the positions in the controller's EEPROM and free the port");
    for (int k = 1; k <= 3; ++k) {
        const MotorFrame& f = frames_[k - 1];
        const QString motor = QString("Motor %1").arg(k);
        f.Type_value->setToolTip("The unit on " + motor + ": TS-HLQ or RBX-ONK; locked while connected");
        f.Position_value->setToolTip("Target angle of " + motor + " in degrees, from its zero; Enter runs Pos_run");
        f.Position_run->setToolTip("Move " + motor +
                                   " to the angle typed beside it, in degrees; at most 720 degrees from where it "
                                   "stands");
        f.Move_value->setToolTip("Angle to move " + motor + " by, in degrees (-720 to 720); Enter runs Move_run");
        f.Move_run->setToolTip("Move " + motor + " by the angle typed beside it, in degrees (-720 to 720)");
        f.Angle_value->setToolTip("Angle of " + motor + " in degrees, as the controller last reported it");
        f.Reset->setToolTip("Move " + motor + " back to 0 degrees");
        f.Forward->setToolTip("Run " + motor + " forward until its Stop (or Escape)");
        f.Backward->setToolTip("Run " + motor + " backward until its Stop (or Escape)");
        f.Stop->setToolTip("Stop " + motor + "; Escape stops the motor that runs continuously");
    }
    SpeedValue->setToolTip("The controller's pulse duration, in controller units (larger is slower)");
    SpeedLevel->setToolTip("Pulse duration Fast 80, Median 100, Slow 150, in controller units (larger is slower)");
    SpeedSet->setToolTip("Set the chosen speed level; PulseDur shows what the controller then reports");
    Clear->setToolTip("Make the current positions of the three motors zero");
    Save->setToolTip("Store the positions of the three motors in the controller's EEPROM");
}

}  // namespace kvtrn5
