/*
 * Puts the sequence editor together around the one sequence the runner holds. Edits of points and
 * settings go through model_ to the runner, while a loaded file goes to it directly. The setting
 * fields are filled from the runner's sequence, and showing_ marks that filling so that
 * take_settings() does not send it back as an edit. A sequence marked by last_sequence_dirty_ is
 * written to last_sequence_ after a delay, on closing and on destruction. Construction has an
 * order: the model before the table, and the widgets before the runner is wired and the last
 * sequence is read.
 */
#include "sequence_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include "point_command_line.h"
#include "private_files.h"
#include "sequence_file.h"
#include "sequence_generators.h"
#include "sequence_plot.h"
#include "sequence_runner.h"
#include "sequence_table_model.h"
#include "session.h"

namespace kvtrn5 {
namespace {

using sequence::EndBehaviour;
using sequence::EndMove;
using sequence::Sequence;

constexpr std::chrono::milliseconds kKeepDelay{500};  // edits in a burst are written once

// An end behaviour as a choice's data: "stay", "start", or "position:NAME".
QString end_key(const EndBehaviour& end) {
    switch (end.move) {
        case EndMove::Stay: return "stay";
        case EndMove::BackToStart: return "start";
        case EndMove::Position: return "position:" + QString::fromStdString(end.position);
    }
    return "stay";
}

// Undoes end_key(): "position:" has 9 characters, so "position:Park" gives the name Park, and a
// colon inside a name survives. Any other text, such as the empty one from a choice with nothing
// selected, gives the default behaviour.
EndBehaviour end_of(const QString& key) {
    if (key == "start") return EndBehaviour{EndMove::BackToStart, {}};
    if (key.startsWith("position:")) return EndBehaviour{EndMove::Position, key.mid(9).toStdString()};
    return EndBehaviour{};
}

}  // namespace

QPushButton* SequenceWindow::make_button(QWidget* parent, const QString& text, const QString& name,
                                         const QString& hint) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setToolTip(hint);
    return b;
}

SequenceWindow::SequenceWindow(QWidget* parent, Session& session, sequence::SequenceRunner& runner,
                               std::filesystem::path last_sequence, Ask ask)
    : QDialog(parent),
      session_(session),
      runner_(runner),
      last_sequence_(std::move(last_sequence)),
      ask_(std::move(ask)) {
    setObjectName("sequence_window");
    setWindowTitle("Sequence");
    setModal(false);
    // Made first, because build_table() hands it to the table view and the generators' callback
    // appends to it.
    model_ = new SequenceTableModel(runner_, this);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    auto* left = new QWidget(splitter);
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(build_table(), 1);
    // dwell_ does not exist yet: build_settings() below makes it. The callback holds `this` and
    // reads dwell_ only when Append is clicked, so it must not be changed to capture the pointer's
    // value here.
    generators_ = new SequenceGenerators(
        left, [this] { return dwell_->value(); },
        [this](const std::vector<sequence::SequencePoint>& points) { return model_->append(points); },
        [this](const QString& text) { report(text); });
    generators_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    column->addWidget(generators_);
    column->addWidget(build_settings());
    plot_ = new SequencePlot(splitter);
    plot_->setObjectName("sequence_plot");
    splitter->addWidget(left);
    splitter->addWidget(plot_);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter, 1);
    layout->addWidget(build_run_controls());
    // Enter in a field takes its value and presses no button. With a
    // dialog's default, it pressed the last button that had the keyboard or
    // else the first (Add, or a generator's Append), and it could start a run.
    for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(false);

    keep_timer_.setSingleShot(true);
    keep_timer_.setInterval(kKeepDelay);
    connect(&keep_timer_, &QTimer::timeout, this, [this] { keep_last_sequence(); });
    connect(&session_, &Session::presets_changed, this, [this] { fill_end_choices(); });
    connect(model_, &SequenceTableModel::refused, this, [this](const QString& why) { report("Not changed: " + why); });
    wire_runner();

    // The last sequence, unless the runner holds one already (a remote client's).
    std::error_code error;
    // With an error code given, exists() answers false instead of throwing when the path cannot be
    // looked up, and the editor then opens without a kept sequence. An empty path means that none
    // is kept.
    if (runner_.sequence().points.empty() && !runner_.active() && !last_sequence_.empty() &&
        std::filesystem::exists(last_sequence_, error)) {
        load_file(QString::fromStdString(last_sequence_.string()));
        // The file already holds what was just read, so there is nothing to write back. A load
        // that failed clears the flag too, which leaves the file as it is.
        last_sequence_dirty_ = false;
    }
    sequence_changed();
    resize(1100, 720);
}

