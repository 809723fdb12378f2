#pragma once
// The motor frames' own keys. With the keyboard focus anywhere in a motor
// frame, one pair of keys steps that frame's channel by the step size, and
// another pair jogs it for as long as it is held.
//
// The entries already use the arrow keys with Ctrl (word by word) and Shift
// (selecting), and a drop-down opens with Alt+Down; Alt with Left or Right
// means nothing to any control in the frames, so the keys are those: Right
// is forward (the angle grows), Left backward, Shift adds "keep going".
//
// A held jog stops when its key (or Alt or Shift) is released, when the
// focus leaves the frame, and when the window stops being the active one:
// a stuck key or a lost focus never leaves a channel running. The keyboard's
// auto-repeat sends nothing: one press, one command.
//
// What counts as a repeat: a press Qt marks as one; a press of a key that is
// still down (on X11 the server is asked to repeat held keys as presses
// alone, x11_key_repeat.h, so that every release is a real one); and a press
// stamped with the very time of the same key's last release, which is how
// X11 repeats a key where it cannot be asked otherwise.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtGlobal>
#include <array>
#include <optional>

class QKeyEvent;
class QWidget;

namespace kvtrn5 {

class Session;

struct MotorKey {
    int key;        // Qt::Key
    int modifiers;  // Qt::KeyboardModifiers, exactly these held
    bool jog;       // held: jog; pressed: one step
    int direction;  // 1 forward, -1 backward
    const char* what;
};

// One row per key, for the keys themselves and for every list of them.
inline constexpr std::array<MotorKey, 4> kMotorKeys{{
    {Qt::Key_Right, Qt::AltModifier, false, 1, "Step the motor of the focused frame forward by the step size"},
    {Qt::Key_Left, Qt::AltModifier, false, -1, "Step the motor of the focused frame backward by the step size"},
    {Qt::Key_Right, Qt::AltModifier | Qt::ShiftModifier, true, 1,
     "Jog the motor of the focused frame forward while held"},
    {Qt::Key_Left, Qt::AltModifier | Qt::ShiftModifier, true, -1,
     "Jog the motor of the focused frame backward while held"},
}};

// How a key of the table is written ("Alt+Shift+Right").
QString motor_key_text(const MotorKey& key);

class MotorKeys : public QObject {
public:
    // `frames` are the three motor frames of `window`, in channel order.
    MotorKeys(QWidget* window, std::array<QWidget*, 3> frames, Session& session);
    ~MotorKeys() override;
    MotorKeys(const MotorKeys&) = delete;
    MotorKeys& operator=(const MotorKeys&) = delete;

    // Stops a jog held with the keyboard, if there is one, and forgets the
    // keys held down: another window takes the keyboard, and their releases
    // go there.
    void let_go();
    // The channel jogged by a held key, if any.
    std::optional<int> held_channel() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The channel whose frame holds the focus, if the focus is in one.
    std::optional<int> channel_with_focus() const;
    const MotorKey* key_of(const QKeyEvent& event) const;
    bool pressed(const QKeyEvent& event);
    bool released(const QKeyEvent& event);
    bool is_repeat(const QKeyEvent& event) const;
    void step(int motor_num, int direction);
    void start_jog(int motor_num, const MotorKey& key);
    void focus_moved(QWidget* now);

    struct Held {
        int motor_num;
        int key;  // Qt::Key
    };
    struct Release {
        int key;            // Qt::Key
        quint64 timestamp;  // the window system's, ms; 0 when it gives none
    };

    QPointer<QWidget> window_;
    std::array<QPointer<QWidget>, 3> frames_;
    Session& session_;
    std::optional<Held> held_;
    std::optional<int> step_down_;         // the step key pressed and not yet released (Qt::Key)
    std::optional<Release> last_release_;  // of the motor keys' arrows
};

}  // namespace kvtrn5
