/*
 * Feeds single SCPI lines to parse_line and compares the commands and the error that come back.
 * The expectations are LineCase rows, whose commands are built by small helpers, and one
 * parameterized body, ParseLine, checks each row; the INSTANTIATE blocks only group rows by topic.
 * Commands read before an error belong to the result, so a failing row also fixes what was kept.
 * The two tests at the end go the other way, from Command to text through format_command, and the
 * last of them parses that text again.
 */
#include "scpi_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "command_print.h"

namespace kvtrn5::remote {
namespace {

using namespace std::string_literals;
using namespace error_code;

// Rows are filled by position, so the order of the members matters. A row that stops after its
// commands expects success, because error then stays no_error.
struct LineCase {
    std::string name;
    // A std::string and not a C string, so that a line can hold a NUL byte. Such rows use the s
    // suffix, since a plain literal would be cut at the NUL.
    std::string line;
    std::vector<Command> commands;  // those returned, before the error if there is one
    int error = no_error;
    std::optional<std::string> detail = {};  // checked when given
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in its
// messages instead of a dump of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Channel 0 stands for a command that addresses no motor, and direction is 1 or -1 for a jog and 0
// elsewhere.
Command on(Op op, int channel = 0, std::string text = {}, int direction = 0) {
    // The values go to Command by position. A member added or moved there has to be matched here,
    // or the expectations shift.
    return {op, channel, std::move(text), direction, {}, {}, {}, {}, {}, false};
}

// SPEed FAST: the level as written in long form, and the level it names.
Command speed(SpeedLevel level, std::string text) {
    // The text is the full word even if the line had the short one: "SPEED:LEVEL MED" is expected
    // with the text "MEDIAN".
    Command command = on(Op::SetSpeedLevel, 0, std::move(text));
    command.level = level;
    return command;
}

Command type_on(int channel, MotorType type) {
    // The text is the type's name in capitals, whatever case or quotes the line used: both ts-hlq
    // and 'TS-HLQ' expect "TS-HLQ".
    Command command = on(Op::SetType, channel, std::string(type == MotorType::TsHlq ? "TS-HLQ" : "RBX-ONK"));
    command.type = type;
    return command;
}

// MOTor<n>:LIMit low,high: both as written.
Command limits(int channel, std::string low, std::string high) {
    // The low limit travels in text and the high one in a member of its own. Both stay strings, so
    // "+3e1" is expected back as "+3e1" and not as 30.
    Command command = on(Op::SetLimits, channel, std::move(low));
    command.high = std::move(high);
    return command;
}

Command limit_state(int channel, bool enabled) {
    // The text is normalised to a word, so "STAT 1" and "STAT on" expect the same command.
    Command command = on(Op::SetLimitState, channel, enabled ? "ON" : "OFF");
    command.on = enabled;
    return command;
}

// SEQuence:APPend and SEQuence:SCAN: the numbers as written.
Command listed(Op op, std::vector<std::string> values) {
    Command command = on(op);
    // Position gives the values their meaning, so they are compared in order and with their case
    // kept: "nan" is not turned into "NAN".
    command.values = std::move(values);
    return command;
}

// SEQuence:END and END:ABORt: a choice, or a named position.
Command end_at(Op op, std::string text, bool named) {
    Command command = on(op, 0, std::move(text));
    // Without this flag a position the user called START could not be told from the choice START,
    // as both have the same text.
    command.named = named;
    return command;
}

// Holds no state of its own. It only carries the row, so that each suite below runs through the
// same test body.
class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, GivesCommandsThenError) {
    const LineCase& c = GetParam();
    const ParsedLine parsed = parse_line(c.line);
    // Compared for failing rows too: a line that breaks in its third unit must still hand over the
    // first two commands.
    EXPECT_EQ(parsed.commands, c.commands);
    if (c.error == no_error) {
        // The streamed message is evaluated only if the expectation fails, which is when error
        // holds a value to dereference.
        EXPECT_FALSE(parsed.error) << format_error(*parsed.error);
        return;
    }
    // ASSERT and not EXPECT, because the lines below dereference the error and must not run
    // without one.
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->code, c.error) << format_error(*parsed.error);
    // The text depends on the code alone. What differs from line to line is in detail, which a row
    // checks only if it gives one.
    EXPECT_EQ(parsed.error->text, standard_text(c.error));
    if (c.detail) {
        EXPECT_EQ(parsed.error->detail, *c.detail);
    }
}

// The name becomes part of the test's name, so it must be unique within its suite and made of
// letters, digits and underscores only, which GoogleTest requires.
std::string case_name(const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; }

// A mnemonic matches in its short or its long form, in either case, and nothing between or beyond:
// MOT and MOTOR are read, while MO, MOTO and MOTORS are undefined. The set and query forms are
// looked up separately, so *IDN and *CLS? fail although *IDN? and *CLS exist. A node that may be
// left out gives the same command either way, as SYST:ERR? and system:error:next? show. An
// overlong header is cut in the detail: 1000 letters become 97 and three dots, 100 characters
// together.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseLine,
    ::testing::Values(
        LineCase{"CommonQuery", "*IDN?", {on(Op::Identify)}}, LineCase{"CommonLowerCase", "*idn?", {on(Op::Identify)}},
        LineCase{
            "OpcSetAndQueryAreDifferent", "*OPC;*OPC?", {on(Op::OperationComplete), on(Op::OperationCompleteQuery)}},
        LineCase{"ResetIsLeftOut", "*RST", {}, undefined_header, "*RST"},
        LineCase{"SetFormOfQueryOnlyCommon", "*IDN", {}, undefined_header, "*IDN"},
        LineCase{"QueryFormOfSetOnlyCommon", "*CLS?", {}, undefined_header, "*CLS?"},
        LineCase{"OptionalNodeLeftOut", "SYST:ERR?", {on(Op::NextError)}},
        LineCase{"OptionalNodeWritten", "system:error:next?", {on(Op::NextError)}},
        LineCase{"QueryFormOfSetOnlyHeader", "SYST:CONN?", {}, undefined_header, "SYST:CONN?"},
        LineCase{"SetFormOfQueryOnlyHeader", "MOT1:ANG", {}, undefined_header, "MOT1:ANG"},
        LineCase{"SetAndQueryShareAHeader",
                 "MOT2:TYPE RBX-ONK;TYPE?",
                 {type_on(2, MotorType::RbxOnk), on(Op::TypeQuery, 2)}},
        LineCase{
            "SpeedWithoutItsLevelNode", "SPE FAST;SPE?", {speed(SpeedLevel::Fast, "FAST"), on(Op::SpeedLevelQuery)}},
        LineCase{"BetweenShortAndLongForm", "MOTO:STOP", {}, undefined_header, "MOTO:STOP"},
        LineCase{"LongerThanLongForm", "MOTORS:STOP", {}, undefined_header},
        LineCase{"ShorterThanShortForm", "MO:STOP", {}, undefined_header},
        LineCase{"IncompleteHeader", "MOT1", {}, undefined_header},
        LineCase{"HeaderWithTooManyNodes", "MOT1:STOP:NOW", {}, undefined_header},
        LineCase{"LeafWithoutItsParent", "STOP", {}, undefined_header},
        LineCase{"UnknownHeaderDetail", "MOT9X:STOP", {}, undefined_header, "MOT9X:STOP"},
        LineCase{"OverlongHeader", std::string(1000, 'A'), {}, undefined_header, std::string(97, 'A') + "..."}),
    case_name);

