#pragma once
// Going on with a run cut short (the runner's state Unfinished), as the
// control window's offer on connecting and the editor's Resume button both
// do it: the runner's own checks first; a channel found elsewhere than the
// run left it is the operator's call, asked once more.
#include <QString>
#include <optional>

#include "question.h"

namespace kvtrn5 {

namespace sequence {
class SequenceRunner;
struct LoggedRun;
}  // namespace sequence

// The first question, when the window offers to go on: where the run was
// cut and its log.
Question continue_question(const sequence::LoggedRun& run);

// Resumes the run cut short, asking whether to go on from where the motors
// stand when one was moved meanwhile. None when the run goes on or the
// operator left it; else the refusal's reason.
std::optional<QString> resume_unfinished_run(sequence::SequenceRunner& runner, const Ask& ask);

}  // namespace kvtrn5
