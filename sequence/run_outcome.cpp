/*
 * Words the result of a run for people: one word for its kind, or a full line with the points
 * done, the total and the reason.
 */
#include "run_outcome.h"

namespace kvtrn5::sequence {

const char* outcome_word(RunOutcome::Kind kind) {
    switch (kind) {
        case RunOutcome::Kind::Completed: return "completed";
        case RunOutcome::Kind::Aborted: return "aborted";
        case RunOutcome::Kind::Failed: return "failed";
    }
    return "failed";
}

std::string RunOutcome::text() const {
    const std::string of = std::to_string(total);
    switch (kind) {
        case Kind::Completed: return "completed " + std::to_string(done) + " of " + of;
        case Kind::Aborted:
            return "aborted after " + std::to_string(done) + " of " + of + (reason.empty() ? "" : ": " + reason);
        case Kind::Failed:
            // With every point done the fault came in the end's moves, so no next point exists to
            // name.
            if (done >= total) return "failed after " + std::to_string(done) + " of " + of + ": " + reason;
            return "failed at point " + std::to_string(done + 1) + " of " + of + ": " + reason;
    }
    return reason;
}

}  // namespace kvtrn5::sequence