// A missing suffix means channel 1, and the range is 1 to 3. The number must be bounded while it
// is read: 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits and stop motor 1. The header
// is looked up before the range is judged, so MOT7:STAND is undefined and not out of range. A
// suffix on a node that takes none, as in SYST2 or STOP2, also makes the header undefined.
INSTANTIATE_TEST_SUITE_P(
    Suffixes, ParseLine,
    ::testing::Values(LineCase{"NoSuffixIsChannelOne", "MOT:STOP;:MOTOR:STOP", {on(Op::Stop, 1), on(Op::Stop, 1)}},
                      LineCase{"EachChannel",
                               "MOT1:RES;:MOT2:RES;:MOTOR3:RES",
                               {on(Op::Reset, 1), on(Op::Reset, 2), on(Op::Reset, 3)}},
                      LineCase{"LeadingZeros", "MOT02:STOP", {on(Op::Stop, 2)}},
                      LineCase{"AboveRange", "MOT4:ANG?", {}, header_suffix_out_of_range, "MOT4:ANG?"},
                      LineCase{"Zero", "MOT0:STOP", {}, header_suffix_out_of_range},
                      LineCase{"ThirtyDigits", "MOT" + std::string(30, '9') + ":STOP", {}, header_suffix_out_of_range},
                      LineCase{"ValueWrapsToOneIfNotBounded", "MOT4294967297:STOP", {}, header_suffix_out_of_range},
                      LineCase{"UndefinedHeaderBeforeSuffix", "MOT7:STAND", {}, undefined_header},
                      LineCase{"OnNodeWithoutSuffix", "SYST2:ERR?", {}, undefined_header},
                      LineCase{"OnLeafNode", "MOT1:STOP2", {}, undefined_header}),
    case_name);

