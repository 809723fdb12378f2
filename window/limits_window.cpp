/*
 * Shows the soft limits of three motors as rows of two angles and a switch, and hands edited rows
 * back to the session. load() copies from the session into the rows, at the start and after each
 * signal that the limits or the port changed. apply() goes the other way: wanted() turns each row
 * into limits, a removal or a problem text, and the session is touched only when no row has a
 * problem. The rows are scratch space; the session holds the limits that count.
 */
#include "limits_window.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "session.h"
#include "typed_number.h"

namespace kvtrn5 {
namespace {

// Writes the fewest digits that still identify the double, so 0.1 shows as 0.1. Rounded text would
// make apply() see a change in a row nobody edited.
QString angle_text(double degrees) { return QString::number(degrees, 'g', QLocale::FloatingPointShortest); }

// Infinity and NaN count as no number here: a NaN would slip through the lowest-above-highest test
// in wanted(), since comparing with it is false.
std::optional<double> angle_in(const QLineEdit* entry) {
    const auto value = read_typed_number(entry->text().toStdString());
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

}  // namespace

LimitsWindow::LimitsWindow(QWidget* parent, Session& session) : QDialog(parent), session_(session) {
    setObjectName("limits_window");
    setWindowTitle("Limits");
    auto* layout = new QVBoxLayout(this);
    port_ = new QLabel(this);
    port_->setObjectName("limits_port");
    port_->setWordWrap(true);
    layout->addWidget(port_);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("Lowest (degrees)", this), 0, 1);
    grid->addWidget(new QLabel("Highest (degrees)", this), 0, 2);
    for (int i = 0; i < 3; ++i) {
        // i is the session's channel index, from 0; k is the number the operator sees and the grid
        // row, because row 0 holds the headings.
        const int k = i + 1;
        Row& row = rows_[i];
        row.low = new QLineEdit(this);
        row.high = new QLineEdit(this);
        row.on = new QCheckBox("On", this);
        row.low->setObjectName(QString("limits_low%1").arg(k));
        row.high->setObjectName(QString("limits_high%1").arg(k));
        row.on->setObjectName(QString("limits_on%1").arg(k));
        row.low->setToolTip(QString("The lowest angle Motor %1 may be sent to, in degrees from its zero").arg(k));
        row.high->setToolTip(QString("The highest angle Motor %1 may be sent to, in degrees from its zero").arg(k));
        row.on->setToolTip(QString("Refuse moves of Motor %1 that end outside; off keeps the angles").arg(k));
        grid->addWidget(new QLabel(QString("Motor %1").arg(k), this), k, 0);
        grid->addWidget(row.low, k, 1);
        grid->addWidget(row.high, k, 2);
        grid->addWidget(row.on, k, 3);
    }
    layout->addLayout(grid);

    note_ = new QLabel(this);
    note_->setObjectName("limits_note");
    note_->setWordWrap(true);
    layout->addWidget(note_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Apply | QDialogButtonBox::Close, this);
    apply_ = buttons->button(QDialogButtonBox::Apply);
    apply_->setObjectName("limits_apply");
    apply_->setToolTip("Set these limits for the channels on this port");
    buttons->button(QDialogButtonBox::Close)->setToolTip("Close this window; limits not applied are dropped");
    QObject::connect(apply_, &QPushButton::clicked, this, [this] { apply(); });
    // Close has the reject role in a button box, so its click arrives as rejected and needs no
    // connection of its own.
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Either signal refills all three rows, so angles typed but not applied are lost when it
    // comes.
    QObject::connect(&session_, &Session::limits_changed, this, [this] { load(); });
    QObject::connect(&session_, &Session::port_changed, this, [this] { load(); });
    load();
}

// Leaves note_ alone, which lets apply() reload the rows and then report beside them.
void LimitsWindow::load() {
    const QString port = QString::fromStdString(session_.port());
    const bool chosen = !port.isEmpty();
    // Kept for the controller behind the port, whatever the port is called.
    const QString identity = QString::fromStdString(session_.identity());
    port_->setText(chosen ? "Limits of the motors on " + port + " (controller " + identity +
                                "). A move that would end outside them is refused and nothing is sent; a motor "
                                "whose limits are on does not jog (Forward, Backward), it moves by steps. "
                                "Leave both angles empty to remove a motor's limits."
                          : "No serial port is chosen. Limits are kept for each controller: choose its port first.");
    for (int i = 0; i < 3; ++i) {
        const Row& row = rows_[i];
        const std::optional<Limits> limits = session_.limits(i);
        row.low->setText(limits ? angle_text(limits->low) : QString());
        row.high->setText(limits ? angle_text(limits->high) : QString());
        // Limits that are switched off still show their angles, so ticking the box is enough to
        // bring them back.
        row.on->setChecked(limits && limits->enabled);
        for (QWidget* widget :
             {static_cast<QWidget*>(row.low), static_cast<QWidget*>(row.high), static_cast<QWidget*>(row.on)}) {
            widget->setEnabled(chosen);
        }
    }
    apply_->setEnabled(chosen);
}

// An empty problem means the row can be applied; empty limits then mean removal. Only the first
// problem of a row is reported.
LimitsWindow::Wanted LimitsWindow::wanted(int motor_num) const {
    const Row& row = rows_[motor_num];
    const QString motor = QString("Motor %1: ").arg(motor_num + 1);
    // Spaces alone count as empty. One empty angle does not remove the limits: that row goes on to
    // the number checks.
    if (row.low->text().trimmed().isEmpty() && row.high->text().trimmed().isEmpty()) {
        if (row.on->isChecked()) return {std::nullopt, motor + "give both angles to switch its limits on"};
        return {};
    }
    const auto low = angle_in(row.low);
    const auto high = angle_in(row.high);
    if (!low) return {std::nullopt, motor + "the lowest angle is not a number"};
    if (!high) return {std::nullopt, motor + "the highest angle is not a number"};
    // Equal angles are accepted: 10 and 10 pass, 10 and 5 are refused.
    if (*low > *high) return {std::nullopt, motor + "the lowest angle lies above the highest"};
    return {Limits{*low, *high, row.on->isChecked()}, {}};
}

void LimitsWindow::apply() {
    std::array<Wanted, 3> all;
    QStringList problems;
    // Goes through all rows before giving up, so the operator sees the problems of all motors at
    // once.
    for (int i = 0; i < 3; ++i) {
        all[i] = wanted(i);
        if (!all[i].problem.isEmpty()) problems << all[i].problem;
    }
    if (!problems.isEmpty()) {
        note_->setText(problems.join('\n') + "\nNothing was changed.");
        return;
    }
    // Works from `all`, not from the rows: if set_limits() makes the session signal a change,
    // load() overwrites what was typed for the motors still to come.
    for (int i = 0; i < 3; ++i) {
        // Unchanged motors are skipped, including those with no limits before and none wanted.
        if (session_.limits(i) == all[i].limits) continue;
        try {
            session_.set_limits(i, all[i].limits);
        } catch (const SettingsError& error) {
            // What is shown is what guards the motors: the window reloads them.
            load();
            note_->setText(QString("Motor %1's limits were not kept: %2").arg(i + 1).arg(error.what()));
            return;
        }
    }
    note_->setText("Applied to the motors on " + QString::fromStdString(session_.port()) + ".");
}

}  // namespace kvtrn5
