#include "motor_keys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLocale>
#include <QWidget>

#include "session.h"
#include "x11_key_repeat.h"

namespace kvtrn5 {
namespace {

// Arrow keys on the keypad carry the keypad modifier as well.
Qt::KeyboardModifiers held_modifiers(const QKeyEvent& event) { return event.modifiers() & ~Qt::KeypadModifier; }

bool is_modifier_of(int key, int modifiers) {
    return (key == Qt::Key_Alt && (modifiers & Qt::AltModifier)) ||
           (key == Qt::Key_Shift && (modifiers & Qt::ShiftModifier));
}

// The step as the move entry would take it: the shortest text that reads back
// as the same number.
QString step_text(double degrees) { return QString::number(degrees, 'g', QLocale::FloatingPointShortest); }

}  // namespace

QString motor_key_text(const MotorKey& key) {
    return QKeySequence(QKeyCombination(Qt::KeyboardModifiers(key.modifiers), Qt::Key(key.key)))
        .toString(QKeySequence::PortableText);
}

MotorKeys::MotorKeys(QWidget* window, std::array<QWidget*, 3> frames, Session& session)
    : window_(window), session_(session) {
    for (int i = 0; i < 3; ++i) frames_[i] = frames[i];
    // Key events go to whichever control has the focus, and a release may
    // reach one outside the frame; the application sees them all first.
    qApp->installEventFilter(this);
    repeat_keys_as_presses_only();
    QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focus_moved(now); });
}

MotorKeys::~MotorKeys() { qApp->removeEventFilter(this); }

std::optional<int> MotorKeys::held_channel() const {
    if (!held_) return std::nullopt;
    return held_->motor_num;
}

std::optional<int> MotorKeys::channel_with_focus() const {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || window_.isNull() || focus->window() != window_) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (frames_[i] && (focus == frames_[i] || frames_[i]->isAncestorOf(focus))) return i;
    }
    return std::nullopt;
}

const MotorKey* MotorKeys::key_of(const QKeyEvent& event) const {
    for (const MotorKey& key : kMotorKeys) {
        if (event.key() == key.key && held_modifiers(event) == Qt::KeyboardModifiers(key.modifiers)) return &key;
    }
    return nullptr;
}

bool MotorKeys::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: return pressed(static_cast<const QKeyEvent&>(*event));
        case QEvent::KeyRelease: return released(static_cast<const QKeyEvent&>(*event));
        default: return QObject::eventFilter(watched, event);
    }
}

bool MotorKeys::is_repeat(const QKeyEvent& event) const {
    if (event.isAutoRepeat() || step_down_ == event.key() || (held_ && held_->key == event.key())) return true;
    return last_release_ && last_release_->key == event.key() && event.timestamp() != 0 &&
           event.timestamp() == last_release_->timestamp;
}

bool MotorKeys::pressed(const QKeyEvent& event) {
    const MotorKey* key = key_of(event);
    if (key == nullptr) return false;
    const std::optional<int> channel = channel_with_focus();
    if (!channel) return false;
    // Auto-repeat and a second jog key while one is held send nothing.
    if (is_repeat(event) || held_) return true;
    if (key->jog) {
        start_jog(*channel, *key);
    } else {
        step(*channel, key->direction);
        step_down_ = key->key;
    }
    return true;
}

bool MotorKeys::released(const QKeyEvent& event) {
    if (event.isAutoRepeat()) return false;
    if (event.key() == Qt::Key_Left || event.key() == Qt::Key_Right) {
        last_release_ = Release{event.key(), event.timestamp()};
        if (step_down_ == event.key()) step_down_.reset();
    }
    if (!held_) return false;
    // Whichever part of the chord goes first ends the jog.
    const MotorKey* held_key = nullptr;
    for (const MotorKey& key : kMotorKeys) {
        if (key.jog && key.key == held_->key) held_key = &key;
    }
    if (event.key() != held_->key && !(held_key && is_modifier_of(event.key(), held_key->modifiers))) return false;
    let_go();
    return event.key() == Qt::Key_Left || event.key() == Qt::Key_Right;
}

void MotorKeys::step(int motor_num, int direction) {
    session_.move_run(motor_num, step_text(direction * session_.settings().step_size()));
}

void MotorKeys::start_jog(int motor_num, const MotorKey& key) {
    session_.run_continue(motor_num, key.direction);
    // Refused (not connected, a move under way, limits set): nothing to stop later.
    if (session_.running_frame() == motor_num + 1) held_ = Held{motor_num, key.key};
}

void MotorKeys::let_go() {
    step_down_.reset();
    if (!held_) return;
    const int motor_num = held_->motor_num;
    held_.reset();
    // Stopped meanwhile (Escape, its Stop button, a remote client): nothing to send.
    if (session_.running_frame() != motor_num + 1) return;
    session_.run_continue(motor_num, 0);
}

void MotorKeys::focus_moved(QWidget* now) {
    if (!held_) return;
    const QPointer<QWidget>& frame = frames_[held_->motor_num];
    if (now != nullptr && frame && (now == frame || frame->isAncestorOf(now))) return;
    let_go();
}

}  // namespace kvtrn5