// A unit without a leading colon is read below the parent of the last node written before it:
// after "MOT1:MOVE 30" the path is MOT1, so STOP means MOT1:STOP. There is no second try from the
// root, which is why POS:SAVE fails there and needs its colon. Common commands leave the path
// alone. Nodes left out do not count: SYST:ERR? leaves the path at SYST, where VERS? is found, but
// SYST:ERR:NEXT? leaves it at SYST:ERR, where it is not.
INSTANTIATE_TEST_SUITE_P(
    Paths, ParseLine,
    ::testing::Values(
        LineCase{"RelativeToPreviousParent", "MOT1:MOVE 30;STOP", {on(Op::Move, 1, "30"), on(Op::Stop, 1)}},
        LineCase{
            "LeadingColonResetsToRoot", "MOT2:JOG FORW;:MOT3:STOP", {on(Op::Jog, 2, "FORWARD", 1), on(Op::Stop, 3)}},
        LineCase{
            "MotorPositionNotRootPosition", "MOT1:MOVE 30;POS 10", {on(Op::Move, 1, "30"), on(Op::Position, 1, "10")}},
        LineCase{"RootPositionAfterColon", "MOT1:MOVE 30;:POS:SAVE", {on(Op::Move, 1, "30"), on(Op::Save)}},
        LineCase{
            "RootPositionWithoutColon", "MOT1:MOVE 30;POS:SAVE", {on(Op::Move, 1, "30")}, undefined_header, "POS:SAVE"},
        LineCase{"CommonCommandKeepsPath",
                 "MOT2:JOG BACK;*OPC;*WAI;STOP",
                 {on(Op::Jog, 2, "BACKWARD", -1), on(Op::OperationComplete), on(Op::Wait), on(Op::Stop, 2)}},
        LineCase{"RelativeUnitSetsPathToo",
                 "MOT3:STOP;RES;ANG?",
                 {on(Op::Stop, 3), on(Op::Reset, 3), on(Op::AngleQuery, 3)}},
        LineCase{"ChannelNodeIsNotAChildOfItself", "MOT2:STOP;MOT1:STOP", {on(Op::Stop, 2)}, undefined_header},
        LineCase{"DeeperPath", "SYST:CONN:STAT?;STAT?", {on(Op::ConnectionState), on(Op::ConnectionState)}},
        LineCase{"PathFromWrittenNodesOnly", "SYST:ERR:NEXT?;VERS?", {on(Op::NextError)}, undefined_header},
        LineCase{"OptionalNodeLeftOutThenSibling", "SYST:ERR?;VERS?", {on(Op::NextError), on(Op::Version)}},
        LineCase{"SpeedLevelThenPulse", "SPE:LEV SLOW;PULS?", {speed(SpeedLevel::Slow, "SLOW"), on(Op::PulseQuery)}},
        LineCase{"EachLineStartsAtRoot", "ANG?", {}, undefined_header}),
    case_name);

