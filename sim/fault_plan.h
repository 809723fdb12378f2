#pragma once
// The misbehaviour the unit has been told to show: faults armed with their
// parameters until the exchange they strike, and the shape they give a
// reply, as a list of pieces with the times they may go out. Plain data: no
// lock, no descriptor, no clock read.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller_sim.h"
#include "protocol.h"

namespace kvtrn5::sim {

// One piece of a reply on the line, sent in order after the one before.
struct ReplyPiece {
    enum class Fill {
        Text,      // `text`
        LongLine,  // `size` bytes of '~' ending in CR LF, made as they are sent
        Noise,     // `size` bytes of "# noise" lines, made as they are sent
    };
    Fill fill = Fill::Text;
    std::string text;
    std::size_t size = 0;
    // Its first byte goes out no earlier than this; the default (the clock's
    // epoch) lets it follow the bytes before it at once.
    Clock::time_point not_before{};
    // When set, not_before is this long after the last byte before it is
    // complete on the wire (known only once that has been sent).
    std::optional<Clock::duration> after_line_free;
};

class FaultPlan {
public:
    // The parameters have passed check_fault_params.
    void arm(Fault fault, const FaultParams& params);

    // Whether the unit answers at all: not when silent, nor once a stalled
    // move has stopped it.
    bool answers() const { return !silent_ && !stalled_; }
    // Whether the next move stalls; it strikes once, on a move that starts.
    bool stall_armed() const { return armed_.stall; }
    void stall_struck() { armed_.stall = false; }
    // A stalled move has come to its dead stop: no answers from now on.
    void note_stalled() { stalled_ = true; }
    bool stalled() const { return stalled_; }

    // The reply to a request of `kind` whose data lines are `data`; `moved`
    // for a move that has ended. `ready` is when the reply could start (a
    // move's end), `command_end` when the command's last byte came in.
    // Takes the faults it uses.
    std::vector<ReplyPiece> shape(Kind kind, bool moved, std::vector<std::string> data, Clock::time_point ready,
                                  Clock::time_point command_end);

    // Hang-up: counts the commands dealt with after HangUpAfterCommands.
    void count_command() {
        if (hang_countdown_ > 0) --hang_countdown_;
    }
    bool hang_up_due() const { return hang_countdown_ == 0; }
    void note_hung_up() { hung_up_ = true; }
    bool hung_up() const { return hung_up_; }

    // Chatter: bytes/s, 0 for none; the arming changes each time it is armed
    // or ended, so that its clock starts afresh.
    double chatter_rate() const { return armed_.chatter_rate; }
    unsigned chatter_arming() const { return armed_.chatter_arming; }

private:
    struct SplitEnd {
        Clock::duration at;   // command to "E"
        Clock::duration gap;  // "E" complete to "ND\r\n"
    };
    // Faults waiting for the exchange they strike.
    struct Armed {
        bool non_ascii = false;
        bool position_word = false;
        bool no_token = false;
        bool garbage = false;
        bool stall = false;
        std::optional<Clock::duration> split_line;  // pause between the parts
        std::optional<Clock::duration> late;        // command to first reply byte
        std::optional<SplitEnd> split_end;
        std::size_t long_line = 0;  // bytes; 0 = none
        std::size_t flood = 0;      // bytes; 0 = none
        double chatter_rate = 0;    // bytes/s; 0 = none
        unsigned chatter_arming = 0;
    };

    std::vector<std::string> shape_data(Kind kind, std::vector<std::string> data);
    void add_lines(std::vector<ReplyPiece>& pieces, const std::vector<std::string>& data,
                   std::optional<Clock::duration> split_line, Clock::time_point at);

    Armed armed_;
    bool silent_ = false;
    bool stalled_ = false;
    int hang_countdown_ = -1;  // commands left before the port vanishes; -1 = never
    bool hung_up_ = false;
};

}  // namespace kvtrn5::sim