// Catches a window destroyed without passing through done(). After a done() that wrote the
// sequence, the flag is clear and this does nothing. The runner is read here, so it has to outlive
// the window.
SequenceWindow::~SequenceWindow() { keep_last_sequence(); }

QWidget* SequenceWindow::build_table() {
    auto* box = new QGroupBox("Points", this);
    auto* layout = new QVBoxLayout(box);
    table_ = new QTableView(box);
    table_->setObjectName("points_table");
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The arrows go from cell to cell; Tab goes on to the editor's other
    // controls, as it does everywhere else, instead of round the cells for good.
    table_->setTabKeyNavigation(false);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    layout->addWidget(table_, 1);
    auto* rows = new QHBoxLayout;
    add_ = make_button(box, "Add", "add_point", "Adds a point below the selected one (the last one's targets)");
    remove_ = make_button(box, "Remove", "remove_points", "Removes the selected points");
    up_ = make_button(box, "Up", "move_up", "Moves the selected point up");
    down_ = make_button(box, "Down", "move_down", "Moves the selected point down");
    // Add and Remove work with several rows selected, Up and Down with exactly one; the methods
    // behind them check the selection at the click.
    for (QPushButton* b : {add_, remove_, up_, down_}) rows->addWidget(b);
    rows->addStretch(1);
    layout->addLayout(rows);
    connect(add_, &QPushButton::clicked, this, [this] { add_point(); });
    connect(remove_, &QPushButton::clicked, this, [this] { remove_points(); });
    connect(up_, &QPushButton::clicked, this, [this] { move_point(-1); });
    connect(down_, &QPushButton::clicked, this, [this] { move_point(+1); });
    return box;
}

// The box is connected while it is still empty, and the first item added to an empty box already
// changes its index. Whoever fills it must therefore set showing_ first.
QComboBox* SequenceWindow::end_choice(const QString& name) {
    auto* choice = new QComboBox(this);
    choice->setObjectName(name);
    connect(choice, &QComboBox::currentIndexChanged, this, [this] { take_settings(); });
    return choice;
}

QWidget* SequenceWindow::build_settings() {
    auto* box = new QGroupBox("Run", this);
    auto* form = new QFormLayout(box);
    repeat_ = new QSpinBox(box);
    repeat_->setObjectName("repeat");
    repeat_->setRange(1, sequence::kMaxRepeat);
    repeat_->setToolTip("How many passes a run makes");
    dwell_ = new QDoubleSpinBox(box);
    dwell_->setObjectName("default_dwell");
    dwell_->setLocale(QLocale::c());
    dwell_->setRange(0.0, sequence::kMaxDwell);
    dwell_->setDecimals(3);
    dwell_->setSuffix(" s");
    dwell_->setToolTip("The dwell of the points added and appended");
    at_end_ = end_choice("at_end");
    on_abort_ = end_choice("on_abort");
    auto* wait = new QHBoxLayout;
    go_ahead_ = new QCheckBox("Wait for Next after each point, at most", box);
    go_ahead_->setObjectName("go_ahead");
    go_ahead_timeout_ = new QDoubleSpinBox(box);
    go_ahead_timeout_->setObjectName("go_ahead_timeout");
    go_ahead_timeout_->setLocale(QLocale::c());
    go_ahead_timeout_->setRange(0.1, sequence::kMaxGoAheadWait);
    go_ahead_timeout_->setSuffix(" s");
    wait->addWidget(go_ahead_);
    wait->addWidget(go_ahead_timeout_);
    wait->addStretch(1);
    command_ = new QLineEdit(box);
    command_->setObjectName("point_command");
    command_->setPlaceholderText("none");
    command_->setToolTip(
        "A program and its arguments run at each point after the dwell (no shell); the point is in "
        "its environment (KVTRN5_POINT, KVTRN5_PASS, KVTRN5_ANGLE1..3, ...). An exit status other "
        "than 0 stops the run.");
    form->addRow("Repeat", repeat_);
    form->addRow("Dwell of new points", dwell_);
    form->addRow("At the end", at_end_);
    form->addRow("On abort", on_abort_);
    form->addRow(wait);
    form->addRow("Command at each point", command_);
    // Connected only now, because setRange has already changed values: it lifted the repeat from 0
    // to 1 and the timeout from 0 to 0.1, and take_settings() would have run with later fields not
    // yet made. dwell_ is left out because it is no part of the sequence, only the dwell given to
    // new points.
    connect(repeat_, &QSpinBox::valueChanged, this, [this] { take_settings(); });
    connect(go_ahead_, &QCheckBox::toggled, this, [this] { take_settings(); });
    connect(go_ahead_timeout_, &QDoubleSpinBox::valueChanged, this, [this] { take_settings(); });
    // Comes last, because it goes on to show_settings(), which writes to the fields made above.
    fill_end_choices();
    return box;
}

