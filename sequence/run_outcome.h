#pragma once
// How a run ended: every run ends in exactly one of these, and nothing is
// reported done that was not done.
#include <cstddef>
#include <string>

namespace kvtrn5::sequence {

struct RunOutcome {
    enum class Kind {
        Completed,  // every point, then the end behaviour
        Aborted,    // stopped when asked, after `done` points; then the abort behaviour
        Failed,     // stopped by a fault at point `done` + 1 (or in the end's moves)
    };
    Kind kind = Kind::Completed;
    std::size_t done = 0;   // points of the run done and logged
    std::size_t total = 0;  // points of the whole run (points times passes)
    std::string reason;     // why it failed or was aborted; may be empty for an abort

    // "completed 37 of 37", "aborted after 5 of 37", "failed at point 6 of
    // 37: <reason>"; a failure in the end's moves: "failed after 37 of 37: <reason>".
    std::string text() const;
    bool operator==(const RunOutcome&) const = default;
};

// The first word of the text: "completed", "aborted", "failed".
const char* outcome_word(RunOutcome::Kind kind);

}  // namespace kvtrn5::sequence
