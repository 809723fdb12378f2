/*
 * Draws a line per motor over the point numbers, and a scatter series for the points done.
 * show_sequence() keeps a copy of the sequence and sets lines and axes from it; mark_done() looks
 * its points up in that copy, so the sequence has to be shown before its progress is marked.
 */
#include "sequence_plot.h"

#include <QChart>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>
#include <algorithm>
#include <memory>

namespace kvtrn5 {

SequencePlot::SequencePlot(QWidget* parent) : QChartView(parent) {
    auto* chart = new QChart;
    chart->setTitle("Targets per point");
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->setMargins(QMargins(4, 4, 4, 4));
    points_axis_ = new QValueAxis(chart);
    points_axis_->setTitleText("point");
    points_axis_->setLabelFormat("%d");
    degrees_axis_ = new QValueAxis(chart);
    degrees_axis_->setTitleText("degrees");
    chart->addAxis(points_axis_, Qt::AlignBottom);
    chart->addAxis(degrees_axis_, Qt::AlignLeft);
    for (int i = 0; i < sequence::kChannels; ++i) {
        targets_[i] = new QLineSeries(chart);
        targets_[i]->setName(QString("Motor%1").arg(i + 1));
        targets_[i]->setPointsVisible(true);
        chart->addSeries(targets_[i]);
    }
    done_marks_ = new QScatterSeries(chart);
    done_marks_->setName("done");
    done_marks_->setMarkerSize(11.0);
    done_marks_->setColor(QColor("#2E8B57"));
    done_marks_->setBorderColor(QColor("#2E8B57"));
    chart->addSeries(done_marks_);
    // attachAxis works only once both the series and the axis belong to the chart, so this comes
    // after all the addSeries and addAxis calls.
    for (QAbstractSeries* series : chart->series()) {
        series->attachAxis(points_axis_);
        series->attachAxis(degrees_axis_);
    }
    // The view made a chart of its own, which setChart hands back to us.
    const std::unique_ptr<QChart> made_by_the_view(this->chart());
    setChart(chart);
    setRenderHint(QPainter::Antialiasing);
    setMinimumSize(360, 260);
    show_sequence({});
}

void SequencePlot::show_sequence(const sequence::Sequence& sequence) {
    sequence_ = sequence;
    double low = 0.0;
    double high = 0.0;
    bool any = false;
    for (int i = 0; i < sequence::kChannels; ++i) {
        QList<QPointF> marks;
        for (std::size_t k = 0; k < sequence.points.size(); ++k) {
            const std::optional<double>& target = sequence.points[k].targets[static_cast<std::size_t>(i)];
            // The point keeps its number though it gets no mark, and the line runs straight from
            // the mark before it to the one after.
            if (!target) continue;
            marks.append(QPointF(static_cast<double>(k + 1), *target));
            // The first target sets both ends, so the zeros above do not count: targets of 40 and
            // 60 give 40 to 60, not 0 to 60.
            low = any ? std::min(low, *target) : *target;
            high = any ? std::max(high, *target) : *target;
            any = true;
        }
        targets_[i]->replace(marks);
    }
    // A twentieth of the span, but at least 1 degree: 0 to 100 is drawn from -5 to 105, and a
    // single angle of 30 from 29 to 31 instead of on an axis of no height.
    const double margin = std::max(1.0, (high - low) * 0.05);
    degrees_axis_->setRange(low - margin, high + margin);
    const int points = static_cast<int>(sequence.points.size());
    // Whole numbers under the ticks: a tick a point while they fit, else round steps.
    points_axis_->setRange(0, std::max(points, 1) + 1);
    // Four points give the range 0 to 5 and 6 ticks; none give 0 to 2 and 3 ticks.
    if (points <= 10) {
        points_axis_->setTickCount(std::max(points, 1) + 2);
    } else {
        points_axis_->applyNiceNumbers();
    }
    // The count and the marks are reset together, since mark_done() returns early when the count
    // is unchanged.
    done_ = 0;
    done_marks_->clear();
}

// A count past the end is cut to the number of points; a smaller count than before draws fewer
// marks.
void SequencePlot::mark_done(std::size_t done) {
    done = std::min(done, sequence_.points.size());
    if (done == done_) return;
    QList<QPointF> marks;
    for (std::size_t k = 0; k < done; ++k) {
        for (const std::optional<double>& target : sequence_.points[k].targets) {
            if (target) marks.append(QPointF(static_cast<double>(k + 1), *target));
        }
    }
    done_marks_->replace(marks);
    done_ = done;
}

}  // namespace kvtrn5
