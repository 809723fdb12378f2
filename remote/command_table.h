#pragma once
// The remote control's commands: one row per header, as a lab script writes
// it. Each node of a header has a long form and a short form, the short form
// being the capitals of the long one ("MOTor" is MOT or MOTOR in any case);
// a node in [ ] may be left out; "<n>" marks the channel suffix 1..3 (none
// means 1). The parser resolves headers against this table, and docs/remote.md's
// command list is written from it.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "motor_types.h"
#include "speed_levels.h"

namespace kvtrn5::remote {

enum class Op {
    Identify,
    ClearStatus,
    OperationCompleteQuery,
    OperationComplete,
    Wait,
    NextError,
    Version,
    Connect,
    Disconnect,
    ConnectionState,
    Ports,
    AngleQuery,
    StepsQuery,
    StateQuery,
    Position,
    Move,
    Reset,
    Jog,
    Stop,
    SetType,
    TypeQuery,
    SetSpeedLevel,
    SpeedLevelQuery,
    PulseQuery,
    Save,
    Clear,
    TimeLeftQuery,
    ProgressQuery,
    SetLimits,
    LimitsQuery,
    SetLimitState,
    LimitStateQuery,
    RecallPreset,
    SavePreset,
    DeletePreset,
    PresetCatalog,
    SequenceClear,
    SequenceAppend,
    SequenceScan,
    SequenceCountQuery,
    SetSequenceRepeat,
    SequenceRepeatQuery,
    SetSequenceEnd,
    SequenceEndQuery,
    SetSequenceAbortEnd,
    SequenceAbortEndQuery,
    SetSequenceWait,
    SequenceWaitQuery,
    SequenceCheckQuery,
    SequenceEstimateQuery,
    SequenceRun,
    SequencePause,
    SequenceContinue,
    SequenceAbort,
    SequenceNext,
    SequenceResume,
    SequenceResumeForce,
    SequenceStateQuery,
    SequencePointQuery,
    SequenceTimeQuery,
    SequenceLogQuery,
};

// What the set form of a header takes; queries take no parameter.
enum class Parameter {
    None,
    Number,        // one unquoted token, passed on as text: the session reads numbers its own way
    OptionalPort,  // nothing, or one quoted string: the port path
    Direction,     // one of jog_directions
    SpeedLevel,    // one of speed_levels
    MotorType,     // one of motor_types, quoted or not
    NumberPair,    // two unquoted tokens, passed on as text: the low and the high limit
    Boolean,       // ON, OFF, 1 or 0
    Name,          // one quoted string: a named position
    PointAngles,   // three unquoted tokens (degrees, NAN leaves the channel), a fourth optional (dwell, s)
    ScanRange,     // four unquoted tokens (channel, start, stop, step), a fifth optional (dwell, s)
    EndBehaviour,  // one of end_moves, or one quoted string: a named position
};

struct CommandSpec {
    std::string_view header;  // e.g. "MOTor<n>:POSition", "SYSTem:ERRor[:NEXT]", "*IDN"
    std::optional<Op> set;    // the header without '?'; none: only the query exists
    std::optional<Op> query;  // the header with '?'; none: only the set form exists
    Parameter parameter;
    std::string_view meaning;  // Markdown, as in docs/remote.md
    std::string_view reply;    // what the query answers, Markdown; empty for set-only headers
};

inline constexpr std::array<std::string_view, 2> jog_directions{"FORWard", "BACKward"};
// The speed levels' SCPI forms, from the session's table of levels.
inline constexpr auto speed_levels = [] {
    std::array<std::string_view, kSpeedLevels.size()> forms{};
    for (std::size_t i = 0; i < forms.size(); ++i) forms[i] = kSpeedLevels[i].scpi;
    return forms;
}();
// The unit names, from the link's table of types. Matched whole
// (case-insensitive): these are unit names, not mnemonics.
inline constexpr auto motor_types = [] {
    std::array<std::string_view, kMotorTypes.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kMotorTypes[i].name;
    return names;
}();
// What MOTor<n>:STATe? answers (the short form): idle, a positioning move or
// a Stop under way, running until its Stop.
inline constexpr std::array<std::string_view, 3> channel_states{"IDLE", "MOVing", "JOGging"};

// Where a sequence's channels go at its end, besides a named position.
inline constexpr std::array<std::string_view, 2> end_moves{"STAY", "STARt"};
inline constexpr int max_channel = 3;

inline constexpr std::array command_table{
    CommandSpec{"*IDN",
                {},
                Op::Identify,
                Parameter::None,
                "Identity.",
                "`KAVRO,KV-TRN5,0,0.1.0`: maker, model, serial number (0: unknown), program version."},
    CommandSpec{"*CLS", Op::ClearStatus, {}, Parameter::None, "Clears the error queue.", ""},
    CommandSpec{"*OPC", Op::OperationComplete, Op::OperationCompleteQuery, Parameter::None,
                "Set: accepted, changes nothing visible. Query: answers once every earlier command of this "
                "client has finished.",
                "`1`"},
    CommandSpec{
        "*WAI", Op::Wait, {}, Parameter::None, "Waits until every earlier command of this client has finished.", ""},
    CommandSpec{"SYSTem:ERRor[:NEXT]",
                {},
                Op::NextError,
                Parameter::None,
                "Takes the oldest entry from the error queue (10 deep).",
                "`-113,\"Undefined header;MOT9X\"`, or `0,\"No error\"` when the queue is empty."},
    CommandSpec{"SYSTem:VERSion", {}, Op::Version, Parameter::None, "The SCPI version followed.", "`1999.0`"},
    CommandSpec{"SYSTem:CONNect",
                Op::Connect,
                {},
                Parameter::OptionalPort,
                "Connects to the port given, or without one to the selected port.",
                ""},
    CommandSpec{"SYSTem:DISConnect",
                Op::Disconnect,
                {},
                Parameter::None,
                "Stores the positions in the EEPROM and frees the port.",
                ""},
    CommandSpec{"SYSTem:CONNect:STATe",
                {},
                Op::ConnectionState,
                Parameter::None,
                "Whether connected.",
                "`1` connected, `0` not."},
    CommandSpec{"SYSTem:PORTs",
                {},
                Op::Ports,
                Parameter::None,
                "The ports one may connect to, as last scanned; asking scans again in the background, so a port "
                "plugged in since shows in the next answer.",
                "Strings separated by commas: `\"/dev/ttyUSB0\",\"/dev/ttyUSB1\"`; `\"\"` when there is none."},
    CommandSpec{"MOTor<n>:ANGle",
                {},
                Op::AngleQuery,
                Parameter::None,
                "The channel's angle.",
                "Degrees, unrounded: `29.99580744749781`."},
    CommandSpec{
        "MOTor<n>:STEPs", {}, Op::StepsQuery, Parameter::None, "The channel's step count.", "An integer: `3148`."},
    CommandSpec{"MOTor<n>:STATe",
                {},
                Op::StateQuery,
                Parameter::None,
                "What the channel is doing, whoever asked for it: another client can wait for a move to end.",
                "`IDLE`; `MOV` from the acceptance of a move or a `STOP` until it has ended; `JOG` from `JOG` "
                "until its `STOP`."},
    CommandSpec{"MOTor<n>:POSition",
                Op::Position,
                {},
                Parameter::Number,
                "Moves to that absolute angle (the window's *Pos_run*).",
                ""},
    CommandSpec{"MOTor<n>:MOVe", Op::Move, {}, Parameter::Number, "Moves by that relative angle (*Move_run*).", ""},
    CommandSpec{"MOTor<n>:RESet", Op::Reset, {}, Parameter::None, "Returns the channel to zero (*Reset*).", ""},
    CommandSpec{"MOTor<n>:JOG",
                Op::Jog,
                {},
                Parameter::Direction,
                "Runs the channel until its `STOP` (*Forward*, *Backward*).",
                ""},
    CommandSpec{"MOTor<n>:STOP", Op::Stop, {}, Parameter::None, "Stops the channel.", ""},
    CommandSpec{"MOTor<n>:TYPE", Op::SetType, Op::TypeQuery, Parameter::MotorType,
                "The channel's unit; settable while disconnected.", "A string: `\"TS-HLQ\"`."},
    CommandSpec{"SPEed[:LEVel]", Op::SetSpeedLevel, Op::SpeedLevelQuery, Parameter::SpeedLevel,
                "The speed level (*SetSpeed*).", "`FAST`, `MED` or `SLOW`."},
    CommandSpec{
        "SPEed:PULSe", {}, Op::PulseQuery, Parameter::None, "The controller's pulse duration.", "An integer: `80`."},
    CommandSpec{"POSition:SAVE",
                Op::Save,
                {},
                Parameter::None,
                "Stores the three positions in the controller's EEPROM (*Save_all*).",
                ""},
    CommandSpec{
        "POSition:CLEar", Op::Clear, {}, Parameter::None, "Makes the current positions zero (*Clear_all*).", ""},
    CommandSpec{"MOTor<n>:TIMe[:REMaining]",
                {},
                Op::TimeLeftQuery,
                Parameter::None,
                "Seconds the channel's move has still to go, by the estimate learned from earlier moves at the "
                "same speed.",
                "Seconds to 0.1: `3.1`; `0.0` when the channel stands still (and once the estimate is due, until "
                "the move ends); `9.91E+37` (not a number) when it is not known: before a move at this speed has "
                "been seen, while the move waits its turn, while jogging."},
    CommandSpec{"MOTor<n>:PROGress",
                {},
                Op::ProgressQuery,
                Parameter::None,
                "How much of the channel's move is done, by the same estimate.",
                "0 to 1, to 0.001: `0.25`; `1.0` when the channel stands still; `9.91E+37` when not known."},
    CommandSpec{"MOTor<n>:LIMit", Op::SetLimits, Op::LimitsQuery, Parameter::NumberPair,
                "The channel's soft limits: the lowest and highest absolute angle it may be sent to, each within "
                "±720 degrees, low not above high. Kept per controller and channel with the settings (`-250` when they "
                "cannot be); setting them leaves "
                "them on or off as they were (off for a channel that had none).",
                "`-10.0,30.0`; `-9.9E+37,9.9E+37` (minus and plus infinity) when the channel has none."},
    CommandSpec{"MOTor<n>:LIMit:STATe", Op::SetLimitState, Op::LimitStateQuery, Parameter::Boolean,
                "Switches the channel's limits on or off. While on, a move whose end lies outside them is refused "
                "and nothing is sent, and `JOG` is refused.",
                "`1` on, `0` off."},
    CommandSpec{"POSition:PRESet:RECall",
                Op::RecallPreset,
                {},
                Parameter::Name,
                "Moves each channel the named position names to its angle, channel 1 first, as one request; "
                "refused whole when one of them lies outside its limits.",
                ""},
    CommandSpec{"POSition:PRESet:SAVE",
                Op::SavePreset,
                {},
                Parameter::Name,
                "Keeps the three channels' angles under that name, once this client's earlier commands have "
                "finished; replaces a position of the same name.",
                ""},
    CommandSpec{"POSition:PRESet:DELete", Op::DeletePreset, {}, Parameter::Name, "Forgets the named position.", ""},
    CommandSpec{"POSition:PRESet:CATalog",
                {},
                Op::PresetCatalog,
                Parameter::None,
                "The named positions, in their order (the window's *Positions* menu).",
                "Strings separated by commas: `\"crossed\",\"parallel\"`; `\"\"` when there is none."},
    CommandSpec{"SEQuence:CLEar",
                Op::SequenceClear,
                {},
                Parameter::None,
                "Empties the sequence: no points, one pass, stay at the end and on an abort, no wait for a go-ahead.",
                ""},
    CommandSpec{"SEQuence:APPend",
                Op::SequenceAppend,
                {},
                Parameter::PointAngles,
                "Appends a point: an absolute angle for each channel (`NAN` leaves the channel where it is), and the "
                "seconds to dwell after its moves (0 when left out).",
                ""},
    CommandSpec{"SEQuence:SCAN",
                Op::SequenceScan,
                {},
                Parameter::ScanRange,
                "Appends a one-channel scan: channel `<n>` from `<start>` towards `<stop>` in steps of `<step>` "
                "degrees (the stop included when a whole number of steps reaches it), each point with that dwell.",
                ""},
    CommandSpec{
        "SEQuence:COUNt", {}, Op::SequenceCountQuery, Parameter::None, "The points in one pass.", "An integer: `37`."},
    CommandSpec{"SEQuence:REPeat", Op::SetSequenceRepeat, Op::SequenceRepeatQuery, Parameter::Number,
                "How many passes a run makes, 1 to 10000.", "An integer: `1`."},
    CommandSpec{"SEQuence:END", Op::SetSequenceEnd, Op::SequenceEndQuery, Parameter::EndBehaviour,
                "Where the channels go once a run has completed: `STAY`, back to where they stood at its `STARt`, "
                "or to the named position given.",
                "`STAY`, `STAR`, or the position's name as a string: `\"parked\"`."},
    CommandSpec{"SEQuence:END:ABORt", Op::SetSequenceAbortEnd, Op::SequenceAbortEndQuery, Parameter::EndBehaviour,
                "The same after an abort.", "`STAY`, `STAR`, or the position's name as a string."},
    CommandSpec{"SEQuence:WAIT", Op::SetSequenceWait, Op::SequenceWaitQuery, Parameter::Number,
                "After each point's dwell, wait for `SEQuence:NEXT` at most that many seconds (up to 86400), then "
                "fail the run; `0` waits for nothing.",
                "Seconds: `60.0`; `0.0` when the run does not wait."},
    CommandSpec{"SEQuence:CHECk",
                {},
                Op::SequenceCheckQuery,
                Parameter::None,
                "Checks the run as it would start now, nothing sent: every point's moves from where the channels "
                "stand, against the limits and the ±720 range, the end's and an abort's moves too, and the point "
                "log.",
                "`1` when the run would start; `0` with the reason in the error queue."},
    CommandSpec{"SEQuence:ESTimate",
                {},
                Op::SequenceEstimateQuery,
                Parameter::None,
                "The whole run's time from the speeds learned so far, dwells and the end's moves included, not the "
                "waits for a go-ahead.",
                "Seconds to 0.1: `370.0`; `9.91E+37` when a speed it needs was never seen, or the check fails."},
    CommandSpec{"SEQuence:RUN",
                Op::SequenceRun,
                {},
                Parameter::None,
                "Checks the run and starts it; refused, with nothing sent, when the check fails. Returns at once: "
                "`SEQuence:STATe?` tells how it goes.",
                ""},
    CommandSpec{"SEQuence:PAUSe",
                Op::SequencePause,
                {},
                Parameter::None,
                "Pauses the run once the move under way has ended (a positioning move cannot be stopped).",
                ""},
    CommandSpec{"SEQuence:CONTinue",
                Op::SequenceContinue,
                {},
                Parameter::None,
                "Goes on after a pause, or takes back a pause not yet in effect.",
                ""},
    CommandSpec{"SEQuence:ABORt",
                Op::SequenceAbort,
                {},
                Parameter::None,
                "Stops the run once the move under way has ended (a dwell or a wait for a go-ahead ends at once), "
                "then moves as `SEQuence:END:ABORt` says. On an unfinished run, gives it up.",
                ""},
    CommandSpec{"SEQuence:NEXT",
                Op::SequenceNext,
                {},
                Parameter::None,
                "The go-ahead the run waits for after a point's dwell.",
                ""},
    CommandSpec{"SEQuence:RESume",
                Op::SequenceResume,
                {},
                Parameter::None,
                "Goes on with the run cut short before the program started (`UNF`), after its last logged point, in "
                "the same log; refused when the settings differ from the run's or a channel stands elsewhere than "
                "the run left it.",
                ""},
    CommandSpec{"SEQuence:RESume:FORCe",
                Op::SequenceResumeForce,
                {},
                Parameter::None,
                "The same, going on from where the channels stand although they were moved meanwhile.",
                ""},
    CommandSpec{"SEQuence:STATe",
                {},
                Op::SequenceStateQuery,
                Parameter::None,
                "What the sequence is doing, whoever started it.",
                "`IDLE`; `RUN`; `PAUS`; `WAIT` for a go-ahead; `DONE`, `ABOR` or `FAIL` once the last run ended so; "
                "`UNF`: a run cut short before the program started, which `SEQuence:RESume` continues."},
    CommandSpec{"SEQuence:POINt",
                {},
                Op::SequencePointQuery,
                Parameter::None,
                "The points of the run done and logged, over all its passes.",
                "An integer: `12`."},
    CommandSpec{"SEQuence:TIMe",
                {},
                Op::SequenceTimeQuery,
                Parameter::None,
                "Seconds the run has still to go, at the speeds learned so far.",
                "Seconds to 0.1: `212.4`; `0.0` when no run is under way; `9.91E+37` when not known."},
    CommandSpec{"SEQuence:LOG",
                {},
                Op::SequenceLogQuery,
                Parameter::None,
                "The point log of the run under way or the last one.",
                "A string: `\"/home/lab/.local/state/kvtrn5/runs/run-20240501-140307.csv\"`; `\"\"` when none."},
};

// One node of a header: "MOTor<n>" is {"MOTor", "MOT", optional no, numbered yes}.
struct HeaderNode {
    std::string_view long_form;
    std::string_view short_form;
    bool optional = false;
    bool numbered = false;
};

// The nodes of a table header; a common command ("*IDN") is one node.
std::vector<HeaderNode> header_nodes(std::string_view header);

// The capitals that start a long form: "MOTor" -> "MOT", "FAST" -> "FAST".
std::string_view short_form(std::string_view long_form);

// The table row whose set or query form is `op`.
const CommandSpec& spec_of(Op op);

bool is_query(Op op);
// The motor commands, which carry a channel 1..max_channel.
bool takes_channel(Op op);
// The commands of the sequence (SEQuence:...).
bool is_sequence_command(Op op);

}  // namespace kvtrn5::remote
