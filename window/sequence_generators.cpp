/*
 * Turns the fields of three tabs into lists of sequence points and hands each list on. A tab's
 * Append button calls make() with that tab's point maker; the maker reads the fields at that
 * moment, the functions of the sequence namespace work out the points, and the result goes to the
 * append_ callback. A SequenceError thrown on the way and a refusal returned by append_ both end
 * as text in report_. No points are kept here: the fields are the state, so a maker gives what
 * they show at the time of the call.
 */
#include "sequence_generators.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "scan_generators.h"

namespace kvtrn5 {
namespace {

using sequence::SequencePoint;

constexpr double kLargestAngle = 100'000.0;  // degrees a field takes; the check judges the moves

// The decimals and the range go in before the value, because setValue rounds and clamps by the
// limits in force. Under Qt's own default range of 0 to 99.99, a negative value would become 0 and
// 150 would become 99.99.
QDoubleSpinBox* angle_field(QWidget* parent, const QString& name, double value) {
    auto* field = new QDoubleSpinBox(parent);
    field->setObjectName(name);
    field->setLocale(QLocale::c());  // a point for decimals, as in the entries
    field->setDecimals(3);
    field->setRange(-kLargestAngle, kLargestAngle);
    field->setValue(value);
    field->setSuffix(QString::fromUtf8("\u00B0"));
    return field;
}

// `chosen` counts from 0 while the labels count from 1: 1 selects "Motor2". The generators pass
// the current index on as the channel, so the items must stay in channel order.
QComboBox* motor_choice(QWidget* parent, const QString& name, int chosen) {
    auto* motors = new QComboBox(parent);
    motors->setObjectName(name);
    for (int k = 1; k <= sequence::kChannels; ++k) motors->addItem(QString("Motor%1").arg(k));
    motors->setCurrentIndex(chosen);
    return motors;
}

// Start, stop, and the step or the count, in one row.
RangeFields range_row(QWidget* parent, QGridLayout* grid, int row, const QString& prefix) {
    RangeFields f;
    f.start = angle_field(parent, prefix + "_start", 0.0);
    f.stop = angle_field(parent, prefix + "_stop", 30.0);
    f.by = new QComboBox(parent);
    f.by->setObjectName(prefix + "_by");
    f.by->addItems({"step", "count"});
    f.step = angle_field(parent, prefix + "_step", 10.0);
    f.count = new QSpinBox(parent);
    f.count->setObjectName(prefix + "_count");
    f.count->setRange(1, static_cast<int>(sequence::kMaxPoints));
    f.count->setValue(4);
    f.count->hide();
    // Index 0 is "step" and 1 is "count", the order of addItems above. Filling the box happened
    // before this connection, so it did not run the slot; that is why the count field is hidden by
    // hand. `f` is captured by value because the local one is gone when the signal comes, and its
    // pointers still lead to the same widgets.
    QObject::connect(f.by, &QComboBox::currentIndexChanged, parent, [f](int by) {
        f.step->setVisible(by == 0);
        f.count->setVisible(by == 1);
    });
    grid->addWidget(new QLabel("from", parent), row, 1);
    grid->addWidget(f.start, row, 2);
    grid->addWidget(new QLabel("to", parent), row, 3);
    grid->addWidget(f.stop, row, 4);
    grid->addWidget(f.by, row, 5);
    // The two amounts share one cell of the grid: the hidden one takes no room, so the other
    // stands in its place.
    auto* amount = new QHBoxLayout;
    amount->addWidget(f.step);
    amount->addWidget(f.count);
    grid->addLayout(amount, row, 6);
    return f;
}

// Reads only the amount field that is showing; a value left in the hidden one has no effect.
std::vector<double> angles_of(const RangeFields& f) {
    if (f.by->currentIndex() == 1) return sequence::counted_angles(f.start->value(), f.stop->value(), f.count->value());
    return sequence::stepped_angles(f.start->value(), f.stop->value(), f.step->value());
}

QPushButton* append_button(QWidget* parent, const QString& name) {
    auto* button = new QPushButton("Append", parent);
    button->setObjectName(name);
    button->setToolTip("Adds the points made to the end of the table");
    return button;
}

}  // namespace

// Building the tabs calls none of the three callbacks; they first run on a click on Append. The
// owner may therefore pass callbacks that use widgets it makes later.
SequenceGenerators::SequenceGenerators(QWidget* parent, std::function<double()> dwell, Append append,
                                       std::function<void(const QString&)> report)
    : QTabWidget(parent), dwell_(std::move(dwell)), append_(std::move(append)), report_(std::move(report)) {
    setObjectName("generators");
    addTab(build_scan(), "One motor");
    addTab(build_grid(), "Grid of two");
    addTab(build_together(), "Motors together");
}

QWidget* SequenceGenerators::build_scan() {
    auto* tab = new QWidget(this);
    auto* grid = new QGridLayout(tab);
    scan_motor_ = motor_choice(tab, "scan_motor", 0);
    grid->addWidget(scan_motor_, 0, 0);
    scan_ = range_row(tab, grid, 0, "scan");
    auto* append = append_button(tab, "scan_append");
    grid->addWidget(append, 1, 6, Qt::AlignRight);
    grid->setRowStretch(2, 1);
    // The maker is passed on, not its result, so that it runs inside make()'s try. Called here, it
    // would let a SequenceError out of the slot.
    connect(append, &QPushButton::clicked, this, [this] { make([this] { return scan_points(); }); });
    return tab;
}

// The two motor choices begin on different motors, indices 0 and 1, because grid_points() refuses
// a pair that is the same.
QWidget* SequenceGenerators::build_grid() {
    auto* tab = new QWidget(this);
    auto* grid = new QGridLayout(tab);
    outer_motor_ = motor_choice(tab, "outer_motor", 0);
    inner_motor_ = motor_choice(tab, "inner_motor", 1);
    outer_motor_->setToolTip("The outer motor moves once a row");
    inner_motor_->setToolTip("The inner motor goes through its angles in every row");
    grid->addWidget(outer_motor_, 0, 0);
    outer_ = range_row(tab, grid, 0, "outer");
    grid->addWidget(inner_motor_, 1, 0);
    inner_ = range_row(tab, grid, 1, "inner");
    snake_ = new QCheckBox("Snake", tab);
    snake_->setObjectName("snake");
    snake_->setChecked(true);
    snake_->setToolTip("Every other row runs the inner angles backwards, so the inner motor never flies back");
    grid->addWidget(snake_, 2, 0, 1, 2);
    auto* append = append_button(tab, "grid_append");
    grid->addWidget(append, 2, 6, Qt::AlignRight);
    connect(append, &QPushButton::clicked, this, [this] { make([this] { return grid_points(); }); });
    return tab;
}

QWidget* SequenceGenerators::build_together() {
    auto* tab = new QWidget(this);
    auto* grid = new QGridLayout(tab);
    for (int i = 0; i < sequence::kChannels; ++i) {
        together_on_[i] = new QCheckBox(QString("Motor%1").arg(i + 1), tab);
        together_on_[i]->setObjectName(QString("together_motor%1").arg(i + 1));
        together_on_[i]->setChecked(i < 2);
        together_start_[i] = angle_field(tab, QString("together_start%1").arg(i + 1), 0.0);
        together_stop_[i] = angle_field(tab, QString("together_stop%1").arg(i + 1), 30.0);
        grid->addWidget(together_on_[i], i, 0);
        grid->addWidget(new QLabel("from", tab), i, 1);
        grid->addWidget(together_start_[i], i, 2);
        grid->addWidget(new QLabel("to", tab), i, 3);
        grid->addWidget(together_stop_[i], i, 4);
    }
    // One count for all the motors, though it stands in the first motor's row: motors stepped
    // together need an angle each at every point.
    together_count_ = new QSpinBox(tab);
    together_count_->setObjectName("together_count");
    together_count_->setRange(1, static_cast<int>(sequence::kMaxPoints));
    together_count_->setValue(4);
    grid->addWidget(new QLabel("points", tab), 0, 5);
    grid->addWidget(together_count_, 0, 6);
    auto* append = append_button(tab, "together_append");
    grid->addWidget(append, 2, 6, Qt::AlignRight);
    connect(append, &QPushButton::clicked, this, [this] { make([this] { return together_points(); }); });
    return tab;
}

// The dwell is asked for once per call, so a change of the dwell field affects the next Append and
// not points already in the table.
std::vector<SequencePoint> SequenceGenerators::scan_points() const {
    return sequence::scan(scan_motor_->currentIndex(), angles_of(scan_), dwell_());
}

std::vector<SequencePoint> SequenceGenerators::grid_points() const {
    // A point has one target per motor, so an outer and an inner angle for the same motor could
    // not both stand in it.
    if (outer_motor_->currentIndex() == inner_motor_->currentIndex()) {
        throw sequence::SequenceError("the grid's two motors must differ");
    }
    return sequence::grid(outer_motor_->currentIndex(), angles_of(outer_), inner_motor_->currentIndex(),
                          angles_of(inner_), snake_->isChecked(), dwell_());
}

// An unticked motor gets no entry at all, so its fields do not matter. With Motor1 and Motor3
// ticked, `channels` holds two entries, for channels 0 and 2, each divided by the same count.
std::vector<SequencePoint> SequenceGenerators::together_points() const {
    std::vector<sequence::ChannelAngles> channels;
    for (int i = 0; i < sequence::kChannels; ++i) {
        if (!together_on_[i]->isChecked()) continue;
        channels.push_back(
            sequence::ChannelAngles{i, sequence::counted_angles(together_start_[i]->value(), together_stop_[i]->value(),
                                                                together_count_->value())});
    }
    if (channels.empty()) throw sequence::SequenceError("no motor is ticked");
    return sequence::together(channels, dwell_());
}

// Nothing reaches append_ unless the maker finished, so a SequenceError from the maker leaves the
// table as it was. An empty text from append_ means the points were taken; other text is the
// reason they were not.
void SequenceGenerators::make(const std::function<std::vector<SequencePoint>()>& points) {
    try {
        const std::vector<SequencePoint> made = points();
        const QString why = append_(made);
        report_(why.isEmpty() ? QString("%1 points appended").arg(made.size()) : "Not appended: " + why);
    } catch (const sequence::SequenceError& error) {
        report_(QString("Not appended: ") + error.what());
    }
}

}  // namespace kvtrn5
