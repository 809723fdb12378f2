/*
 * Holds the armed faults and turns a reply's data lines into timed pieces for a sender to put on
 * the line. Arming only records a fault; shaping a reply takes the ones that fit it, clearing each
 * as it is taken, so that it strikes once. A fault that does not fit the reply stays armed for a
 * later one. Silence, chatter and the hang-up countdown are not used up by shaping.
 */
#include "fault_plan.h"

#include <algorithm>
#include <utility>

namespace kvtrn5::sim {

void FaultPlan::arm(Fault fault, const FaultParams& params) {
    Armed& f = armed_;
    switch (fault) {
        case Fault::None: {
            // The count must survive the reset below: starting again from 0 could repeat a number
            // already seen, and a change of chatter would go unnoticed.
            const unsigned arming = f.chatter_arming + 1;  // stops chatter's clock too
            f = {};
            f.chatter_arming = arming;
            silent_ = false;
            // Once the port has gone, disarming does not bring it back. A stalled unit stays
            // stalled too, as stalled_ is not touched here.
            if (!hung_up_) hang_countdown_ = -1;
            break;
        }
        case Fault::Silent: silent_ = true; break;
        case Fault::NonAsciiByte: f.non_ascii = true; break;
        case Fault::PositionWithoutNumber: f.position_word = true; break;
        case Fault::NoToken: f.no_token = true; break;
        case Fault::SplitReplyLine: f.split_line = params.split_pause; break;
        case Fault::StallInMove: f.stall = true; break;
        case Fault::GarbageLines: f.garbage = true; break;
        // With 0 the hang-up is due at once; -1 is never counted down, so it never becomes due.
        case Fault::HangUpAfterCommands: hang_countdown_ = params.after_commands; break;
        case Fault::LateReply: f.late = params.delay; break;
        case Fault::SplitEnd: f.split_end = SplitEnd{params.end_at, params.end_gap}; break;
        case Fault::Chatter:
            f.chatter_rate = params.chatter_rate;
            ++f.chatter_arming;
            break;
        case Fault::LongLine: f.long_line = params.long_line; break;
        case Fault::FloodMove: f.flood = params.flood_bytes; break;
    }
}

std::vector<std::string> FaultPlan::shape_data(Kind kind, std::vector<std::string> data) {
    Armed& f = armed_;
    // The kind is tested first, so that a reply of another kind does not use the fault up. The
    // same holds for the next line.
    if (kind == Kind::Position && std::exchange(f.position_word, false)) data = {"pos?"};
    if ((kind == Kind::Position || kind == Kind::Speed) && std::exchange(f.no_token, false)) data.clear();
    // The byte goes in the middle of the first line: "1234" has 4 characters, so it lands at index
    // 2, between "12" and "34". A reply without data gets a line of its own for it, which then
    // counts as data for the faults that need some.
    if (std::exchange(f.non_ascii, false)) {
        if (data.empty())
            data.emplace_back("\xB0");
        else
            data[0].insert(data[0].size() / 2, 1, '\xB0');
    }
    if (!data.empty() && std::exchange(f.garbage, false)) {
        // Noise on a long or badly shielded cable: a burst before the data
        // and a stray line after it.
        data.insert(data.begin(), {"~#\x1f%", "~~", ")(*&^", "noise", "#"});
        data.emplace_back("~");
    }
    return data;
}

void FaultPlan::add_lines(std::vector<ReplyPiece>& pieces, const std::vector<std::string>& data,
                          std::optional<Clock::duration> split_line, Clock::time_point at) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::string line = data[i] + "\r\n";
        if (i == 0 && split_line) {
            // "1234" is cut into "12" and "34" with its CR LF. The minimum of 1 keeps the first
            // part from being empty: "7" goes out as "7", then CR LF.
            const std::size_t cut = std::max<std::size_t>(1, data[i].size() / 2);
            pieces.push_back({ReplyPiece::Fill::Text, line.substr(0, cut), 0, at, std::nullopt});
            pieces.push_back({ReplyPiece::Fill::Text, line.substr(cut), 0, {}, *split_line});
        } else {
            pieces.push_back({ReplyPiece::Fill::Text, std::move(line), 0, at, std::nullopt});
        }
        // Only the first piece carries the start time; the rest follow on directly.
        at = {};
    }
}

std::vector<ReplyPiece> FaultPlan::shape(Kind kind, bool moved, std::vector<std::string> data, Clock::time_point ready,
                                         Clock::time_point command_end) {
    Armed& f = armed_;
    data = shape_data(kind, std::move(data));
    const bool has_data = !data.empty();
    // Judged after shape_data, which may have removed or added lines. Without data the split and
    // the long line stay armed.
    const auto split_line = has_data ? std::exchange(f.split_line, std::nullopt) : std::nullopt;
    const std::size_t long_line = has_data ? std::exchange(f.long_line, 0) : 0;
    const std::size_t flood = moved ? std::exchange(f.flood, 0) : 0;
    const auto late = std::exchange(f.late, std::nullopt);
    const auto split_end = std::exchange(f.split_end, std::nullopt);

    std::vector<ReplyPiece> pieces;
    // A delay can only push the start back: with the reply ready 500 ms after the command, a delay
    // of 200 ms changes nothing, while 700 ms wins.
    auto at = late ? std::max(ready, command_end + *late) : ready;
    if (long_line > 0) {
        // Two bytes more for the CR LF, so a size of 100 means 100 '~' and 102 bytes in all.
        pieces.push_back({ReplyPiece::Fill::LongLine, {}, long_line + 2, at, std::nullopt});
        at = {};
    }
    if (flood > 0) {
        pieces.push_back({ReplyPiece::Fill::Noise, {}, flood, at, std::nullopt});
        at = {};
    }
    add_lines(pieces, data, split_line, at);
    // add_lines had its own copy of the time. With no piece before it, END still has to wait for
    // the start time.
    if (has_data) at = {};
    if (split_end) {
        // After other pieces `at` is the epoch, so the command's end plus the set time decides;
        // the order of the pieces still keeps "E" behind them.
        pieces.push_back({ReplyPiece::Fill::Text, "E", 0, std::max(at, command_end + split_end->at), std::nullopt});
        pieces.push_back({ReplyPiece::Fill::Text, "ND\r\n", 0, {}, split_end->gap});
    } else {
        pieces.push_back({ReplyPiece::Fill::Text, "END\r\n", 0, at, std::nullopt});
    }
    return pieces;
}

}  // namespace kvtrn5::sim
