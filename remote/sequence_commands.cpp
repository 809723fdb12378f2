// What the sequence's commands do: edit the program's one sequence, start,
// pause, continue, abort and resume its run, and tell how it goes. The runner
// makes the session requests; a refusal goes to the error queue with nothing
// sent.
#include <cmath>

#include "number_format.h"
#include "remote_client.h"
#include "scan_generators.h"
#include "scpi_numbers.h"
#include "scpi_string.h"
#include "typed_number.h"

namespace kvtrn5::remote {
namespace {

using sequence::CheckFailure;
using sequence::EndBehaviour;
using sequence::EndMove;
using sequence::Sequence;
using sequence::SequenceError;
using sequence::SequencePoint;

// A number a client wrote that the command cannot take; the error says why.
struct BadNumber {
    int code;
    std::string why;
};

// Matches nan in either case. The length is tested first, so the three indexed characters exist.
bool is_nan_word(const std::string& text) {
    return text.size() == 3 && (text[0] == 'N' || text[0] == 'n') && (text[1] == 'A' || text[1] == 'a') &&
           (text[2] == 'N' || text[2] == 'n');
}

// Read as the window reads a typed number; finite, or the reason it is not.
double finite_number(const std::string& text) {
    // Two refusals are kept apart: text that does not read as a number is a type error, while one
    // that reads but is not finite is a range error.
    const std::optional<double> value = read_typed_number(text);
    if (!value) throw BadNumber{error_code::data_type_error, "not a number: " + text};
    if (!std::isfinite(*value)) throw BadNumber{error_code::data_out_of_range, "too large: " + text};
    return *value;
}

// Both bounds are allowed, and the form does not matter: 2.0 passes as 2, while 2.5 fails the
// floor comparison. `what` names the value in the message.
long long whole_number(const std::string& text, long long low, long long high, const char* what) {
    const double value = finite_number(text);
    // The range is tested on the double before the cast, since casting a double that long long
    // cannot hold is undefined.
    if (value != std::floor(value) || value < static_cast<double>(low) || value > static_cast<double>(high)) {
        throw BadNumber{error_code::data_out_of_range, std::string(what) + " " + text + " is not a whole number from " +
                                                           std::to_string(low) + " to " + std::to_string(high)};
    }
    return static_cast<long long>(value);
}

// The dwell is a trailing value that may be left out, which means 0. Its place differs: index 3
// after an appended point, index 4 after a scan.
double dwell_of(const std::vector<std::string>& values, std::size_t at) {
    return values.size() > at ? finite_number(values[at]) : 0.0;
}

// Needs at least three values, one per channel, as they are indexed without a size test. The
// values 10, NAN, 5, 2 set the first target to 10 and the third to 5, leave the second unset, and
// dwell 2.
SequencePoint appended_point(const std::vector<std::string>& values) {
    SequencePoint point;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!is_nan_word(values[i])) point.targets[i] = finite_number(values[i]);
    }
    point.dwell = dwell_of(values, 3);
    return point;
}

// The values are channel, start, stop, step and an optional dwell. Clients count channels from 1
// and the generator from 0, so channel 3 is passed on as 2.
std::vector<SequencePoint> scanned_points(const std::vector<std::string>& values) {
    const auto channel = static_cast<int>(whole_number(values[0], 1, 3, "channel"));
    const double start = finite_number(values[1]);
    const double stop = finite_number(values[2]);
    const double step = finite_number(values[3]);
    return sequence::scan(channel - 1, sequence::stepped_angles(start, stop, step), dwell_of(values, 4));
}

// A named command carries a position's name in its text; otherwise the text is a keyword. Any
// keyword but START means stay, so a further keyword needs a case of its own here.
EndBehaviour end_behaviour(const Command& command) {
    if (command.named) return EndBehaviour{EndMove::Position, command.text};
    return EndBehaviour{command.text == "START" ? EndMove::BackToStart : EndMove::Stay, {}};
}

// Relies on the order of end_moves: entry 0 is the word for staying, entry 1 the word for going
// back to the start. A position is answered by its quoted name.
std::string end_answer(const EndBehaviour& behaviour) {
    switch (behaviour.move) {
        case EndMove::Stay: return std::string(short_form(end_moves[0]));
        case EndMove::BackToStart: return std::string(short_form(end_moves[1]));
        case EndMove::Position: return quoted_string(behaviour.position);
    }
    // Covers a move outside the three cases, so that every path returns a string.
    return std::string(short_form(end_moves[0]));
}

// An absent time is answered with the not_a_number text, so the client still gets a reply.
std::string seconds_answer(const std::optional<double>& seconds) {
    return seconds ? format_fixed(*seconds, 1) : std::string(not_a_number);
}

// A path a client can be told of: SCPI string data is printable ASCII.
std::string path_answer(const std::filesystem::path& path) {
    const std::string text = path.string();
    for (const char c : text) {
        // Where char is signed, a byte of 0x80 or more is negative and fails the first test; where
        // it is unsigned, it fails the second. One such byte turns the whole answer into an empty
        // quoted string.
        if (c < 0x20 || c > 0x7e) return "\"\"";
    }
    return quoted_string(text);
}

}  // namespace

