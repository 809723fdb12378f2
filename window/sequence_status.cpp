#include "sequence_status.h"

#include <chrono>

#include "sequence_runner.h"
#include "session.h"

namespace kvtrn5 {

QString sequence_clause(const sequence::SequenceRunner& runner, const Session& session) {
    QString line = runner.status_line();
    const sequence::RunProgress progress = runner.progress();
    // The runner knows the point's time; the move under way, its own.
    if ((progress.pausing || progress.aborting) && line.endsWith("after this move") && session.move_progress()) {
        if (const auto left = session.move_progress()->seconds_left(std::chrono::steady_clock::now())) {
            line += ", " + QString::fromStdString(sequence::about(*left));
        }
    }
    return line;
}

}  // namespace kvtrn5
