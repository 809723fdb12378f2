// Any bytes as one line to parse_line. Properties:
//
// - parsing is deterministic;
// - an error has its code's standard text, is one the parser can give, and
//   its detail is printable ASCII of at most max_detail_length characters;
// - a byte outside printable ASCII and tab (a final "\n", "\r", "\r\n" aside)
//   always ends in an error: no path through the line skips a byte unchecked;
// - every command is well formed: a channel 1..3 exactly for the motor
//   commands, a parameter text of the command's kind, a direction for Jog only,
//   a high limit for SetLimits only, a boolean for SetLimitState only, a list
//   of numbers (3 or 4, 4 or 5) for SequenceAppend and SequenceScan only, a
//   named position for the sequence's end behaviours only;
// - the commands, each written back with format_command and joined by ';',
//   parse to the same commands without error;
// - a line without error parses the same with the case of every letter
//   outside quoted strings swapped (numbers compared ignoring case, as they
//   are passed on as written); with "*CLS" put before and after every unit
//   (common commands leave the path alone) it gives the same commands with
//   that many *CLS more.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.h"
#include "scpi_parser.h"

namespace {

using namespace kvtrn5::remote;

[[noreturn]] void fail(std::string_view line, const std::string& what) {
    std::string shown;
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", byte);
        shown += byte >= 0x20 && byte < 0x7f ? std::string(1, c) : std::string(escape);
    }
    std::fprintf(stderr, "fuzz_scpi_parser: \"%s\": %s\n", shown.c_str(), what.c_str());
    std::fflush(stderr);
    std::abort();
}

bool printable(char c) { return c >= 0x20 && c <= 0x7e; }
bool allowed(char c) { return printable(c) || c == '\t'; }
char swap_case(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return swap_case(x) == y || x == y; });
}

std::string_view without_terminator(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string describe(const Command& c) {
    return format_command(c) + " (op " + std::to_string(static_cast<int>(c.op)) + ", channel " +
           std::to_string(c.channel) + ", direction " + std::to_string(c.direction) + ")";
}

void check_error(std::string_view line, const ScpiError& error) {
    constexpr int parser_codes[] = {-101, -102, -103, -104, -108, -109, -113, -114, -224};
    if (std::ranges::find(parser_codes, error.code) == std::end(parser_codes))
        fail(line, "unexpected error code " + std::to_string(error.code));
    if (error.text != standard_text(error.code)) fail(line, "error text is not the standard one");
    if (error.detail.size() > max_detail_length) fail(line, "error detail longer than the bound: " + error.detail);
    if (!std::ranges::all_of(error.detail, printable)) fail(line, "error detail not printable");
}

template <std::size_t N>
bool is_upper_choice(std::string_view text, const std::array<std::string_view, N>& choices) {
    return std::ranges::any_of(choices, [&](std::string_view choice) {
        return text.size() == choice.size() &&
               std::ranges::equal(text, choice, [](char t, char c) { return t == (c >= 'a' ? swap_case(c) : c); });
    });
}

bool is_number_token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return printable(c) && c != ' ' && c != ',' && c != ';' && c != '"' && c != '\'';
    });
}

void check_command(std::string_view line, const Command& c) {
    const bool motor = takes_channel(c.op);
    if (motor ? (c.channel < 1 || c.channel > max_channel) : c.channel != 0)
        fail(line, "channel out of place: " + describe(c));
    if ((c.op == Op::Jog) != (c.direction != 0)) fail(line, "direction out of place: " + describe(c));
    if ((c.op == Op::SetLimits) != !c.high.empty()) fail(line, "high limit out of place: " + describe(c));
    if ((c.op == Op::SetLimitState) != c.on.has_value()) fail(line, "boolean out of place: " + describe(c));
    const bool listed = c.op == Op::SequenceAppend || c.op == Op::SequenceScan;
    const std::size_t least = c.op == Op::SequenceAppend ? 3 : 4;
    if (listed ? (c.values.size() < least || c.values.size() > least + 1 ||
                  !std::ranges::all_of(c.values, is_number_token))
               : !c.values.empty())
        fail(line, "number list out of place: " + describe(c));
    const bool end = c.op == Op::SetSequenceEnd || c.op == Op::SetSequenceAbortEnd;
    if (c.named && !end) fail(line, "named position out of place: " + describe(c));
    bool text_fits = false;
    switch (c.op) {
        case Op::Position:
        case Op::Move: text_fits = is_number_token(c.text); break;
        case Op::SetLimits: text_fits = is_number_token(c.text) && is_number_token(c.high); break;
        case Op::SetLimitState: text_fits = c.text == (*c.on ? "ON" : "OFF"); break;
        case Op::SetSequenceRepeat:
        case Op::SetSequenceWait: text_fits = is_number_token(c.text); break;
        case Op::SetSequenceEnd:
        case Op::SetSequenceAbortEnd:
            text_fits = c.named ? std::ranges::all_of(c.text, allowed) : (c.text == "STAY" || c.text == "START");
            break;
        case Op::Connect:
        case Op::RecallPreset:
        case Op::SavePreset:
        case Op::DeletePreset: text_fits = std::ranges::all_of(c.text, allowed); break;
        case Op::SetType: text_fits = std::ranges::find(motor_types, c.text) != motor_types.end(); break;
        case Op::SetSpeedLevel: text_fits = is_upper_choice(c.text, speed_levels); break;
        case Op::Jog:
            text_fits = is_upper_choice(c.text, jog_directions) && c.direction == (c.text == "FORWARD" ? 1 : -1);
            break;
        default: text_fits = c.text.empty(); break;
    }
    if (!text_fits) fail(line, "parameter text does not fit the command: " + describe(c));
}