// The parser checks the kind and the count of parameters, not numeric values: "abc" passes as the
// text of a move. A comma counts as announcing another parameter, so "MOVE 30," has one too many,
// while "LIM -10," has its second one empty and so missing. Quotes matter: JOG and SPE want bare
// words, a port or a preset name wants a string, and TYPE takes both. An empty preset name is
// still a name, unlike none at all, whereas CONN may go without its port.
INSTANTIATE_TEST_SUITE_P(
    Parameters, ParseLine,
    ::testing::Values(
        LineCase{"NumberPassedAsWritten", "MOT1:POS +1.5E2", {on(Op::Position, 1, "+1.5E2")}},
        LineCase{
            "AnyTokenIsLeftToTheSession", "MOT1:MOVE abc;MOVE #H1F", {on(Op::Move, 1, "abc"), on(Op::Move, 1, "#H1F")}},
        LineCase{"ExtraWhiteSpace", " \t MOT1:MOVE \t -30  ;  STOP \t\r", {on(Op::Move, 1, "-30"), on(Op::Stop, 1)}},
        LineCase{"OverlongNumber", "MOT1:MOVE " + std::string(2000, '1'), {on(Op::Move, 1, std::string(2000, '1'))}},
        LineCase{"MissingNumber", "MOT1:MOVE", {}, missing_parameter, "MOT1:MOVE"},
        LineCase{"OnlyWhiteSpaceAfterHeader", "MOT1:POS   ", {}, missing_parameter},
        LineCase{"MissingDirection", "MOT1:JOG;STOP", {}, missing_parameter},
        LineCase{"TwoNumbers", "MOT1:MOVE 30,40", {}, parameter_not_allowed, "MOT1:MOVE 30,40"},
        LineCase{"TrailingComma", "MOT1:MOVE 30,", {}, parameter_not_allowed},
        LineCase{"LeadingComma", "MOT1:MOVE ,30", {}, parameter_not_allowed},
        LineCase{"ParameterOnCommandWithout", "MOT1:STOP 1", {}, parameter_not_allowed},
        LineCase{"ParameterOnQuery", "*IDN? 1", {}, parameter_not_allowed},
        LineCase{"ParameterOnSetAndQueryHeaderQueried", "SPE? FAST", {}, parameter_not_allowed},
        LineCase{"StringForNumber", "MOT1:MOVE \"30\"", {}, data_type_error, "\"30\""},
        LineCase{"NumberForMnemonic", "MOT1:JOG 1", {}, data_type_error, "1"},
        LineCase{"StringForMnemonic", "SPE 'FAST'", {}, data_type_error},
        LineCase{"TokenForPortString", "SYST:CONN /dev/ttyUSB0", {}, data_type_error, "/dev/ttyUSB0"},
        LineCase{"DirectionLongShortMixed",
                 "MOT1:JOG forward;JOG Back",
                 {on(Op::Jog, 1, "FORWARD", 1), on(Op::Jog, 1, "BACKWARD", -1)}},
        LineCase{"DirectionBetweenForms", "MOT1:JOG FORWA", {}, illegal_parameter_value, "FORWA"},
        LineCase{"SpeedLevels",
                 "SPE fast;SPE:LEV Median;:SPEED:LEVEL MED",
                 {speed(SpeedLevel::Fast, "FAST"), speed(SpeedLevel::Median, "MEDIAN"),
                  speed(SpeedLevel::Median, "MEDIAN")}},
        LineCase{"SpeedLevelUnknown", "SPE FASTER", {}, illegal_parameter_value},
        LineCase{"TypeUnquotedOrQuoted",
                 "MOT1:TYPE ts-hlq;TYPE \"Rbx-Onk\";TYPE 'TS-HLQ'",
                 {type_on(1, MotorType::TsHlq), type_on(1, MotorType::RbxOnk), type_on(1, MotorType::TsHlq)}},
        LineCase{"TypeIsMatchedWhole", "MOT1:TYPE \"TS-HLQ \"", {}, illegal_parameter_value},
        LineCase{"TypeUnknown", "MOT1:TYPE TS", {}, illegal_parameter_value, "TS"},
        LineCase{"LimitsTwoNumbersAsWritten", "MOT2:LIM -10, +3e1", {limits(2, "-10", "+3e1")}},
        LineCase{"LimitsOneNumber", "MOT2:LIM -10", {}, missing_parameter, "MOT2:LIM -10"},
        LineCase{"LimitsEmptyHigh", "MOT2:LIM -10,", {}, missing_parameter},
        LineCase{"LimitsEmptyLow", "MOT2:LIM ,30", {}, missing_parameter},
        LineCase{"LimitsThreeNumbers", "MOT2:LIM 1,2,3", {}, parameter_not_allowed},
        LineCase{"LimitsStringForHigh", "MOT2:LIM 1,\"2\"", {}, data_type_error, "\"2\""},
        LineCase{"LimitsWithoutComma", "MOT2:LIM 1 2", {}, invalid_separator},
        LineCase{"LimitStateEveryBoolean",
                 "MOT1:LIM:STAT on;STAT OFF;STAT 1;STAT 0",
                 {limit_state(1, true), limit_state(1, false), limit_state(1, true), limit_state(1, false)}},
        LineCase{"LimitStateOtherNumber", "MOT1:LIM:STAT 2", {}, illegal_parameter_value, "2"},
        LineCase{"LimitStateOtherWord", "MOT1:LIM:STAT TRUE", {}, illegal_parameter_value, "TRUE"},
        LineCase{"LimitStateString", "MOT1:LIM:STAT \"ON\"", {}, data_type_error},
        LineCase{"LimitStateIsNotTheChannelState",
                 "MOT3:LIM:STAT?;:MOT3:STAT?",
                 {on(Op::LimitStateQuery, 3), on(Op::StateQuery, 3)}},
        LineCase{"LimitsThenStateFromThePath",
                 "MOT3:LIM 0,90;LIM:STAT ON;:MOT3:LIM?",
                 {limits(3, "0", "90"), limit_state(3, true), on(Op::LimitsQuery, 3)}},
        LineCase{"PresetNameQuoted",
                 "POS:PRES:SAVE 'it''s';REC \"a;b\";DEL \"\"",
                 {on(Op::SavePreset, 0, "it's"), on(Op::RecallPreset, 0, "a;b"), on(Op::DeletePreset)}},
        LineCase{"PresetNameUnquoted", "POS:PRES:REC crossed", {}, data_type_error, "crossed"},
        LineCase{"PresetNameMissing", "POS:PRES:REC", {}, missing_parameter},
        LineCase{"PresetNotEepromSave", "POS:PRES:SAVE", {}, missing_parameter},
        LineCase{"TimeLeftLongAndShort",
                 "MOT2:TIME:REMAINING?;:MOT2:TIM?;PROG?",
                 {on(Op::TimeLeftQuery, 2), on(Op::TimeLeftQuery, 2), on(Op::ProgressQuery, 2)}},
        LineCase{"ConnectWithoutPort", "SYST:CONN", {on(Op::Connect)}},
        LineCase{"Disconnect", "SYST:DISC", {on(Op::Disconnect)}}),
    case_name);

