/*
 * Builds the control window around a session, its own or one passed in. The constructor makes the
 * widgets frame by frame, connects them, adds the parts outside the grid and then passes on the
 * port and types asked for at start. Port names go from the session into the drop-down and its
 * hints; messages go through log_str() into the log and the optional copy. log_str() may process
 * pending events, so timers and queued calls can run before it returns. The destructor takes down
 * the small windows before the runner and the session end.
 */
#include "main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <cstdlib>
#include <iostream>

#include "drop_down.h"
#include "guide_window.h"
#include "limits_window.h"
#include "motor_keys.h"
#include "number_format.h"
#include "port_list.h"
#include "positions_window.h"
#include "sequence_runner.h"
#include "sequence_window.h"
#include "shortcuts_window.h"
#include "status_line.h"

namespace kvtrn5 {
namespace {

constexpr char kIconFile[] = "KAVRO_logo.ico";
constexpr char kWindowColour[] = "#F0F0F0";
constexpr char kLogColour[] = "#DCDCDC";
constexpr char kPortListHint[] = "The controller's serial port. The list is read again each time it opens.";

// The width of a zero serves as the unit for sized() and for the log's width, so both follow the
// font.
int char_width(const QWidget* widget) { return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')); }

// Widths are given in characters of the default font, as the operator reads them.
template <typename W>
W* sized(W* widget, int chars) {
    // With a zero 8 pixels wide, 10 characters give 10 * 8 + 14 = 94 pixels. The width is fixed,
    // so equal counts line up in a column.
    widget->setFixedWidth(chars * char_width(widget) + 14);
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setAlignment(Qt::AlignCenter);
    return widget;
}

// Puts `widget` at its natural size in the middle of its cell of `grid`, with
// `padx` pixels left and right and `pady` above and below, apart from its
// neighbours' padding. The padding is a layout's margin, not a widget of its
// own: a window of widgets half of which only pad would take longer to come
// up and to paint.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int padx, int pady, int columns = 1) {
    auto* box = new QHBoxLayout;
    box->setContentsMargins(padx, pady, padx, pady);
    box->addWidget(widget, 0, Qt::AlignCenter);
    grid->addLayout(box, row, column, 1, columns);
}

// No spacing or margin of its own, so the gaps between widgets come from place() alone. The group
// boxes set a top margin afterwards.
QGridLayout* tight_grid(QWidget* owner) {
    auto* grid = new QGridLayout(owner);
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    return grid;
}

QLabel* value_label(QWidget* parent, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setFrameStyle(QFrame::Box | QFrame::Sunken);  // a groove around the value
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// numbered("Position", 2, "_run") gives "Position2_run"; without a suffix, numbered("Stop", 3)
// gives "Stop3".
QString numbered(const char* name, int k, const char* suffix = "") {
    return QString("%1%2%3").arg(name).arg(k).arg(suffix);
}

}  // namespace

namespace {

// Used only when no session was passed in; a shared session keeps the ports, motor factory, trace
// and settings it was made with.
SessionOptions session_options(const WindowOptions& options) {
    SessionOptions session;
    // The port chosen at start is on offer too, for any client of the session.
    session.port_source = options.port_source;
    session.fixed_port = options.port;
    session.make_motor = options.make_motor;
    session.trace = options.trace;
    session.settings = options.settings;
    return session;
}

sequence::SequenceRunnerOptions runner_options(const WindowOptions& options) {
    sequence::SequenceRunnerOptions runner;
    runner.log_folder = options.sequence_log_folder;
    return runner;
}

}  // namespace

// The initialisers run in the order the members are declared: options_ first, then the session,
// then the runner that refers to it. They must read options_, since `options` has been moved from.
MyGUI::MyGUI(QMainWindow* root, WindowOptions options)
    : root_(root),
      options_(std::move(options)),
      own_session_(options_.session ? nullptr : std::make_unique<Session>(session_options(options_))),
      session_(options_.session ? *options_.session : *own_session_),
      sequence_runner_(std::make_unique<sequence::SequenceRunner>(session_, runner_options(options_))),
      interlock_focus_(root) {
    // Must come before build_window(), which fills the type drop-downs from this list.
    for (const std::string& name : motor_type_names_window_order()) guitype_ << QString::fromStdString(name);
    // std::_Exit runs no destructors and no exit handlers, so nothing is stored on the way out.
    if (!options_.hard_exit) options_.hard_exit = [] { std::_Exit(EXIT_FAILURE); };

    // Comes first because the later steps use its widgets; the motor keys, for one, are given the
    // three frames.
    build_window();
    wire_buttons();
    wire_keyboard();
    add_tooltips();
    follow_session();
    build_menus();
    status_line_ = std::make_unique<StatusLine>(root_, session_, sequence_runner_.get());
    motor_keys_ = std::make_unique<MotorKeys>(
        root_, std::array<QWidget*, 3>{frames_[0].frame, frames_[1].frame, frames_[2].frame}, session_);
    choose_at_start();
    // Processes events while the constructor is still running, so it has to stay after the
    // widgets, the status line and the motor keys are made.
    log_str("Please Choose the Serial Port");
    // One timer serves all offers: starting it again before it fires restarts it, so two signals
    // in a row lead to one question.
    unfinished_offer_.setSingleShot(true);
    QObject::connect(&unfinished_offer_, &QTimer::timeout, this, [this] { offer_unfinished_run(); });
    QObject::connect(sequence_runner_.get(), &sequence::SequenceRunner::state_changed, this,
                     [this](sequence::RunState state) {
                         // Asked from the event loop, not inside the runner's signal.
                         if (state == sequence::RunState::Unfinished) unfinished_offer_.start(0);
                     });
    root_->installEventFilter(this);
    // The machine's ports are scanned once the window is on the screen, so
    // that the scan never delays it; a window not shown scans at once.
    QTimer::singleShot(0, this, [this] {
        if (!root_->isVisible()) session_.ports().refresh();
    });
}

MyGUI::~MyGUI() {
    // Done first, so that events caused by the teardown below no longer reach eventFilter().
    root_->removeEventFilter(this);
    // The small windows follow the session, which may end with this window.
    delete limits_window_.data();
    // The pointer is null for a window that was never opened or is already gone, and deleting null
    // does nothing.
    delete positions_window_.data();
    delete shortcuts_window_.data();
    delete guide_window_.data();
    delete sequence_window_.data();
}

// The grid has three columns: Connect across row 0, one motor in each column of row 1, Speed over
// two columns and Save_Clear in the third in row 2, the log across row 3. Each build function sets
// its frame member, so it must run before the place() that uses it.
void MyGUI::build_window() {
    if (QFile::exists(kIconFile)) {
        root_->setWindowIcon(QIcon(kIconFile));
    } else {
        std::cerr << "kvtrn5: no " << kIconFile << " in the working directory; the window has no icon" << std::endl;
    }
    root_->setWindowTitle("KV-TRN5");
    root_->setWindowOpacity(1.0);
    // The backgrounds are fixed light colours, so the text on them stays dark
    // whatever palette the desktop sets: the style's own light palette, not
    // the desktop's, for the whole window.
    QPalette palette = root_->style()->standardPalette();
    palette.setColor(QPalette::Window, QColor(kWindowColour));
    root_->setPalette(palette);
    root_->setAutoFillBackground(true);

    auto* central = new QWidget(root_);
    root_->setCentralWidget(central);
    auto* grid = tight_grid(central);

    build_connect_frame();
    place(grid, frame, 0, 0, 10, 10, 3);
    for (int i = 0; i < 3; ++i) {
        frames_[i] = build_motor_frame(i + 1);
        place(grid, frames_[i].frame, 1, i, 10, 10);
    }
    build_speed_frame();
    place(grid, frame4, 2, 0, 10, 10, 2);
    build_save_clear_frame();
    place(grid, frame5, 2, 2, 10, 10);

    log = new QPlainTextEdit(central);
    log->setObjectName("log");
    log->setReadOnly(true);
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QPalette log_palette = log->palette();
    log_palette.setColor(QPalette::Base, QColor(kLogColour));
    log->setPalette(log_palette);
    // Border and document margin count on both sides: a border of 1 and a margin of 4 give 2 + 8 =
    // 10 pixels.
    const int frame_width = 2 * log->frameWidth() + 2 * static_cast<int>(log->document()->documentMargin());
    // Room for 50 characters and 6 lines of text. The scroll bar's width is added so that it takes
    // nothing from the 50 characters when it appears.
    log->setFixedSize(50 * char_width(log) + frame_width + log->verticalScrollBar()->sizeHint().width(),
                      6 * log->fontMetrics().lineSpacing() + frame_width);
    place(grid, log, 3, 0, 10, 10, 3);

    // Both layouts hold their widget at its size hint, so the operator cannot resize the window,
    // and it follows when its contents need another size.
    central->layout()->setSizeConstraint(QLayout::SetFixedSize);
    root_->layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void MyGUI::build_connect_frame() {
    frame = new QGroupBox("Connect", root_);
    frame->setObjectName("frame");
    auto* grid = tight_grid(frame);
    // Half a text line of margin on top keeps the first row clear of the box's title; the other
    // group boxes do the same.
    grid->setContentsMargins(0, frame->fontMetrics().height() / 2, 0, 0);

    Serial = sized(new QLabel("Serial Port", frame), 10);
    auto* ports = new DropDown(frame, offered_ports());
    // Nothing is chosen to begin with, so the operator has to pick a port unless one was given at
    // start.
    ports->setCurrentIndex(-1);
    // Adapters plugged in or pulled out since show when the list opens; a
    // list opened before the first scan is in opens once it is.
    ports->set_refresh([this] { session_.ports().refresh(); }, [this] { return session_.ports().scanned(); });
    QObject::connect(&session_.ports(), &PortList::changed, ports, [this, ports] {
        // The hints are stored with the items by index, so they are set again after the list is
        // replaced.
        ports->replace_items(offered_ports());
        show_port_hints();
    });
    QObject::connect(ports, &QComboBox::currentIndexChanged, this, [this] { show_port_hints(); });
    // show_port_hints() reads this pointer, and both connections above call it. Changes to the
    // items or the index belong before those connections or after this line, not in between, where
    // the pointer is still null.
    Serial_Choose = sized(ports, 20);
    Connect = sized(new QPushButton("Connect", frame), 10);
    Disconnect = sized(new QPushButton("Disconnect", frame), 10);

    Serial->setObjectName("Serial");
    Serial_Choose->setObjectName("Serial_Choose");
    Connect->setObjectName("Connect");
    Disconnect->setObjectName("Disconnect");
    QWidget* row[] = {Serial, Serial_Choose, Connect, Disconnect};
    for (int column = 0; column < 4; ++column) place(grid, row[column], 0, column, 5, 5);
}

// k runs from 1 to 3 and goes into the title and the object names; the caller stores the frame at
// index k - 1.
MotorFrame MyGUI::build_motor_frame(int k) {
    MotorFrame f;
    f.frame = new QGroupBox(numbered("Motor", k), root_);
    f.frame->setObjectName(numbered("frame", k));
    auto* grid = tight_grid(f.frame);
    grid->setContentsMargins(0, f.frame->fontMetrics().height() / 2, 0, 0);
    QWidget* parent = f.frame;

    f.Type = new QLabel("Type", parent);
    f.Type_value = new DropDown(parent, guitype_);
    f.Type_value->setCurrentIndex(0);
    f.Position = new QLabel("Position", parent);
    f.Position_value = new QLineEdit("0", parent);
    f.Position_run = new QPushButton("Pos_run", parent);
    f.Move = new QLabel("Move", parent);
    f.Move_value = new QLineEdit("30", parent);
    f.Move_run = new QPushButton("Move_run", parent);
    f.Angle = new QLabel("Angle", parent);
    f.Angle_value = value_label(parent, "0");
    f.Reset = new QPushButton("Reset", parent);
    f.Forward = new QPushButton("Forward", parent);
    f.Backward = new QPushButton("Backward", parent);
    f.Stop = new QPushButton("Stop", parent);
    f.Position_value->setAlignment(Qt::AlignCenter);
    f.Move_value->setAlignment(Qt::AlignCenter);

    struct Cell {
        QWidget* widget;
        const char* name;
        const char* suffix;
        int row;
        int column;
    };
    // One line per widget: the name parts around the frame number, then row and column. In frame
    // 2, Move_run becomes "Move2_run" at row 2, column 2. A widget left out here would get neither
    // a name nor a place in the grid.
    const Cell cells[] = {
        {f.Type, "Type", "", 0, 0},
        {f.Type_value, "Type", "_value", 0, 1},
        {f.Position, "Position", "", 1, 0},
        {f.Position_value, "Position", "_value", 1, 1},
        {f.Position_run, "Position", "_run", 1, 2},
        {f.Move, "Move", "", 2, 0},
        {f.Move_value, "Move", "_value", 2, 1},
        {f.Move_run, "Move", "_run", 2, 2},
        {f.Angle, "Angle", "", 3, 0},
        {f.Angle_value, "Angle", "_value", 3, 1},
        {f.Reset, "Reset", "", 3, 2},
        {f.Forward, "Forward", "", 4, 0},
        {f.Backward, "Backward", "", 4, 1},
        {f.Stop, "Stop", "", 4, 2},
    };
    for (const Cell& cell : cells) {
        cell.widget->setObjectName(numbered(cell.name, k, cell.suffix));
        place(grid, sized(cell.widget, 10), cell.row, cell.column, 5, 5);
    }
    return f;
}

void MyGUI::build_speed_frame() {
    frame4 = new QGroupBox("Speed", root_);
    frame4->setObjectName("frame4");
    auto* grid = tight_grid(frame4);
    grid->setContentsMargins(0, frame4->fontMetrics().height() / 2, 0, 0);

    SpeedLabel = new QLabel("PulseDur", frame4);
    SpeedValue = value_label(frame4, "100");
    QStringList levels;
    for (const SpeedLevelRow& row : kSpeedLevels) levels << QString::fromUtf8(row.label);
    SpeedLevel = new DropDown(frame4, levels);
    // The default is found by its label, so the order of the table does not matter. A label
    // missing from the table would leave nothing chosen, as findText() then returns -1.
    SpeedLevel->setCurrentIndex(SpeedLevel->findText(QString::fromUtf8(speed_level_label(kDefaultSpeedLevel))));
    SpeedSet = new QPushButton("SetSpeed", frame4);

    SpeedLabel->setObjectName("SpeedLabel");
    SpeedValue->setObjectName("SpeedValue");
    SpeedLevel->setObjectName("SpeedLevel");
    SpeedSet->setObjectName("SpeedSet");
    QWidget* row[] = {SpeedLabel, SpeedValue, SpeedLevel, SpeedSet};
    for (int column = 0; column < 4; ++column) place(grid, sized(row[column], 10), 0, column, 5, 5);
}

void MyGUI::build_save_clear_frame() {
    frame5 = new QGroupBox("Save_Clear", root_);
    frame5->setObjectName("frame5");
    auto* grid = tight_grid(frame5);
    grid->setContentsMargins(0, frame5->fontMetrics().height() / 2, 0, 0);

    Clear = sized(new QPushButton("Clear_all", frame5), 8);
    Save = sized(new QPushButton("Save_all", frame5), 8);
    Clear->setObjectName("Clear");
    Save->setObjectName("Save");
    place(grid, Clear, 0, 0, 4, 5);
    place(grid, Save, 0, 1, 5, 5);
}

QStringList MyGUI::offered_ports() const {
    QStringList ports;
    for (const std::string& name : session_.offered_ports()) ports << QString::fromStdString(name);
    return ports;
}

// Runs after each change of the list and of the choice. The loop comes first because the second
// half reads the chosen item's hint back from the list.
void MyGUI::show_port_hints() {
    for (int i = 0; i < Serial_Choose->count(); ++i) {
        const QString hint = QString::fromStdString(session_.ports().hint(Serial_Choose->itemText(i).toStdString()));
        // An invalid QVariant clears the hint an item may still have from before; an empty string
        // would be stored as a value.
        Serial_Choose->setItemData(i, hint.isEmpty() ? QVariant() : QVariant(hint), Qt::ToolTipRole);
    }
    // A stable name is longer than the box: the hint of the box itself says
    // it whole, with what is known of the adapter.
    QString hint = kPortListHint;
    // The index is -1 while nothing is chosen; the box then shows the general hint alone.
    if (const int chosen = Serial_Choose->currentIndex(); chosen >= 0) {
        hint += "\n\n" + Serial_Choose->itemText(chosen);
        const QString about = Serial_Choose->itemData(chosen, Qt::ToolTipRole).toString();
        if (!about.isEmpty()) hint += "\n" + about;
    }
    Serial_Choose->setToolTip(hint);
}

// Goes through the session and not the widgets, so a shared session learns of the choice too.
// Without a port or types in the options, what is already chosen stays.
void MyGUI::choose_at_start() {
    if (!options_.port.empty()) session_.choose_port(options_.port);
    if (options_.types) session_.choose_types(*options_.types);
}

// Empty text adds no line and makes no copy, but still refreshes the window and scrolls to the
// end.
void MyGUI::log_str(const QString& info) {
    log->setReadOnly(false);
    if (!info.isEmpty()) {
        log->appendPlainText(info);
        if (options_.log_copy) options_.log_copy(info);
    }
    // Shows the message before the caller goes on. Input events wait for the
    // event loop, so a click never runs inside another handler.
    if (!refreshing_log_) {
        // Events processed here can lead to another log_str(). The flag lets that inner call
        // append its line without processing events again, so the calls cannot nest ever deeper.
        refreshing_log_ = true;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        refreshing_log_ = false;
    }
    // Done after the line is in, when the maximum already counts it; the newest line is therefore
    // in view even if the operator had scrolled up.
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
    log->setReadOnly(true);
}

// Empties the view only; lines already handed to log_copy are not taken back.
void MyGUI::clear_log() {
    log->setReadOnly(false);
    log->clear();
    log->setReadOnly(true);
}

}  // namespace kvtrn5