void SequenceWindow::fill_end_choices() {
    // The former value is restored at the end, not false, so that a call from inside another
    // filling does not end that one's protection early.
    const bool was_showing = showing_;
    showing_ = true;
    for (QComboBox* choice : {at_end_, on_abort_}) {
        choice->clear();
        choice->addItem("Stay", "stay");
        choice->addItem("Back to the start", "start");
        for (const Preset& preset : session_.presets()) {
            choice->addItem("Position \"" + preset.name + "\"", "position:" + preset.name);
        }
    }
    showing_ = was_showing;
    // clear() dropped the selections, so they are set again from the runner's sequence. A position
    // in use that has just been deleted thus stays selected, marked as not saved here, and does
    // not turn into Stay.
    show_settings();
}

// Setting a field sends the same signal as the operator's edit. Without showing_, the first
// setValue would make take_settings() read the other fields, still with their old values, and
// store them over the sequence being shown.
void SequenceWindow::show_settings() {
    const bool was_showing = showing_;
    showing_ = true;
    const Sequence& s = runner_.sequence();
    repeat_->setValue(s.repeat);
    go_ahead_->setChecked(s.go_ahead.wait);
    go_ahead_timeout_->setValue(s.go_ahead.timeout);
    for (auto [choice, end] : {std::pair{at_end_, &s.at_end}, std::pair{on_abort_, &s.on_abort}}) {
        const QString key = end_key(*end);
        // The keys are compared, not the labels: fill_end_choices() stores the same text that
        // end_key() builds, so the position Park is found as "position:Park".
        int index = choice->findData(key);
        if (index < 0) {  // a position the file names that is not saved here: the check will say so
            choice->addItem("Position \"" + QString::fromStdString(end->position) + "\" (not saved here)", key);
            index = choice->count() - 1;
        }
        choice->setCurrentIndex(index);
    }
    showing_ = was_showing;
}

// Takes all the settings together, whichever field changed; if they equal the sequence's, change()
// returns "" and nothing happens. After a refusal, such as during a run, the fields go back to
// what the runner holds, so they do not show a setting that is not in force.
void SequenceWindow::take_settings() {
    if (showing_) return;
    const QString why = model_->change([this](Sequence& s) {
        s.repeat = repeat_->value();
        s.at_end = end_of(at_end_->currentData().toString());
        s.on_abort = end_of(on_abort_->currentData().toString());
        s.go_ahead = sequence::GoAhead{go_ahead_->isChecked(), go_ahead_timeout_->value()};
    });
    if (!why.isEmpty()) {
        report("Not changed: " + why);
        show_settings();
    }
}

void SequenceWindow::add_point() {
    const QModelIndexList selected = table_->selectionModel()->selectedRows();
    // Without a selection, the new point goes after the last one.
    const int row = selected.isEmpty() ? model_->rowCount() : selected.back().row() + 1;
    sequence::SequencePoint point;
    const auto& points = runner_.sequence().points;
    // The new point repeats the targets of the point above it: with 4 points and none selected,
    // row is 4 and points[3] is copied. The speed is not copied and stays empty, which leaves the
    // speed in force unchanged.
    if (row > 0 && static_cast<std::size_t>(row) <= points.size()) point.targets = points[row - 1].targets;
    if (!points.empty() && row == 0) point.targets = points.front().targets;
    // The very first point has nothing to copy and gets 0 degrees for Motor1, so it does not start
    // out blank.
    if (points.empty()) point.targets[0] = 0.0;
    point.dwell = dwell_->value();
    const QString why = model_->insert_point(row, point);
    if (!why.isEmpty()) return report("Not added: " + why);
    // Selecting the new row makes the next Add go below it, so repeated clicks add points in
    // order.
    table_->selectRow(row);
}

void SequenceWindow::remove_points() {
    QModelIndexList selected = table_->selectionModel()->selectedRows();
    // From the bottom up, because each removal shifts the rows below it while the indexes in this
    // list keep their old numbers. With rows 1 and 3 selected, removing 1 first would turn 3 into
    // 2, and the wrong point would go next.
    std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.row() > b.row(); });
    for (const QModelIndex& index : selected) {
        if (const QString why = model_->remove_points(index.row(), 1); !why.isEmpty()) {
            // Each row is an edit of its own, so rows removed before a refusal stay removed.
            return report("Not removed: " + why);
        }
    }
}

