// The menu bar above the grid: Motion (limits, the step size), Positions
// (named positions), Sequence (the sequence editor), Help (the user guide, the keys, the version); and the
// small windows they open.
#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QInputDialog>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <algorithm>
#include <cmath>

#include "guide_window.h"
#include "limits_window.h"
#include "main_window.h"
#include "positions_window.h"
#include "shortcuts_window.h"
#include "status_line.h"

namespace kvtrn5 {
namespace {

// The step sizes on offer, degrees; any other can be typed.
constexpr double kStepSizes[] = {0.01, 0.1, 1.0, 10.0};
constexpr double kLargestStep = 720.0;   // degrees, one move's range
constexpr double kSmallestStep = 0.001;  // degrees, below one step of either unit
constexpr char16_t kDegree = u'\u00B0';

// The shortest form that reads back as the same number: 0.1 gives "0.1°" and 10.0 gives "10°".
// show_step_size() compares these texts, so the menu entries and the setting must both be written
// by this function.
QString degrees_text(double degrees) {
    return QString::number(degrees, 'g', QLocale::FloatingPointShortest) + QChar(kDegree);
}

// A message the operator reads and closes; the window goes on meanwhile.
void inform(QWidget* parent, const char* name, const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Close, parent);
    box->setObjectName(name);
    // open() returns at once and nothing here keeps the pointer, so the box frees itself when it
    // is closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// A QPointer turns null when its window is destroyed, so make() runs at the first use and again
// after that; a window that still exists is shown as it was left. raise() and activateWindow()
// bring forward one that is already open behind others.
template <typename Window, typename Make>
void show_tool(QPointer<Window>& window, Make make) {
    if (!window) window = make();
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

// The order counts: the step actions must exist before show_step_size() marks one of them, and
// positions_menu_ before fill_positions_menu() fills it.
void MyGUI::build_menus() {
    QMenuBar* bar = root_->menuBar();
    bar->setObjectName("menu_bar");

    QMenu* motion = bar->addMenu("&Motion");
    motion->setObjectName("motion_menu");
    QAction* limits = motion->addAction("&Limits...", this, [this] { open_limits(); });
    limits->setObjectName("limits_action");
    limits->setStatusTip("The lowest and highest angle each motor may be sent to");
    QMenu* steps = motion->addMenu("&Step size");
    steps->setObjectName("step_menu");
    // An action group is exclusive by default: checking one size unchecks the others, Other
    // included, so show_step_size() only has to check the right one.
    step_sizes_ = new QActionGroup(steps);
    for (double size : kStepSizes) {
        QAction* action = steps->addAction(degrees_text(size), this, [this, size] { set_step_size(size); });
        action->setObjectName(QString("step %1").arg(size));
        action->setCheckable(true);
        step_sizes_->addAction(action);
    }
    step_other_ = steps->addAction("&Other...", this, [this] { ask_step_size(); });
    step_other_->setObjectName("step other");
    step_other_->setCheckable(true);
    step_sizes_->addAction(step_other_);
    show_step_size();

    positions_menu_ = bar->addMenu("&Positions");
    positions_menu_->setObjectName("positions_menu");
    fill_positions_menu();
    // A change of the presets rebuilds the whole menu; the two signals below only change which
    // entries are enabled.
    QObject::connect(&session_, &Session::presets_changed, this, [this] { fill_positions_menu(); });
    QObject::connect(&session_, &Session::buttons_changed, this, [this] { enable_positions(); });
    QObject::connect(&session_, &Session::connection_changed, this, [this] { enable_positions(); });

    QMenu* sequences = bar->addMenu("S&equence");
    sequences->setObjectName("sequence_menu");
    QAction* edit = sequences->addAction("&Edit...", this, [this] { open_sequence_editor(); });
    edit->setObjectName("sequence_edit_action");
    edit->setStatusTip("Points run one after another, with the check, the estimate and the run's controls");

    QMenu* help = bar->addMenu("&Help");
    help->setObjectName("help_menu");
    QAction* guide = help->addAction("&User guide", this, [this] { open_user_guide(); });
    guide->setObjectName("user_guide_action");
    guide->setShortcut(QKeySequence(Qt::Key_F1));
    help->addAction("&Keyboard shortcuts", this,
                    [this] { show_tool(shortcuts_window_, [this] { return new ShortcutsWindow(root_); }); })
        ->setObjectName("shortcuts_action");
    help->addAction("&About KV-TRN5", this,
                    [this] {
                        inform(root_, "about_box", "About KV-TRN5",
                               QString("kvtrn5 %1\n\nThe control window of the KV-TRN5, a three-channel stepper-motor "
                                       "controller on a serial port.\n\nBuilt with Qt %2.")
                                   .arg(KVTRN5_VERSION, qVersion()));
                    })
        ->setObjectName("about_action");
    // The menu bar's own button for the menus that do not fit (hidden while all do).
    for (QAbstractButton* more : bar->findChildren<QAbstractButton*>()) {
        if (more->toolTip().isEmpty()) more->setToolTip("The menus that do not fit in the menu bar");
    }
}

void MyGUI::fill_positions_menu() {
    // Clearing deletes the menu's own actions, so the old pointers in go_to_actions_ turn null.
    // enable_positions(), called at the end, sweeps them out, and by then save_position_ points to
    // its new action.
    positions_menu_->clear();
    const std::vector<Preset>& presets = session_.presets();
    for (std::size_t n = 0; n < presets.size(); ++n) {
        // A copy for the lambda, which finds the preset by name and not by its place in the list.
        const QString name = presets[n].name;
        // Qt takes a single & in a menu text as the mark of the access key, so "A&B" is written
        // "A&&B" to show as typed. The lambda keeps the name unchanged.
        QString text = QString(name).replace('&', "&&");
        // Only the first nine get a digit: n = 0 gives "&1 name" and Ctrl+1, n = 8 gives "&9 name"
        // and Ctrl+9. From the tenth on an entry has the bare name and no shortcut.
        if (n < 9) text = QString("&%1 %2").arg(n + 1).arg(text);
        QAction* action = positions_menu_->addAction(text, this, [this, name] { session_.go_to_preset(name); });
        action->setObjectName(QString("go to position %1").arg(n + 1));
        if (n < 9) action->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key(Qt::Key_1 + n))));
        go_to_actions_.push_back(action);
    }
    if (presets.empty()) positions_menu_->addAction("No positions saved yet")->setEnabled(false);
    positions_menu_->addSeparator();
    save_position_ = positions_menu_->addAction("&Save current angles as...", this, [this] { ask_position_name(); });
    save_position_->setObjectName("save_position_action");
    positions_menu_
        ->addAction("&Edit positions...", this,
                    [this] {
                        show_tool(positions_window_, [this] {
                            return new PositionsWindow(root_, session_, [this](const QString& name) {
                                return ask(Question{"Delete the position?", "Delete the position \"" + name + "\"?",
                                                    "Delete", "Keep"});
                            });
                        });
                    })
        ->setObjectName("edit_positions_action");
    enable_positions();
}

