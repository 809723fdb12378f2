/*
 * Takes a run that was cut short onward: it words the offer to continue and asks the runner to
 * resume. The runner is first asked with false. Only a refusal over a moved channel leads to a
 * question and a second try with true; other refusals go back to the caller as text.
 */
#include "unfinished_run.h"

#include <string>

#include "sequence_runner.h"

namespace kvtrn5 {
namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// The runner's words when every other check passed and only a channel's place stands in the way.
bool moved_meanwhile(const sequence::CheckFailure& refused) {
    // The match is on the refusal's wording: if the runner's phrase changes, the second question
    // no longer comes up and the refusal is returned as it is.
    return refused.text.find("was moved meanwhile") != std::string::npos;
}

}  // namespace

Question continue_question(const sequence::LoggedRun& run) {
    const QString what = QString("A sequence on this controller was cut short after %1 of %2 points (log %3).")
                             .arg(run.logged_points)
                             .arg(run.sequence.run_points())
                             .arg(text(run.file.string()));
    return Question{"Continue the sequence?",
                    what + "\n\nContinue: it goes on after point " + QString::number(run.logged_points) +
                        ", in the same log.\nLeave it: it stays as it is; a new run closes its log.",
                    "Continue", "Leave it"};
}

std::optional<QString> resume_unfinished_run(sequence::SequenceRunner& runner, const Ask& ask) {
    auto refused = runner.resume(false);
    if (refused && moved_meanwhile(*refused)) {
        if (!ask(Question{"Continue from where the motors stand?",
                          text(refused->text) +
                              ".\n\nContinue anyway: the run goes on from where the motors stand now.\nLeave it: "
                              "nothing moves.",
                          "Continue anyway", "Leave it"})) {
            return std::nullopt;
        }
        refused = runner.resume(true);
    }
    // The second try can be refused too; its reason replaces the first and is not asked about
    // again.
    if (refused) return text(refused->text);
    return std::nullopt;
}

}  // namespace kvtrn5
