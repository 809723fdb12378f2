#pragma once
// The sequence run's clause for the status bars (the control window's and
// the sequence editor's): point k of N, the pass, the time left; a pause or
// an abort asked for during a move, with that move's time left.
#include <QString>

namespace kvtrn5 {

class Session;
namespace sequence {
class SequenceRunner;
}

// "" while there is nothing to say (no run since the start).
QString sequence_clause(const sequence::SequenceRunner& runner, const Session& session);

}  // namespace kvtrn5