// Either quote mark opens a string and only the same mark closes it; doubled inside, it stands for
// one. So four double quotes in a row are a string holding a single quote mark, and "abc"" never
// closes, because its last two marks are read as one escaped mark. Semicolons and commas inside a
// string separate nothing, which means a line cannot be split at semicolons before its strings are
// recognised. White space inside the quotes is kept, outside it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Strings, ParseLine,
    ::testing::Values(
        LineCase{"DoubleQuoted", "SYST:CONN \"/dev/ttyUSB0\"", {on(Op::Connect, 0, "/dev/ttyUSB0")}},
        LineCase{"DoubledQuotesInside", "SYST:CONN \"a\"\"b\"", {on(Op::Connect, 0, "a\"b")}},
        LineCase{"SingleQuotedWithDoubledSingle", "SYST:CONN 'it''s'", {on(Op::Connect, 0, "it's")}},
        LineCase{"OtherQuoteIsPlain",
                 "SYST:CONN '\"x\"';CONN \"'\"",
                 {on(Op::Connect, 0, "\"x\""), on(Op::Connect, 0, "'")}},
        LineCase{"SeparatorsInside", "SYST:CONN \"a;b,c\";DISC", {on(Op::Connect, 0, "a;b,c"), on(Op::Disconnect)}},
        LineCase{"Empty", "SYST:CONN \"\"", {on(Op::Connect)}},
        LineCase{"OnlyDoubledQuote", "SYST:CONN \"\"\"\"", {on(Op::Connect, 0, "\"")}},
        LineCase{"WhiteSpaceAround", "SYST:CONN   \" p \"  ", {on(Op::Connect, 0, " p ")}},
        LineCase{"Unterminated", "SYST:CONN \"abc", {}, invalid_character, "\"abc"},
        LineCase{"UnterminatedByOtherQuote", "SYST:CONN 'abc\"", {}, invalid_character},
        LineCase{"DoubledQuoteAtEndIsNoClose", "SYST:CONN \"abc\"\"", {}, invalid_character},
        LineCase{"QuoteInsideToken", "MOT1:MOVE 3\"0\"", {}, invalid_character},
        LineCase{"TextAfterString", "SYST:CONN \"abc\"x", {}, invalid_separator},
        LineCase{"TokensWithoutComma", "MOT1:MOVE 3 0", {}, invalid_separator, "3 0"}),
    case_name);