void RemoteClient::run_sequence_command(const Command& command, Answers& answers) {
    // Queries leave here first, so the switch below sees only operations that act; those add
    // nothing to the answers.
    if (is_query(command.op)) return run_sequence_query(command, answers);
    switch (command.op) {
        case Op::SequenceRun: return tell_refusal(sequence_.start());
        case Op::SequencePause: return tell_refusal(sequence_.pause());
        case Op::SequenceContinue: return tell_refusal(sequence_.continue_run());
        case Op::SequenceAbort: return tell_refusal(sequence_.abort());
        case Op::SequenceNext: return tell_refusal(sequence_.next());
        case Op::SequenceResume: return tell_refusal(sequence_.resume(false));
        case Op::SequenceResumeForce: return tell_refusal(sequence_.resume(true));
        // Whatever does not steer the run is taken as an edit.
        default: return edit_sequence(command);
    }
}

// Each edit makes a new sequence and hands it over whole: one that breaks a
// bound is refused and the sequence stays as it was.
void RemoteClient::edit_sequence(const Command& command) {
    // Tested before any value is parsed, so during a run even a malformed edit gets the settings
    // conflict.
    if (sequence_.active()) return refuse(error_code::settings_conflict, "a sequence run is under way");
    Sequence edited = sequence_.sequence();
    try {
        switch (command.op) {
            case Op::SequenceClear: edited = Sequence{}; break;
            case Op::SequenceAppend: sequence::append(edited, {appended_point(command.values)}); break;
            case Op::SequenceScan: sequence::append(edited, scanned_points(command.values)); break;
            case Op::SetSequenceRepeat:
                // The upper bound is checked before the narrowing to int.
                edited.repeat = static_cast<int>(whole_number(command.text, 1, sequence::kMaxRepeat, "repeat"));
                break;
            case Op::SetSequenceEnd: edited.at_end = end_behaviour(command); break;
            case Op::SetSequenceAbortEnd: edited.on_abort = end_behaviour(command); break;
            case Op::SetSequenceWait: {
                const double seconds = finite_number(command.text);
                // A time above zero turns the wait on with that timeout: 30 gives {true, 30}. Zero
                // or less turns it off and stores 600, so the timeout held stays positive.
                edited.go_ahead = sequence::GoAhead{seconds > 0.0, seconds > 0.0 ? seconds : 600.0};
                break;
            }
            // Returns before the hand-over, so an operation without a case leaves the sequence
            // untouched.
            default: return;
        }
        // Kept inside the try, so a SequenceError thrown by the hand-over is reported like one
        // from building the points.
        sequence_.set_sequence(std::move(edited));
    } catch (const BadNumber& bad) {
        // A BadNumber brings its own error code, whereas a SequenceError is reported as out of
        // range.
        refuse(bad.code, bad.why);
    } catch (const SequenceError& error) {
        refuse(error_code::data_out_of_range, error.what());
    }
}

void RemoteClient::run_sequence_query(const Command& command, Answers& answers) {
    const Sequence& s = sequence_.sequence();
    switch (command.op) {
        case Op::SequenceCountQuery: answers.add(std::to_string(s.points.size())); return;
        case Op::SequenceRepeatQuery: answers.add(std::to_string(s.repeat)); return;
        case Op::SequenceEndQuery: answers.add(end_answer(s.at_end)); return;
        case Op::SequenceAbortEndQuery: answers.add(end_answer(s.on_abort)); return;
        case Op::SequenceWaitQuery:
            // No wait reads back as 0.0, the value that turns the wait off when it is set.
            answers.add(s.go_ahead.wait ? format_fixed(s.go_ahead.timeout, 1) : std::string("0.0"));
            return;
        case Op::SequenceCheckQuery: {
            const sequence::RunPlan plan = sequence_.check();
            answers.add(plan.ok() ? "1" : "0");
            // The 0 or 1 is answered either way; on a failure the reason also goes to the error
            // queue, where the client can fetch it.
            tell_refusal(plan.failure);
            return;
        }
        case Op::SequenceEstimateQuery: answers.add(seconds_answer(sequence_.estimate())); return;
        case Op::SequenceStateQuery: answers.add(sequence::state_code(sequence_.state())); return;
        case Op::SequencePointQuery: answers.add(std::to_string(sequence_.progress().done)); return;
        case Op::SequenceTimeQuery:
            // Without an active run the time left is 0.0. During a run it may still be unknown,
            // and then seconds_answer gives the not_a_number text.
            answers.add(sequence_.active() ? seconds_answer(sequence_.seconds_left()) : std::string("0.0"));
            return;
        case Op::SequenceLogQuery: answers.add(path_answer(sequence_.log_file())); return;
        default: return;
    }
}

// Takes a runner call's result as it comes: empty means accepted and does nothing. Of the failure
// kinds only OutOfRange has its own code; the others are reported as a settings conflict.
void RemoteClient::tell_refusal(const std::optional<CheckFailure>& refused) {
    if (!refused) return;
    refuse(
        refused->kind == CheckFailure::Kind::OutOfRange ? error_code::data_out_of_range : error_code::settings_conflict,
        refused->text);
}

}  // namespace kvtrn5::remote
