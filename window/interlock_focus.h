#pragma once
// Where the keyboard focus was when the motion buttons were disabled, so that
// it goes back there when they come back: the operator who pressed Space on
// Pos_run goes on from Pos_run, although the disabled button lost the focus
// to its neighbour meanwhile. Focus the operator moved elsewhere meanwhile
// stays where the operator put it.
#include <QPointer>
#include <QWidget>

namespace kvtrn5 {

class InterlockFocus {
public:
    explicit InterlockFocus(QWidget* window) : window_(window) {}

    void before_disabling();
    void after_disabling();
    void after_enabling();

private:
    QWidget* window_;
    QPointer<QWidget> before_;    // focused before the buttons went
    QPointer<QWidget> moved_to_;  // where the focus went with them
    bool held_ = false;           // disabled and not yet enabled again
};

}  // namespace kvtrn5