// Empty units are skipped without an error, and a terminator at the end of the line is dropped. A
// malformed header is a syntax error, which differs from a well-formed header that is not known.
// The question mark belongs to the header only if it follows directly: in "SYST:ERR ?" the space
// ends the header, so what is looked up is the set form SYST:ERR, and that is undefined.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseLine,
    ::testing::Values(LineCase{"EmptyLine", "", {}}, LineCase{"OnlyWhiteSpaceAndTerminator", " \t \r\n", {}},
                      LineCase{"EmptyUnits", ";;", {}},
                      LineCase{"EmptyUnitsBetweenCommands", "*CLS;; ;*WAI;", {on(Op::ClearStatus), on(Op::Wait)}},
                      LineCase{"FinalCarriageReturn", "*IDN?\r", {on(Op::Identify)}},
                      LineCase{"FinalNewline", "*IDN?\r\n", {on(Op::Identify)}},
                      LineCase{"EmptyNode", "MOT1::STOP", {}, syntax_error, "MOT1::STOP"},
                      LineCase{"TrailingColon", "MOT1:STOP:", {}, syntax_error},
                      LineCase{"LoneColon", ":", {}, syntax_error}, LineCase{"LoneStar", "*", {}, syntax_error},
                      LineCase{"DigitInCommonCommand", "*1DN?", {}, syntax_error},
                      LineCase{"MnemonicStartingWithDigit", "1MOT:STOP", {}, syntax_error},
                      LineCase{"PunctuationInHeader", "MOT-1:STOP", {}, syntax_error},
                      LineCase{"QuestionMarkInside", "SYST?:ERR", {}, syntax_error},
                      LineCase{"TwoQuestionMarks", "*IDN??", {}, syntax_error},
                      LineCase{"LoneQuestionMark", "*CLS;?", {on(Op::ClearStatus)}, syntax_error, "?"},
                      LineCase{"CommaRightAfterHeader", "*IDN?,", {}, syntax_error},
                      LineCase{"QuestionMarkAfterSpaceIsAParameter", "SYST:ERR ?", {}, undefined_header}),
    case_name);