void MyGUI::enable_positions() {
    // Cleared with the menu: only the actions still in it.
    go_to_actions_.erase(std::remove_if(go_to_actions_.begin(), go_to_actions_.end(),
                                        [](const QPointer<QAction>& action) { return action.isNull(); }),
                         go_to_actions_.end());
    // Greyed while a move runs, as the motion buttons are.
    for (const QPointer<QAction>& action : go_to_actions_) action->setEnabled(session_.motion_enabled());
    // Saving needs the connection alone, so it can stay enabled while a move greys the entries
    // above.
    save_position_->setEnabled(session_.connect_flag() == 1);
}

void MyGUI::ask_position_name() {
    // Read with an empty name, for the dialog's label alone. save_position_as() reads the angles
    // again once the name is confirmed, and those are the ones stored.
    const Preset here = session_.preset_here({});
    QStringList angles;
    for (int i = 0; i < 3; ++i) {
        // Three decimals for reading: 1.23456 on the first channel shows as "Motor 1 at 1.235°".
        // The stored angle does not come from this text.
        angles << QString("Motor %1 at %2").arg(i + 1).arg(QString::number(*here.targets[i], 'f', 3)) + QChar(kDegree);
    }
    auto* dialog = new QInputDialog(root_);
    dialog->setObjectName("position_name_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Save current angles");
    dialog->setLabelText("Name of the position (" + angles.join(", ") + "):");
    dialog->setInputMode(QInputDialog::TextInput);
    QObject::connect(dialog, &QInputDialog::textValueSelected, this,
                     [this](const QString& name) { save_position_as(name); });
    dialog->open();
}

