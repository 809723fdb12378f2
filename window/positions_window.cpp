/*
 * Shows the session's presets in an editable table and turns cell edits and button clicks into
 * session calls. The session owns the data: an edit goes out through rename_preset or save_preset,
 * and presets_changed leads back to load(), which refills the table. The name stored under
 * kNameRole ties a row to its preset, because the visible name may just have been typed over.
 * loading_ is set while the code itself writes cells, so that edited() acts on the user's changes
 * alone.
 */
#include "positions_window.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "number_format.h"
#include "session.h"
#include "typed_number.h"

namespace kvtrn5 {
namespace {

constexpr int kNameColumn = 0;
constexpr int kNameRole = Qt::UserRole;  // the name as kept, for a rename

// As every angle of the window shows: to three decimals ("29.996"). The
// target itself keeps every digit until a cell is typed into.
QString target_text(const std::optional<double>& degrees) {
    // No target becomes an empty cell, matching retarget(), where an emptied cell removes the
    // target.
    return degrees ? QString::fromStdString(format_fixed(*degrees, 3)) : QString();
}

// The pointer leads into the given vector, so it holds only while that vector exists unchanged. It
// is null when no preset has the name.
const Preset* preset_named(const std::vector<Preset>& presets, const QString& name) {
    const auto found = std::find_if(presets.begin(), presets.end(), [&](const Preset& p) { return p.name == name; });
    return found == presets.end() ? nullptr : &*found;
}

}  // namespace

PositionsWindow::PositionsWindow(QWidget* parent, Session& session,
                                 std::function<bool(const QString& name)> confirm_delete)
    : QDialog(parent), session_(session), confirm_delete_(std::move(confirm_delete)) {
    setObjectName("positions_window");
    setWindowTitle("Positions");
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        "Named positions: a target angle in degrees for each motor that moves; an empty cell leaves that motor "
        "where it stands. Double-click a cell to change it. Ctrl+1 to Ctrl+9 go to the first nine.",
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    table_ = new QTableWidget(0, 4, this);
    table_->setObjectName("positions_table");
    table_->setHorizontalHeaderLabels({"Name", "Motor 1", "Motor 2", "Motor 3"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->horizontalHeader()->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
    table_->setToolTip("Name and target angles in degrees; an empty cell: that motor stays where it is");
    layout->addWidget(table_);

    note_ = new QLabel(this);
    note_->setObjectName("positions_note");
    note_->setWordWrap(true);
    layout->addWidget(note_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    go_ = buttons->addButton("Go to", QDialogButtonBox::ActionRole);
    go_->setObjectName("positions_go");
    go_->setToolTip("Move the motors to the selected position, one after another");
    delete_ = buttons->addButton("Delete", QDialogButtonBox::DestructiveRole);
    delete_->setObjectName("positions_delete");
    delete_->setToolTip("Delete the selected position");
    buttons->button(QDialogButtonBox::Close)->setToolTip("Close this window; every change is already kept");
    QObject::connect(go_, &QPushButton::clicked, this, [this] { go_to(); });
    QObject::connect(delete_, &QPushButton::clicked, this, [this] { delete_selected(); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The table emits itemChanged for cells set by code as well as for typed ones, which is why
    // edited() checks loading_ first.
    QObject::connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) { edited(item); });
    // Later, not inside the edit that changed them: the table's items are replaced.
    QObject::connect(
        &session_, &Session::presets_changed, this, [this] { load(); }, Qt::QueuedConnection);
    // The signal reports only later changes, so the first filling is done directly.
    load();
    resize(520, 300);
}

void PositionsWindow::load() {
    loading_ = true;
    // Read before the items are replaced. The selection is remembered by name, not by row, so it
    // follows a preset whose row has moved.
    const QString selected = selected_name();
    const std::vector<Preset>& presets = session_.presets();
    table_->setRowCount(static_cast<int>(presets.size()));
    for (int row = 0; row < table_->rowCount(); ++row) {
        const Preset& preset = presets[static_cast<std::size_t>(row)];
        auto* name = new QTableWidgetItem(preset.name);
        // The second copy of the name stays as it is when the user types over the cell, so
        // edited() can still tell which preset the row stands for.
        name->setData(kNameRole, preset.name);
        table_->setItem(row, kNameColumn, name);
        for (int i = 0; i < 3; ++i) {
            auto* target = new QTableWidgetItem(target_text(preset.targets[i]));
            target->setTextAlignment(Qt::AlignCenter);
            // The name takes column 0, so motor i sits in column i + 1. The table owns its items
            // and deletes the one replaced here; a pointer to an old item must not be used after
            // this.
            table_->setItem(row, i + 1, target);
        }
        if (preset.name == selected) table_->selectRow(row);
    }
    // The buttons depend on there being presets, not on a selection, so go_to() and
    // delete_selected() check for a missing selection themselves.
    go_->setEnabled(!presets.empty());
    delete_->setEnabled(!presets.empty());
    loading_ = false;
}

// Gives the kept name, not the visible text, and an empty string when nothing is selected or the
// row has no name item yet.
QString PositionsWindow::selected_name() const {
    const QList<QTableWidgetItem*> items = table_->selectedItems();
    if (items.isEmpty()) return {};
    const QTableWidgetItem* name = table_->item(items.front()->row(), kNameColumn);
    return name ? name->data(kNameRole).toString() : QString();
}

void PositionsWindow::edited(QTableWidgetItem* item) {
    if (loading_) return;
    const int row = item->row();
    const QString name = table_->item(row, kNameColumn)->data(kNameRole).toString();
    if (item->column() == kNameColumn) {
        rename(row, name, item->text().trimmed());
    } else {
        // Turns the column back into a motor number: column 3 is motor 2, which the messages call
        // Motor 3.
        retarget(row, name, item->column() - 1, item->text());
    }
}

// A refusal and a SettingsError both fall through to the end, where the cell gets its old name
// back. On success the cell is left as typed, and the stored name follows when load() next fills
// the row.
void PositionsWindow::rename(int row, const QString& name, const QString& new_name) {
    if (new_name == name) return;
    try {
        if (session_.rename_preset(name, new_name)) {
            note_->setText("Renamed \"" + name + "\" to \"" + new_name + "\".");
            return;
        }
        note_->setText(new_name.isEmpty() ? QString("A position needs a name.")
                                          : "There is already a position named \"" + new_name + "\".");
    } catch (const SettingsError& error) {
        note_->setText("Not renamed: " + QString(error.what()));
    }
    // Without the flag, setText would re-enter edited() as though the user had typed the old name.
    loading_ = true;
    table_->item(row, kNameColumn)->setText(name);
    loading_ = false;
}

void PositionsWindow::retarget(int row, const QString& name, int motor_num, const QString& text) {
    const Preset* kept = preset_named(session_.presets(), name);
    if (kept == nullptr) return load();
    // Changes go into a copy, so a refused edit leaves the session's preset alone and kept still
    // supplies the old target for the cell.
    Preset preset = *kept;
    const QString motor = QString("Motor %1 of \"%2\": ").arg(motor_num + 1).arg(name);
    // An empty cell means no target, which differs from 0: a target of 0 would be an angle to move
    // to.
    if (text.trimmed().isEmpty()) {
        preset.targets[motor_num].reset();
    } else {
        const auto angle = read_typed_number(text.toStdString());
        // The finite check also refuses infinity and NaN, which are no angle a motor could reach.
        if (!angle || !std::isfinite(*angle)) {
            note_->setText(motor + "\"" + text + "\" is not a number of degrees; it keeps its target.");
            // The flag protects the stored digits here. A target of 29.99634 is written back as
            // "29.996", and without the flag edited() would take that as typed and save the
            // rounded value.
            loading_ = true;
            table_->item(row, motor_num + 1)->setText(target_text(kept->targets[motor_num]));
            loading_ = false;
            return;
        }
        preset.targets[motor_num] = *angle;
    }
    // Catches the clearing of the last target: if only Motor 2 has one and its cell is emptied,
    // nothing would be left to move, so the old target is shown again.
    if (std::none_of(preset.targets.begin(), preset.targets.end(), [](const auto& t) { return t.has_value(); })) {
        note_->setText(motor + "a position needs a target for at least one motor; it keeps its target.");
        loading_ = true;
        table_->item(row, motor_num + 1)->setText(target_text(kept->targets[motor_num]));
        loading_ = false;
        return;
    }
    try {
        session_.save_preset(preset);
    } catch (const SettingsError& error) {
        note_->setText(motor + "not kept: " + QString(error.what()));
        // The cell still shows the value that could not be saved; load() puts back what the
        // session holds.
        return load();
    }
    // From here on the copy is used, not kept, since saving may have changed the list that kept
    // points into. The message shows three decimals even when the saved target has more.
    note_->setText(motor + (preset.targets[motor_num]
                                ? "goes to " + target_text(preset.targets[motor_num]) + " degrees."
                                : QString("stays where it is.")));
}

void PositionsWindow::go_to() {
    const QString name = selected_name();
    if (name.isEmpty()) {
        note_->setText("Select a position first.");
        return;
    }
    // Only the name is passed, so the rounded cell texts play no part in the move.
    session_.go_to_preset(name);
}

void PositionsWindow::delete_selected() {
    const QString name = selected_name();
    if (name.isEmpty()) {
        note_->setText("Select a position first.");
        return;
    }
    // The question is put by the function given to the constructor; an answer of false leaves the
    // preset and the note untouched.
    if (!confirm_delete_(name)) return;
    try {
        session_.delete_preset(name);
    } catch (const SettingsError& error) {
        note_->setText("Not deleted: " + QString(error.what()));
        return;
    }
    // The row is not removed here; that is left to load().
    note_->setText("Deleted \"" + name + "\".");
}

}  // namespace kvtrn5
