#pragma once
// The points of the runner's sequence as a table: a column per motor (an
// absolute angle in degrees; empty: the point leaves that motor), the speed
// level (empty: the speed in force stays) and the dwell in seconds. Every
// edit goes to the runner at once, which refuses it while a run is under
// way or when it would put the sequence out of bounds; a sequence changed
// elsewhere (a file, a remote client, a resumed run) shows here.
#include <QAbstractTableModel>
#include <QString>
#include <functional>
#include <vector>

#include "sequence.h"

namespace kvtrn5::sequence {
class SequenceRunner;
}

namespace kvtrn5 {

class SequenceTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int kSpeedColumn = sequence::kChannels;
    static constexpr int kDwellColumn = sequence::kChannels + 1;
    static constexpr int kColumns = sequence::kChannels + 2;

    explicit SequenceTableModel(sequence::SequenceRunner& runner, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Each returns why the change was refused, or "" when it was made.
    QString insert_point(int row, const sequence::SequencePoint& point);
    QString append(const std::vector<sequence::SequencePoint>& points);
    QString remove_points(int row, int count);
    // Swaps the point at `row` with its neighbour above (-1) or below (+1).
    QString move_point(int row, int direction);
    // Any other change of the sequence (its repeat, its end behaviours).
    QString change(const std::function<void(sequence::Sequence&)>& edit);

signals:
    // An edit of a cell that could not be kept, and why.
    void refused(const QString& why);

private:
    // Why `edited` cannot replace the runner's sequence; "" when it can.
    QString refusal(const sequence::Sequence& edited) const;
    // Gives the runner `edited`, with `before` and `after` around it (the
    // model's signals); nothing when refused.
    QString apply(sequence::Sequence edited, const std::function<void()>& before = {},
                  const std::function<void()>& after = {});
    // The point with the cell's text in place; none when the text is not one.
    QString edited_point(const QModelIndex& index, const QString& text, sequence::SequencePoint& point) const;

    sequence::SequenceRunner& runner_;
    bool applying_ = false;  // the runner's change is this model's own
};

}  // namespace kvtrn5
