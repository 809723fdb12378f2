/*
 * Gathers the window's keys as rows of text and shows them in a read-only two-column dialog, whose
 * constructor copies the list into its table.
 */
#include "shortcuts_window.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include "motor_keys.h"

namespace kvtrn5 {

std::vector<WindowKey> window_keys() {
    std::vector<WindowKey> keys{
        {"Tab, Shift+Tab", "Go from control to control in reading order"},
        {"Space", "Press the focused button"},
        {"Up, Down", "Change a drop-down's choice; Alt+Down or F4 opens its list"},
        {"Enter", "In a Position or Move entry: run its Pos_run or Move_run"},
        {"Escape", "Stop the motor that runs continuously"},
    };
    // These rows come from kMotorKeys, so an entry added there appears here by itself. The rows
    // written out above and below must be changed by hand when a key changes. A jog key is marked
    // "(held)".
    for (const MotorKey& key : kMotorKeys) {
        keys.push_back({motor_key_text(key) + (key.jog ? " (held)" : ""), key.what});
    }
    keys.push_back({"Ctrl+1 ... Ctrl+9", "Go to the first nine positions of the Positions menu"});
    keys.push_back({"Alt+M, Alt+P, Alt+H", "Open the Motion, Positions or Help menu"});
    keys.push_back({"F1", "Open the user guide"});
    return keys;
}

ShortcutsWindow::ShortcutsWindow(QWidget* parent) : QDialog(parent) {
    setObjectName("shortcuts_window");
    setWindowTitle("Keyboard shortcuts");
    auto* layout = new QVBoxLayout(this);
    const std::vector<WindowKey> keys = window_keys();
    // The row count is taken from the list, so the loop below fills each row. The table owns the
    // items it is given.
    auto* table = new QTableWidget(static_cast<int>(keys.size()), 2, this);
    table->setObjectName("shortcuts_table");
    table->setHorizontalHeaderLabels({"Keys", "What they do"});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // The table takes no focus, which leaves the keyboard to the Close button.
    table->setFocusPolicy(Qt::NoFocus);
    for (int row = 0; row < table->rowCount(); ++row) {
        table->setItem(row, 0, new QTableWidgetItem(keys[static_cast<std::size_t>(row)].keys));
        table->setItem(row, 1, new QTableWidgetItem(keys[static_cast<std::size_t>(row)].what));
    }
    table->resizeColumnsToContents();
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role in Qt, so the button box emits rejected for it, not accepted.
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(640, 480);
}

}  // namespace kvtrn5
