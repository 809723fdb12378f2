#include "interlock_focus.h"

namespace kvtrn5 {

void InterlockFocus::before_disabling() {
    // Buttons disabled again while already disabled (a second request queued)
    // keep the first place.
    if (!held_) before_ = window_->focusWidget();
}

void InterlockFocus::after_disabling() {
    if (held_) return;
    moved_to_ = window_->focusWidget();
    held_ = true;
}

void InterlockFocus::after_enabling() {
    if (!held_) return;
    held_ = false;
    if (!before_ || before_ == moved_to_ || !before_->isEnabled()) return;
    if (window_->focusWidget() != moved_to_) return;
    before_->setFocus(Qt::OtherFocusReason);
}

}  // namespace kvtrn5