void MyGUI::save_position_as(const QString& typed) {
    // Spaces around the name do not count, so " park " and "park" are the same position. A blank
    // name ends the matter without a message.
    const QString name = typed.trimmed();
    if (name.isEmpty()) return;
    const std::vector<Preset>& presets = session_.presets();
    // The comparison is exact, capitals included: "Park" does not ask about replacing "park".
    const bool taken = std::any_of(presets.begin(), presets.end(),
                                   [&](const Preset& preset) { return preset.name == name; });
    if (taken && !ask(Question{"Replace the position?",
                               "There is already a position named \"" + name +
                                   "\".\n\nReplace: it takes the current angles.\nKeep: it stays as it is.",
                               "Replace", "Keep"})) {
        return;
    }
    try {
        // New and replaced positions take the same call. A SettingsError is caught here and
        // logged, because an exception must not leave a slot and pass through Qt's event loop.
        session_.save_preset(session_.preset_here(name));
    } catch (const SettingsError& error) {
        log_str("Position \"" + name + "\" not saved: " + QString(error.what()));
    }
}

void MyGUI::set_step_size(double degrees) {
    // Stored first, since show_step_size() reads the value back from the settings.
    session_.settings().set_step_size(degrees);
    show_step_size();
    status_line_->refresh();
}

void MyGUI::show_step_size() {
    const double step = session_.settings().step_size();
    // Reset first, so that a size shown in brackets earlier does not linger once a listed one is
    // chosen.
    step_other_->setText("&Other...");
    for (QAction* action : step_sizes_->actions()) {
        // Compared as text: a typed 1 marks the entry "1°", while 2.5 matches none, so the last
        // entry becomes "Other (2.5°)..." and is checked.
        if (action != step_other_ && action->text() == degrees_text(step)) {
            action->setChecked(true);
            return;
        }
    }
    step_other_->setText("&Other (" + degrees_text(step) + ")...");
    step_other_->setChecked(true);
}

void MyGUI::ask_step_size() {
    auto* dialog = new QInputDialog(root_);
    dialog->setObjectName("step_size_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Step size");
    dialog->setLabelText("Degrees that Alt+Right and Alt+Left move the motor of the focused frame:");
    dialog->setInputMode(QInputDialog::DoubleInput);
    // A point for decimals, as in the entries, whatever the desktop's language.
    dialog->setLocale(QLocale::c());
    dialog->setDoubleRange(kSmallestStep, kLargestStep);
    dialog->setDoubleDecimals(3);
    // Comes after the range and the decimals, because the spin box rounds and bounds a value by
    // those in force when it is set.
    dialog->setDoubleValue(session_.settings().step_size());
    QObject::connect(dialog, &QInputDialog::doubleValueSelected, this, [this](double size) { set_step_size(size); });
    // Cancelled: the menu shows the step size still in use.
    QObject::connect(dialog, &QDialog::rejected, this, [this] { show_step_size(); });
    dialog->open();
}

void MyGUI::open_limits() {
    show_tool(limits_window_, [this] { return new LimitsWindow(root_, session_); });
}

void MyGUI::open_user_guide() {
    const QString file = user_guide_file();
    if (file.isEmpty()) {
        inform(root_, "user_guide_box", "User guide",
               "The user guide (README.md) is not installed here. It comes with the package, in "
               "/usr/share/doc/kvtrn5, and with the source.");
        return;
    }
    // Capturing file by reference is enough, as show_tool() calls the lambda, if at all, before it
    // returns. A guide window that still exists is shown again without reading file.
    show_tool(guide_window_, [this, &file] { return new GuideWindow(root_, file); });
}

}  // namespace kvtrn5
