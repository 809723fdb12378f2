/*
 * Shows the runner's sequence as an editable table without a copy of its own: what a view reads
 * comes straight from the runner. An edit works on a copy of the whole sequence, which apply()
 * checks and then gives to the runner, with the row signals around that step. While it does so,
 * applying_ is set, and the runner's change signal is ignored; at other times that signal resets
 * the whole table. Refusals travel back as text, with "" for success, and a cell edit's refusal
 * goes out as a signal.
 */
#include "sequence_table_model.h"

#include "number_format.h"
#include "sequence_runner.h"
#include "typed_number.h"

namespace kvtrn5 {
namespace {

using sequence::Sequence;
using sequence::SequencePoint;

QString text(const std::string& s) { return QString::fromStdString(s); }

QString speed_text(const std::optional<SpeedLevel>& level) {
    if (!level) return {};
    const std::string_view label = speed_level_label(*level);
    // A string_view need not end in a zero, so its length is passed along with its data.
    return QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
}

}  // namespace

SequenceTableModel::SequenceTableModel(sequence::SequenceRunner& runner, QObject* parent)
    : QAbstractTableModel(parent), runner_(runner) {
    connect(&runner_, &sequence::SequenceRunner::sequence_changed, this, [this] {
        // The model's own edits are announced by the signals around apply(); a reset in the middle
        // of a row insertion or removal would break the order Qt expects from a model.
        if (applying_) return;
        beginResetModel();
        endResetModel();
    });
    // Cells are editable only between runs.
    connect(&runner_, &sequence::SequenceRunner::state_changed, this, [this] {
        // The rows have not changed, but flags() now answers differently, so the views are told to
        // look at each cell again. Without rows there is no valid index to send.
        if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, kColumns - 1), {});
    });
}

// A valid parent is a cell, and cells have no rows beneath them; Qt expects 0 for these in a
// table.
int SequenceTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(runner_.sequence().points.size());
}

int SequenceTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant SequenceTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const SequencePoint& point = runner_.sequence().points[static_cast<std::size_t>(index.row())];
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
    // Display and edit give the same text, so a cell's editor opens on what the cell showed.
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    if (index.column() < sequence::kChannels) {
        const std::optional<double>& target = point.targets[static_cast<std::size_t>(index.column())];
        return target ? text(format_shortest(*target)) : QString();
    }
    if (index.column() == kSpeedColumn) return speed_text(point.speed);
    return text(format_shortest(point.dwell));
}

QVariant SequenceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role == Qt::ToolTipRole && orientation == Qt::Horizontal) {
        if (section < sequence::kChannels) return "Absolute angle in degrees; empty: the point leaves the motor";
        if (section == kSpeedColumn) return "Fast, Median or Slow, set before the point's moves; empty: unchanged";
        return "Seconds waited after the point's moves";
    }
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Vertical) return section + 1;
    if (section < sequence::kChannels) return QString("Motor%1 \u00B0").arg(section + 1);
    if (section == kSpeedColumn) return "Speed";
    return "Dwell s";
}

Qt::ItemFlags SequenceTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && !runner_.active()) flags |= Qt::ItemIsEditable;
    return flags;
}

// Changes only `point`, which lies in setData's copy, so a refusal here never touches the runner.
// The text is trimmed first, and a speed matches in either case: " fast " sets Fast. A refusal
// names the cell by its number from 1 and its header, as in "point 3, Speed".
QString SequenceTableModel::edited_point(const QModelIndex& index, const QString& typed, SequencePoint& point) const {
    const QString value = typed.trimmed();
    const QString where =
        QString("point %1, %2").arg(index.row() + 1).arg(headerData(index.column(), Qt::Horizontal).toString());
    if (index.column() == kSpeedColumn) {
        if (value.isEmpty()) {
            point.speed.reset();
            return {};
        }
        for (const SpeedLevelRow& row : kSpeedLevels) {
            if (value.compare(speed_text(row.level), Qt::CaseInsensitive) == 0) {
                point.speed = row.level;
                return {};
            }
        }
        return where + ": \"" + value + "\" is not Fast, Median, Slow or empty";
    }
    // Only a target can be cleared this way. An empty dwell goes on to the number reader below, as
    // a dwell has no empty state.
    if (index.column() < sequence::kChannels && value.isEmpty()) {
        point.targets[static_cast<std::size_t>(index.column())].reset();
        return {};
    }
    const std::optional<double> number = read_typed_number(value.toStdString());
    if (!number) return where + ": \"" + value + "\" is not a number";
    if (index.column() < sequence::kChannels) {
        point.targets[static_cast<std::size_t>(index.column())] = *number;
    } else {
        point.dwell = *number;
    }
    return {};
}