void SequenceWindow::move_point(int direction) {
    const QModelIndexList selected = table_->selectionModel()->selectedRows();
    if (selected.size() != 1) return report("Select one point to move");
    const int row = selected.front().row();
    if (const QString why = model_->move_point(row, direction); !why.isEmpty()) return report("Not moved: " + why);
    // The selection follows the point, so repeated clicks carry it on. At either end of the table
    // the model moves nothing and returns "", so the new row is checked again here before it is
    // selected.
    if (row + direction >= 0 && row + direction < model_->rowCount()) table_->selectRow(row + direction);
}

// open() returns at once and does not wait for the answer, so the dialog is made on the heap and
// deletes itself on closing. The file arrives through fileSelected, which a cancelled dialog does
// not send.
void SequenceWindow::open_file() {
    auto* dialog = new QFileDialog(this, "Load a sequence", QString(), "Sequences (*.csv);;All files (*)");
    dialog->setObjectName("load_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) { load_file(file); });
    dialog->open();
}

void SequenceWindow::save_file_as() {
    auto* dialog = new QFileDialog(this, "Save the sequence", QString(), "Sequences (*.csv);;All files (*)");
    dialog->setObjectName("save_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without an ending gets this one: "scan" becomes "scan.csv", which the dialog's
    // first filter shows again.
    dialog->setDefaultSuffix("csv");
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) { save_file(file); });
    dialog->open();
}

bool SequenceWindow::load_file(const QString& file) {
    try {
        // The file is read in full before the runner is given anything, so a file that cannot be
        // read leaves the present sequence in place.
        Sequence loaded = sequence::load_sequence(file.toStdString());
        if (!runner_.set_sequence(std::move(loaded))) {
            report("Not loaded: a run is under way");
            return false;
        }
    } catch (const sequence::SequenceError& error) {
        report(QString("Not loaded: ") + error.what());
        return false;
    }
    // Counted from the runner, since `loaded` was moved into it.
    report(QString("Loaded %1 points from %2").arg(runner_.sequence().points.size()).arg(file));
    return true;
}

// Writes the runner's sequence, which already holds every cell edit that was accepted.
// last_sequence_dirty_ is left alone, because the copy kept between sessions is another file with
// its own writing.
bool SequenceWindow::save_file(const QString& file) {
    try {
        sequence::save_sequence(file.toStdString(), runner_.sequence());
    } catch (const sequence::SequenceError& error) {
        report(QString("Not saved: ") + error.what());
        return false;
    }
    report(QString("Saved %1 points to %2").arg(runner_.sequence().points.size()).arg(file));
    return true;
}

void SequenceWindow::keep_last_sequence() {
    // Stopped first, so that a call from done() or the destructor is not followed by a second one
    // from the timer.
    keep_timer_.stop();
    if (!last_sequence_dirty_ || last_sequence_.empty()) return;
    // Cleared before the attempt, so a failed write is reported once and not tried again until
    // something sets the flag anew.
    last_sequence_dirty_ = false;
    try {
        // Beside the settings, whose folder is made when they are first
        // written: on the first day the sequence may come first.
        files::make_private_folder(last_sequence_.parent_path());
        sequence::save_sequence(last_sequence_, runner_.sequence());
    } catch (const std::runtime_error& error) {
        report(QString("The last sequence is not kept: ") + error.what());
    }
}

// Every way the editor closes ends here: its close button, Escape, close().
void SequenceWindow::done(int result) {
    // Written while the editor is still open, so that a failure can be reported in its own note.
    keep_last_sequence();
    // With no window manager to pass it on (or one that leaves it to the
    // program), the keyboard would go nowhere once the editor is gone: it
    // goes back to the control window, which a run under way needs.
    const bool had_keyboard = isActiveWindow();
    // had_keyboard is read before this call, because a hidden window is no longer the active one.
    // The parent is activated only if the editor had the keyboard; closing it from elsewhere
    // leaves the focus where it is.
    QDialog::done(result);
    if (had_keyboard && parentWidget() != nullptr) parentWidget()->activateWindow();
}

void SequenceWindow::report(const QString& text) {
    // Messages can come before the label is made, since the constructor hands report() out early;
    // those are dropped.
    if (!note_) return;
    note_->setText(text);
    note_->setToolTip(text);
}

}  // namespace kvtrn5
