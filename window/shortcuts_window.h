#pragma once
// Every key of the window, as Help > Keyboard shortcuts lists them.
#include <QDialog>
#include <QString>
#include <vector>

namespace kvtrn5 {

struct WindowKey {
    QString keys;  // "Alt+Right", "Ctrl+1 ... Ctrl+9"
    QString what;
};

// The keys, in the order an operator meets them.
std::vector<WindowKey> window_keys();

class ShortcutsWindow : public QDialog {
public:
    explicit ShortcutsWindow(QWidget* parent);
};

}  // namespace kvtrn5
