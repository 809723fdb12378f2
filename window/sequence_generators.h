#pragma once
// The sequence editor's generators, a tab each: one motor from a start to a
// stop in steps of so many degrees or in so many points; a grid of two
// motors, optionally as a snake; motors stepped together. "Append" hands
// the points made to `append`, which says why it refused them ("" when it
// took them); a generator's own refusal shows the same way.
#include <QString>
#include <QTabWidget>
#include <functional>
#include <vector>

#include "sequence.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;

namespace kvtrn5 {

struct RangeFields {
    QDoubleSpinBox* start = nullptr;
    QDoubleSpinBox* stop = nullptr;
    QComboBox* by = nullptr;  // "step" or "count"
    QDoubleSpinBox* step = nullptr;
    QSpinBox* count = nullptr;
};

class SequenceGenerators : public QTabWidget {
public:
    using Append = std::function<QString(const std::vector<sequence::SequencePoint>& points)>;

    // `dwell` gives the dwell of the points made.
    SequenceGenerators(QWidget* parent, std::function<double()> dwell, Append append,
                       std::function<void(const QString&)> report);

    // The points each tab makes as its fields stand; throws SequenceError.
    std::vector<sequence::SequencePoint> scan_points() const;
    std::vector<sequence::SequencePoint> grid_points() const;
    std::vector<sequence::SequencePoint> together_points() const;

private:
    QWidget* build_scan();
    QWidget* build_grid();
    QWidget* build_together();
    void make(const std::function<std::vector<sequence::SequencePoint>()>& points);

    std::function<double()> dwell_;
    Append append_;
    std::function<void(const QString&)> report_;

    QComboBox* scan_motor_ = nullptr;
    RangeFields scan_;
    QComboBox* outer_motor_ = nullptr;
    RangeFields outer_;
    QComboBox* inner_motor_ = nullptr;
    RangeFields inner_;
    QCheckBox* snake_ = nullptr;
    std::array<QCheckBox*, sequence::kChannels> together_on_{};
    std::array<QDoubleSpinBox*, sequence::kChannels> together_start_{};
    std::array<QDoubleSpinBox*, sequence::kChannels> together_stop_{};
    QSpinBox* together_count_ = nullptr;
};

}  // namespace kvtrn5