bool SequenceTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.row() >= rowCount()) return false;
    Sequence edited = runner_.sequence();
    SequencePoint& point = edited.points[static_cast<std::size_t>(index.row())];
    QString why = edited_point(index, value.toString(), point);
    // `point` refers into `edited`, which is moved away here, so it must not be used after this
    // line.
    if (why.isEmpty()) why = apply(std::move(edited));
    if (!why.isEmpty()) {
        emit refused(why);
        return false;
    }
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

// Checks the whole sequence and not just the part edited, because the runner takes it as a whole.
QString SequenceTableModel::refusal(const Sequence& edited) const {
    if (runner_.active()) return "A run is under way: the sequence changes once it is over";
    try {
        sequence::check_bounds(edited);
    } catch (const sequence::SequenceError& error) {
        return error.what();
    }
    return {};
}

// The refusal comes before `before`: once a view has been told that rows are about to change, they
// must change. applying_ is set only around the runner's call, so that changes from elsewhere
// still reset the table.
QString SequenceTableModel::apply(Sequence edited, const std::function<void()>& before,
                                  const std::function<void()>& after) {
    if (QString why = refusal(edited); !why.isEmpty()) return why;
    if (before) before();
    applying_ = true;
    runner_.set_sequence(std::move(edited));
    applying_ = false;
    if (after) after();
    return {};
}

QString SequenceTableModel::insert_point(int row, const SequencePoint& point) {
    // A row outside the table is moved to the nearer end: with 4 points, row 9 inserts at 4, after
    // the last.
    row = std::clamp(row, 0, rowCount());
    Sequence edited = runner_.sequence();
    edited.points.insert(edited.points.begin() + row, point);
    return apply(
        std::move(edited), [&] { beginInsertRows({}, row, row); }, [&] { endInsertRows(); });
}

QString SequenceTableModel::append(const std::vector<SequencePoint>& points) {
    // Without this, `last` would be one less than `first`, which beginInsertRows does not accept.
    // With 4 rows and 3 new points, the new rows are 4 to 6.
    if (points.empty()) return {};
    Sequence edited = runner_.sequence();
    try {
        sequence::append(edited, points);
    } catch (const sequence::SequenceError& error) {
        return error.what();
    }
    const int first = rowCount();
    const int last = first + static_cast<int>(points.size()) - 1;
    return apply(
        std::move(edited), [&] { beginInsertRows({}, first, last); }, [&] { endInsertRows(); });
}

QString SequenceTableModel::remove_points(int row, int count) {
    // A range that does not fit the table changes nothing and is no refusal. The last row given to
    // Qt is included: row 2 with count 3 removes 2 to 4.
    if (row < 0 || count <= 0 || row + count > rowCount()) return {};
    Sequence edited = runner_.sequence();
    edited.points.erase(edited.points.begin() + row, edited.points.begin() + row + count);
    return apply(
        std::move(edited), [&] { beginRemoveRows({}, row, row + count - 1); }, [&] { endRemoveRows(); });
}

QString SequenceTableModel::move_point(int row, int direction) {
    const int other = row + direction;
    if (row < 0 || row >= rowCount() || other < 0 || other >= rowCount() || other == row) return {};
    Sequence edited = runner_.sequence();
    // Swapping equals moving one row only between neighbours, so `direction` has to be -1 or 1.
    // Row 1 going down gives other 2 and destination 3; going up, it gives 0 and 0. Past either
    // end, the check above has already returned "".
    std::swap(edited.points[static_cast<std::size_t>(row)], edited.points[static_cast<std::size_t>(other)]);
    // Qt's destination is the row the moved one goes before.
    const int destination = direction > 0 ? other + 1 : other;
    return apply(
        std::move(edited), [&] { beginMoveRows({}, row, row, {}, destination); }, [&] { endMoveRows(); });
}

// `edit` must leave the number of points alone, because no row signals go out here and the reset
// is held back by applying_. An edit that changes nothing returns "" before the refusal is asked
// for, so even during a run it brings no message.
QString SequenceTableModel::change(const std::function<void(Sequence&)>& edit) {
    Sequence edited = runner_.sequence();
    edit(edited);
    if (edited == runner_.sequence()) return {};
    return apply(std::move(edited));
}

}  // namespace kvtrn5