// The commands whose numbers are passed on as written.
bool carries_numbers(Op op) {
    switch (op) {
        case Op::Position:
        case Op::Move:
        case Op::SetLimits:
        case Op::SetSequenceRepeat:
        case Op::SetSequenceWait:
        case Op::SequenceAppend:
        case Op::SequenceScan: return true;
        default: return false;
    }
}

bool same_commands(const std::vector<Command>& a, const std::vector<Command>& b, bool numbers_ignoring_case) {
    return std::ranges::equal(a, b, [&](const Command& x, const Command& y) {
        if (!numbers_ignoring_case || !carries_numbers(x.op)) return x == y;
        return x.op == y.op && x.channel == y.channel && equal_ignoring_case(x.text, y.text) &&
               equal_ignoring_case(x.high, y.high) &&
               std::ranges::equal(x.values, y.values,
                                  [](const std::string& v, const std::string& w) { return equal_ignoring_case(v, w); });
    });
}

// In a line that parsed without error every quote opens or closes a string,
// and every ';' outside strings separates two units.
template <typename OutsideStrings>
std::string rewrite_outside_strings(std::string_view line, OutsideStrings&& rewrite) {
    std::string out;
    char open_quote = 0;
    for (char c : line) {
        if (open_quote) {
            if (c == open_quote) open_quote = 0;  // a doubled quote closes and opens again
            out += c;
        } else if (c == '"' || c == '\'') {
            open_quote = c;
            out += c;
        } else {
            out += rewrite(c);
        }
    }
    return out;
}

std::string swap_case_outside_strings(std::string_view line) {
    return rewrite_outside_strings(line, [](char c) { return std::string(1, swap_case(c)); });
}

// "*CLS;" + the line with ";*CLS;" for each ';' between units + ";*CLS".
std::string clear_status_around_units(std::string_view line, std::size_t& inserted) {
    inserted = 2;
    const std::string between = rewrite_outside_strings(without_terminator(line), [&](char c) {
        if (c != ';') return std::string(1, c);
        ++inserted;
        return std::string(";*CLS;");
    });
    return "*CLS;" + between + ";*CLS";
}

std::vector<Command> without_clear_status(std::vector<Command> commands) {
    std::erase_if(commands, [](const Command& c) { return c.op == Op::ClearStatus; });
    return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const ParsedLine parsed = parse_line(line);

    const ParsedLine again = parse_line(line);
    if (again.commands != parsed.commands || again.error != parsed.error) fail(line, "parsing is not deterministic");

    if (parsed.error) check_error(line, *parsed.error);
    if (!parsed.error && !std::ranges::all_of(without_terminator(line), allowed))
        fail(line, "a byte outside printable ASCII passed without error");
    for (const Command& command : parsed.commands) check_command(line, command);

    std::string written;
    for (const Command& command : parsed.commands) written += format_command(command) + ';';
    const ParsedLine reread = parse_line(written);
    if (reread.error) fail(line, "written back as \"" + written + "\", refused: " + format_error(*reread.error));
    if (reread.commands != parsed.commands) fail(line, "written back as \"" + written + "\", read differently");

    if (parsed.error) return 0;

    const std::string swapped = swap_case_outside_strings(line);
    const ParsedLine swapped_parsed = parse_line(swapped);
    if (swapped_parsed.error) fail(line, "refused with its case swapped: " + format_error(*swapped_parsed.error));
    if (!same_commands(swapped_parsed.commands, parsed.commands, true))
        fail(line, "read differently with its case swapped");

    std::size_t inserted = 0;
    const std::string surrounded = clear_status_around_units(line, inserted);
    const ParsedLine around = parse_line(surrounded);
    if (around.error) fail(line, "refused with *CLS between units: " + format_error(*around.error));
    const auto clear_status = [](const Command& c) { return c.op == Op::ClearStatus; };
    if (without_clear_status(around.commands) != without_clear_status(parsed.commands) ||
        std::ranges::count_if(around.commands, clear_status) !=
            std::ranges::count_if(parsed.commands, clear_status) + static_cast<std::ptrdiff_t>(inserted))
        fail(line, "read differently with *CLS between units: " + surrounded);
    return 0;
}
