#pragma once
// One line of SCPI from a remote client to typed commands.
//
// A line holds program message units separated by ';'. Each unit is a header
// (a common command "*IDN?" or a path of nodes "MOT2:JOG", '?' for a query)
// and its parameters after white space, separated by commas. A header without
// a leading ':' continues from the path of the unit before it, less that
// unit's last node: "MOT1:MOVE 30;STOP" stops channel 1. Common commands
// leave the path alone; each line starts at the root.
//
// The parser checks headers, forms and the count and kind of parameters;
// what a number means is left to the session that executes the commands.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.h"
#include "scpi_error.h"

namespace kvtrn5::remote {

struct Command {
    Op op = Op::Identify;
    int channel = 0;    // 1..max_channel for the motor commands, 0 for the others
    std::string text;   // Position, Move: the number as written; Connect: the port (empty: the selected one);
                        // SetType: "TS-HLQ" or "RBX-ONK"; SetSpeedLevel: "FAST", "MEDIAN" or "SLOW";
                        // Jog: "FORWARD" or "BACKWARD"; SetLimits: the low limit as written;
                        // SetLimitState: "ON" or "OFF"; the presets' commands: the name;
                        // SetSequenceRepeat, SetSequenceWait: the number as written;
                        // SetSequenceEnd, SetSequenceAbortEnd: "STAY", "START" or a position's name
    int direction = 0;  // Jog: 1 forward, -1 backward
    std::optional<SpeedLevel> level;  // SetSpeedLevel: the level `text` names
    std::optional<MotorType> type;    // SetType: the type `text` names
    std::string high;                 // SetLimits: the high limit as written
    std::optional<bool> on;           // SetLimitState: whether `text` is ON
    std::vector<std::string> values;  // SequenceAppend, SequenceScan: the numbers as written, in order
    bool named = false;               // SetSequenceEnd, SetSequenceAbortEnd: `text` is a named position's
                                      // name, not "STAY" or "START"

    friend bool operator==(const Command&, const Command&) = default;
};

struct ParsedLine {
    // The units before the first that failed, in order; they are to be run.
    std::vector<Command> commands;
    // What was wrong with the first unit that failed; the rest of the line is
    // discarded.
    std::optional<ScpiError> error;
};

// `line` is one line without its limit checked (the server holds lines to
// 1 KiB); a final "\n", "\r" or "\r\n" is ignored.
ParsedLine parse_line(std::string_view line);

// The command as one unit in long form from the root, which parse_line reads
// back as the same command: ":MOTOR2:POSITION 30", ":SYSTEM:CONNECT \"/dev/ttyUSB0\"".
std::string format_command(const Command& command);

}  // namespace kvtrn5::remote
