#pragma once
// The sequence drawn: each motor's target at each point of a pass (a point
// that leaves a motor has no mark for it), and the points of the pass under
// way that are done, marked as the run goes.
#include <QChartView>
#include <array>
#include <cstddef>

#include "sequence.h"

class QLineSeries;
class QScatterSeries;
class QValueAxis;

namespace kvtrn5 {

class SequencePlot : public QChartView {
public:
    explicit SequencePlot(QWidget* parent);

    // Draws `sequence`'s points afresh, none marked done.
    void show_sequence(const sequence::Sequence& sequence);
    // Marks the first `done` points of the pass as done.
    void mark_done(std::size_t done);
    std::size_t marked_done() const { return done_; }

private:
    sequence::Sequence sequence_;
    std::array<QLineSeries*, sequence::kChannels> targets_{};
    QScatterSeries* done_marks_ = nullptr;
    QValueAxis* points_axis_ = nullptr;
    QValueAxis* degrees_axis_ = nullptr;
    std::size_t done_ = 0;
};

}  // namespace kvtrn5