// The detail runs up to and including the offending byte, written as \x and two hex digits: a NUL
// after MOT1:ST gives MOT1:ST\x00, and of the two bytes C3 A9 only the first is shown. Quotes do
// not shelter such a byte. Carriage return and newline are accepted only as the line's terminator,
// and in that order, so "\n\r" fails at its newline. Units before the bad one are still returned.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ParseLine,
    ::testing::Values(LineCase{"NulInHeader", "MOT1:ST\0OP"s, {}, invalid_character, "MOT1:ST\\x00"},
                      LineCase{"NulInNumber", "MOT1:MOVE 3\0"s, {}, invalid_character},
                      LineCase{
                          "HighByteInString", "SYST:CONN \"/dev/tty\xFF\"", {}, invalid_character, " \"/dev/tty\\xFF"},
                      LineCase{"HighByteAfterString", "SYST:CONN \"a\"\x80", {}, invalid_character},
                      LineCase{"HighByteBeforeHeader", "\xC3\xA9*IDN?", {}, invalid_character, "\\xC3"},
                      LineCase{"Delete", "*IDN?\x7F", {}, invalid_character},
                      LineCase{"CarriageReturnInside", "*CLS\r;*WAI", {}, invalid_character},
                      LineCase{"NewlineInside", "*CLS\n*WAI", {}, invalid_character},
                      LineCase{"NewlineBeforeFinalCarriageReturn", "*CLS\n\r", {}, invalid_character},
                      LineCase{"NulInLaterUnit", "*CLS;*WAI \0"s, {on(Op::ClearStatus)}, invalid_character},
                      LineCase{"TabIsWhiteSpace", "MOT1:MOVE\t30", {on(Op::Move, 1, "30")}}),
    case_name);

// An append takes three angles and an optional dwell, a scan four numbers and an optional dwell.
// An empty place counts as missing, so "10,,20" is refused despite its two commas. For the end, a
// bare word must be one of the choices and comes back in capitals, while a quoted one names a
// position and keeps its case: STAY and 'stay' are different commands. "RES;RES:FORC" works
// because the first RES leaves the path at SEQ.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ParseLine,
    ::testing::Values(
        LineCase{"AppendThreeAngles", "SEQ:APP 10,NAN,-5", {listed(Op::SequenceAppend, {"10", "NAN", "-5"})}},
        LineCase{"AppendWithADwell", "SEQ:APP nan,nan,1,2.5", {listed(Op::SequenceAppend, {"nan", "nan", "1", "2.5"})}},
        LineCase{"AppendTwoAngles", "SEQ:APP 10,20", {}, missing_parameter},
        LineCase{"AppendAnEmptyAngle", "SEQ:APP 10,,20", {}, missing_parameter},
        LineCase{"AppendFiveValues", "SEQ:APP 1,2,3,4,5", {}, parameter_not_allowed},
        LineCase{"AppendAString", "SEQ:APP 1,\"2\",3", {}, data_type_error},
        LineCase{
            "ScanWithAndWithoutDwell",
            "SEQ:SCAN 2,0,90,10;SCAN 1,0,-9,3,0.5",
            {listed(Op::SequenceScan, {"2", "0", "90", "10"}), listed(Op::SequenceScan, {"1", "0", "-9", "3", "0.5"})}},
        LineCase{"ScanThreeValues", "SEQ:SCAN 1,0,90", {}, missing_parameter},
        LineCase{"EndChoices",
                 "SEQ:END STAY;END:ABOR start",
                 {end_at(Op::SetSequenceEnd, "STAY", false), end_at(Op::SetSequenceAbortEnd, "START", false)}},
        LineCase{"EndAtANamedPosition", "SEQ:END 'stay'", {end_at(Op::SetSequenceEnd, "stay", true)}},
        LineCase{"EndNotAChoice", "SEQ:END HOME", {}, illegal_parameter_value},
        LineCase{"EndANumber", "SEQ:END 3", {}, data_type_error},
        LineCase{"AbortIsNotItsEnd", "SEQ:ABOR;:SEQ:END:ABOR?", {on(Op::SequenceAbort), on(Op::SequenceAbortEndQuery)}},
        LineCase{"ResumeAndForce", "SEQ:RES;RES:FORC", {on(Op::SequenceResume), on(Op::SequenceResumeForce)}},
        LineCase{"StateTakesNoParameter", "SEQ:STAT? 1", {}, parameter_not_allowed}),
    case_name);

// Parsing stops at the first unit that fails: the commands before it are returned and the rest is
// not looked at, so the unterminated string after FOO does not change the reported error. In the
// script, POS 90, ANG? and STEP? all reach motor 1, since TYPE left the path at MOT1 and *WAI did
// not move it. The colon before POS:SAVE is needed to leave that path.
INSTANTIATE_TEST_SUITE_P(
    Chains, ParseLine,
    ::testing::Values(
        LineCase{"ThirdUnitFailsFirstTwoReturned",
                 "*CLS;MOT1:MOVE 30;:MOT9:STOP;*WAI",
                 {on(Op::ClearStatus), on(Op::Move, 1, "30")},
                 header_suffix_out_of_range,
                 ":MOT9:STOP"},
        LineCase{"RestDiscardedEvenIfBroken", "MOT1:STOP;FOO;\"unterminated", {on(Op::Stop, 1)}, undefined_header},
        LineCase{"FirstUnitFails", "FOO;*CLS", {}, undefined_header},
        LineCase{
            "AllOfAScript",
            "SYST:CONN;:SPE FAST;:MOT1:TYPE TS-HLQ;POS 90;*WAI;ANG?;STEP?;:POS:SAVE;:SYST:DISC",
            {on(Op::Connect), speed(SpeedLevel::Fast, "FAST"), type_on(1, MotorType::TsHlq), on(Op::Position, 1, "90"),
             on(Op::Wait), on(Op::AngleQuery, 1), on(Op::StepsQuery, 1), on(Op::Save), on(Op::Disconnect)}}),
    case_name);

// What parse_line gives, format_command writes back so that parse_line reads
// it as the same command: the server can log what it ran.
TEST(FormatCommand, WritesAbsoluteLongForm) {
    // The leading colon makes the text independent of the path, so written commands can be joined
    // in one line in any order.
    EXPECT_EQ(format_command(on(Op::Position, 2, "30")), ":MOTOR2:POSITION 30");
    EXPECT_EQ(format_command(on(Op::NextError)), ":SYSTEM:ERROR:NEXT?");
    EXPECT_EQ(format_command(on(Op::Connect)), ":SYSTEM:CONNECT");
    // The quote mark inside is doubled, and the quotes around the text keep its semicolon from
    // ending the unit.
    EXPECT_EQ(format_command(on(Op::Connect, 0, "a\"b;c")), ":SYSTEM:CONNECT \"a\"\"b;c\"");
    EXPECT_EQ(format_command(on(Op::Identify)), "*IDN?");
    EXPECT_EQ(format_command(limits(1, "-10", "30")), ":MOTOR1:LIMIT -10,30");
    EXPECT_EQ(format_command(limit_state(2, false)), ":MOTOR2:LIMIT:STATE OFF");
    EXPECT_EQ(format_command(on(Op::RecallPreset, 0, "it\"s")), ":POSITION:PRESET:RECALL \"it\"\"s\"");
    // An empty name is written as "" because the parser refuses a preset command without one. An
    // empty port is left out, as above, since CONNECT alone reads back as the same command.
    EXPECT_EQ(format_command(on(Op::DeletePreset)), ":POSITION:PRESET:DELETE \"\"");
    EXPECT_EQ(format_command(listed(Op::SequenceAppend, {"1", "NAN", "3"})), ":SEQUENCE:APPEND 1,NAN,3");
    EXPECT_EQ(format_command(end_at(Op::SetSequenceEnd, "START", false)), ":SEQUENCE:END START");
    // The quotes come from named being set. Without them this would read back as the choice START,
    // as in the line before.
    EXPECT_EQ(format_command(end_at(Op::SetSequenceAbortEnd, "START", true)), ":SEQUENCE:END:ABORT \"START\"");
}

TEST(FormatCommand, ReadsBackAfterRelativeUnits) {
    // Mixes what the written form must make explicit: a channel taken from the path, short words,
    // and a string with a doubled quote.
    const ParsedLine parsed = parse_line("MOT3:JOG BACK;STOP;:SYST:CONN 'x''y';*OPC?;:SPE:LEV med;PULS?");
    ASSERT_FALSE(parsed.error) << format_error(*parsed.error);
    std::string written;
    // The semicolon after the last command leaves an empty unit at the end, which the parser
    // skips.
    for (const Command& command : parsed.commands) written += format_command(command) + ';';
    const ParsedLine again = parse_line(written);
    EXPECT_FALSE(again.error);
    // Commands are compared and not text, as the text does change: STOP comes back as
    // :MOTOR3:STOP.
    EXPECT_EQ(again.commands, parsed.commands) << written;
}

}  // namespace
}  // namespace kvtrn5::remote
