#include "scpi_parser.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "scpi_string.h"

namespace kvtrn5::remote {
namespace {

using namespace error_code;

// How many bytes before a byte outside printable ASCII its error shows; with
// the byte itself, escaped, this stays within max_detail_length.
constexpr std::size_t invalid_byte_context = 10;

// A suffix this large is out of range whatever its further digits.
constexpr int suffix_cap = 1000;

// The first failure in a unit; parse_line turns it into the line's error.
class UnitError : public std::exception {
public:
    explicit UnitError(ScpiError error) : error_(std::move(error)) {}
    const char* what() const noexcept override { return "SCPI unit refused"; }
    const ScpiError& error() const { return error_; }

private:
    ScpiError error_;
};

[[noreturn]] void fail(int code, std::string_view offending) { throw UnitError(make_error(code, offending)); }

bool is_white(char c) { return c == ' ' || c == '\t'; }
bool is_allowed(char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), to_upper);
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return to_upper(x) == to_upper(y); });
}

std::string_view trim_white(std::string_view text) {
    while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view without_terminator(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// A parameter as written: an unquoted token, a quoted string, or nothing
// between two commas.
struct Value {
    enum class Kind { Token, String, Empty };
    Kind kind = Kind::Empty;
    std::string text;  // the token, or the string without its quotes and with doubled quotes undone
    std::string_view written;
};

struct Unit {
    std::string_view written;  // the whole unit without the white space around it
    std::string_view header;   // as written, without the '?'
    bool query = false;
    std::vector<Value> values;

    bool empty() const { return written.empty(); }
    std::string_view written_header() const { return written.substr(0, header.size() + (query ? 1 : 0)); }
};

// Takes a line apart unit by unit. Every byte is looked at through peek(),
// which refuses bytes outside printable ASCII, so such a byte fails the unit
// it lies in wherever it is.
class UnitReader {
public:
    explicit UnitReader(std::string_view line) : line_(line) {}

    bool at_end() const { return pos_ == line_.size(); }

    // The next unit, and the ';' after it; an empty unit for ";;".
    Unit next() {
        unit_start_ = pos_;
        skip_white();
        const std::size_t header_start = pos_;
        Unit unit;
        if (!at_end() && peek() != ';') {
            read_header(unit);
            skip_white();
            if (!at_end() && peek() != ';') read_values(unit);
        }
        unit.written = trim_white(line_.substr(header_start, pos_ - header_start));
        if (!at_end()) ++pos_;  // the ';'
        return unit;
    }

private:
    char peek() const {
        const char c = line_[pos_];
        if (!is_allowed(c)) {
            const std::size_t from = std::max(unit_start_, pos_ - std::min(pos_, invalid_byte_context));
            fail(invalid_character, line_.substr(from, pos_ + 1 - from));
        }
        return c;
    }

    bool at_any_of(std::string_view stops) const { return at_end() || stops.find(peek()) != std::string_view::npos; }

    void skip_white() {
        while (!at_end() && is_white(peek())) ++pos_;
    }

    void read_header(Unit& unit) {
        const std::size_t start = pos_;
        while (!at_any_of(" \t;")) ++pos_;
        unit.header = line_.substr(start, pos_ - start);
        unit.query = unit.header.ends_with('?');
        if (unit.query) unit.header.remove_suffix(1);
    }

    void read_values(Unit& unit) {
        while (true) {
            skip_white();
            const std::size_t start = pos_;
            unit.values.push_back(read_value());
            skip_white();
            if (at_any_of(";")) return;
            if (peek() != ',') fail(invalid_separator, line_.substr(start, pos_ + 1 - start));
            ++pos_;
        }
    }

    Value read_value() {
        if (at_any_of(",;")) return {};
        return is_quote(peek()) ? read_string() : read_token();
    }

    Value read_token() {
        const std::size_t start = pos_;
        while (!at_any_of(" \t,;")) {
            if (is_quote(peek())) fail(invalid_character, line_.substr(start, pos_ + 1 - start));
            ++pos_;
        }
        const std::string_view token = line_.substr(start, pos_ - start);
        return {Value::Kind::Token, std::string(token), token};
    }

    // '"' or '\'' up to the same quote; that quote doubled stands for itself.
    Value read_string() {
        const std::size_t start = pos_;
        const char quote = peek();
        ++pos_;
        std::string text;
        while (true) {
            if (at_end()) fail(invalid_character, line_.substr(start));
            const char c = peek();
            ++pos_;
            if (c == quote) {
                if (at_end() || line_[pos_] != quote) break;
                ++pos_;
            }
            text += c;
        }
        return {Value::Kind::String, std::move(text), line_.substr(start, pos_ - start)};
    }

    std::string_view line_;
    std::size_t pos_ = 0;
    std::size_t unit_start_ = 0;
};

// A node of a header as written: "MOT2" is {"MOT", "2"}.
struct Mnemonic {
    std::string_view name;
    std::string_view suffix;  // trailing digits; empty when there are none
};

bool is_mnemonic_character(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// "*IDN" as one node, or an optional ':' then mnemonics "MOT2" separated by
// ':'; none when the header is not of that shape.
std::optional<std::vector<Mnemonic>> read_mnemonics(std::string_view header) {
    if (header.starts_with('*')) {
        if (header.size() == 1 || !std::ranges::all_of(header.substr(1), is_letter)) return std::nullopt;
        return std::vector<Mnemonic>{{header, {}}};
    }
    if (header.starts_with(':')) header.remove_prefix(1);
    std::vector<Mnemonic> mnemonics;
    while (true) {
        const std::size_t end = std::min(header.find(':'), header.size());
        const std::string_view node = header.substr(0, end);
        if (node.empty() || !is_letter(node.front()) || !std::ranges::all_of(node, is_mnemonic_character))
            return std::nullopt;
        std::size_t digits = 0;
        while (is_digit(node[node.size() - 1 - digits])) ++digits;
        mnemonics.push_back({node.substr(0, node.size() - digits), node.substr(node.size() - digits)});
        if (end == header.size()) return mnemonics;
        header.remove_prefix(end + 1);
    }
}

struct TableHeader {
    const CommandSpec* spec;
    std::vector<HeaderNode> nodes;
};

const std::vector<TableHeader>& table_headers() {
    static const std::vector<TableHeader> headers = [] {
        std::vector<TableHeader> out;
        for (const CommandSpec& spec : command_table) out.push_back({&spec, header_nodes(spec.header)});
        return out;
    }();
    return headers;
}

bool node_matches(const HeaderNode& node, const Mnemonic& written) {
    if (!written.suffix.empty() && !node.numbered) return false;
    return equal_ignoring_case(written.name, node.long_form) || equal_ignoring_case(written.name, node.short_form);
}

// Whether `written` spells the header `nodes`, optional nodes left out or not.
bool spells(std::span<const HeaderNode> nodes, std::span<const Mnemonic> written) {
    if (nodes.empty()) return written.empty();
    if (nodes.front().optional && spells(nodes.subspan(1), written)) return true;
    return !written.empty() && node_matches(nodes.front(), written.front()) &&
           spells(nodes.subspan(1), written.subspan(1));
}

const TableHeader* search_table(std::span<const Mnemonic> written) {
    for (const TableHeader& header : table_headers())
        if (spells(header.nodes, written)) return &header;
    return nullptr;
}

// What decides a header's match: each mnemonic's name in capitals and whether
// it has a suffix ("MOT#:ANG"), so that MOT1:ANG? and mot2:ang? share it.
std::string shape_of(std::span<const Mnemonic> written) {
    std::string shape;
    for (const Mnemonic& mnemonic : written) {
        if (!shape.empty()) shape += ':';
        for (char c : mnemonic.name) shape += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!mnemonic.suffix.empty()) shape += '#';
    }
    return shape;
}

// A client asks the same few headers again and again (a poll of the angles):
// the table is searched once per shape of header, not once per query. Bounded,
// as the shapes a client writes are its own choice; per thread, as several
// servers may parse at once.
const TableHeader* find_header(std::span<const Mnemonic> written) {
    constexpr std::size_t kShapesKept = 256;
    thread_local std::unordered_map<std::string, const TableHeader*> found;
    std::string shape = shape_of(written);
    if (const auto known = found.find(shape); known != found.end()) return known->second;
    const TableHeader* header = search_table(written);
    if (!header) return nullptr;
    if (found.size() >= kShapesKept) found.clear();
    found.emplace(std::move(shape), header);
    return header;
}

// The channel a matched header names: its suffix (only a numbered node takes
// one), 1 when it has none, 0 for a header without a channel.
int channel_of(const TableHeader& header, std::span<const Mnemonic> written, std::string_view written_header) {
    if (std::ranges::none_of(header.nodes, &HeaderNode::numbered)) return 0;
    const auto numbered = std::ranges::find_if(written, [](const Mnemonic& m) { return !m.suffix.empty(); });
    if (numbered == written.end()) return 1;
    int value = 0;
    for (char digit : numbered->suffix) value = std::min(value * 10 + (digit - '0'), suffix_cap);
    if (value < 1 || value > max_channel) fail(header_suffix_out_of_range, written_header);
    return value;
}

// The choice `value` names, by long or short form; throws -104 for a string
// or a number, -224 for a mnemonic not in the list.
template <std::size_t N>
std::size_t choice_index(const Value& value, const std::array<std::string_view, N>& choices) {
    if (value.kind != Value::Kind::Token || !is_letter(value.text.front())) fail(data_type_error, value.written);
    for (std::size_t i = 0; i < N; ++i)
        if (equal_ignoring_case(value.text, choices[i]) || equal_ignoring_case(value.text, short_form(choices[i])))
            return i;
    fail(illegal_parameter_value, value.written);
}

// A number is passed on as written; only a quoted string is refused here.
std::string number_text(const Value& value) {
    if (value.kind != Value::Kind::Token) fail(data_type_error, value.written);
    return value.text;
}

// SCPI's boolean: ON or OFF (any case), or 1 or 0; throws -104 for a string,
// -224 for anything else.
bool boolean_value(const Value& value) {
    if (value.kind != Value::Kind::Token) fail(data_type_error, value.written);
    if (equal_ignoring_case(value.text, "ON") || value.text == "1") return true;
    if (equal_ignoring_case(value.text, "OFF") || value.text == "0") return false;
    fail(illegal_parameter_value, value.written);
}

std::size_t motor_type_index(const Value& value) {
    for (std::size_t i = 0; i < motor_types.size(); ++i)
        if (equal_ignoring_case(value.text, motor_types[i])) return i;
    fail(illegal_parameter_value, value.written);
}

void take_parameter(Command& command, Parameter kind, const Value& value) {
    switch (kind) {
        case Parameter::None: break;
        case Parameter::Number:
        case Parameter::NumberPair:  // the low limit here, the high one in take_parameters
            command.text = number_text(value);
            break;
        case Parameter::OptionalPort:
            if (value.kind != Value::Kind::String) fail(data_type_error, value.written);
            command.text = value.text;
            break;
        case Parameter::Direction: {
            const std::size_t index = choice_index(value, jog_directions);
            command.text = upper(jog_directions[index]);
            command.direction = index == 0 ? 1 : -1;
            break;
        }
        case Parameter::SpeedLevel: {
            const std::size_t index = choice_index(value, speed_levels);
            command.text = upper(speed_levels[index]);
            command.level = kSpeedLevels[index].level;
            break;
        }
        case Parameter::MotorType: {
            const std::size_t index = motor_type_index(value);
            command.text = std::string(motor_types[index]);
            command.type = kMotorTypes[index].type;
            break;
        }
        case Parameter::Boolean:
            command.on = boolean_value(value);
            command.text = *command.on ? "ON" : "OFF";
            break;
        case Parameter::Name:
            if (value.kind != Value::Kind::String) fail(data_type_error, value.written);
            command.text = value.text;
            break;
        case Parameter::PointAngles:
        case Parameter::ScanRange: break;  // every value, in take_parameters
        case Parameter::EndBehaviour:
            if (value.kind == Value::Kind::String) {
                command.text = value.text;
                command.named = true;
            } else {
                command.text = upper(end_moves[choice_index(value, end_moves)]);
            }
            break;
    }
}

// The most parameters a command of that kind takes.
std::size_t parameter_count(Parameter kind) {
    switch (kind) {
        case Parameter::None: return 0;
        case Parameter::NumberPair: return 2;
        case Parameter::PointAngles: return 4;
        case Parameter::ScanRange: return 5;
        default: return 1;
    }
}

// The fewest.
std::size_t least_parameters(Parameter kind) {
    switch (kind) {
        case Parameter::OptionalPort: return 0;
        case Parameter::PointAngles: return 3;
        case Parameter::ScanRange: return 4;
        default: return parameter_count(kind);
    }
}

void take_parameters(Command& command, Parameter kind, const Unit& unit) {
    const std::size_t most = parameter_count(kind);
    const std::size_t least = least_parameters(kind);
    if (unit.values.size() > most) fail(parameter_not_allowed, unit.written);
    if (unit.values.size() < least) fail(missing_parameter, unit.written);
    if (std::ranges::any_of(unit.values, [](const Value& v) { return v.kind == Value::Kind::Empty; }))
        fail(missing_parameter, unit.written);
    if (unit.values.empty()) return;
    if (kind == Parameter::PointAngles || kind == Parameter::ScanRange) {
        for (const Value& value : unit.values) command.values.push_back(number_text(value));
        return;
    }
    take_parameter(command, kind, unit.values.front());
    if (kind == Parameter::NumberPair) command.high = number_text(unit.values[1]);
}

// Resolves headers against the table and keeps the path between the units of
// a line.
class Resolver {
public:
    Command resolve(const Unit& unit) {
        const std::optional<std::vector<Mnemonic>> written = read_mnemonics(unit.header);
        if (!written) fail(syntax_error, unit.written_header());
        const bool common = unit.header.starts_with('*');
        std::vector<Mnemonic> full;
        if (!common && !unit.header.starts_with(':')) full = path_;
        full.insert(full.end(), written->begin(), written->end());

        const TableHeader* header = find_header(full);
        if (!header) fail(undefined_header, unit.written_header());
        const CommandSpec* spec = header->spec;
        const int channel = channel_of(*header, full, unit.written_header());
        const std::optional<Op> op = unit.query ? spec->query : spec->set;
        if (!op) fail(undefined_header, unit.written_header());

        Command command{*op, channel, {}, 0, {}, {}, {}, {}, {}, false};
        if (unit.query) {
            if (!unit.values.empty()) fail(parameter_not_allowed, unit.written);
        } else {
            take_parameters(command, spec->parameter, unit);
        }
        if (!common) {
            full.pop_back();
            path_ = std::move(full);
        }
        return command;
    }

private:
    std::vector<Mnemonic> path_;  // the nodes a header without a leading ':' continues from
};

}  // namespace

ParsedLine parse_line(std::string_view line) {
    ParsedLine parsed;
    UnitReader reader(without_terminator(line));
    Resolver resolver;
    try {
        while (!reader.at_end()) {
            const Unit unit = reader.next();
            if (!unit.empty()) parsed.commands.push_back(resolver.resolve(unit));
        }
    } catch (const UnitError& refused) {
        parsed.error = refused.error();
    }
    return parsed;
}

std::string format_command(const Command& command) {
    const CommandSpec& spec = spec_of(command.op);
    std::string out;
    for (const HeaderNode& node : header_nodes(spec.header)) {
        if (!node.long_form.starts_with('*')) out += ':';
        out += upper(node.long_form);
        if (node.numbered) out += std::to_string(command.channel);
    }
    if (is_query(command.op)) return out + '?';
    switch (spec.parameter) {
        case Parameter::None: break;
        case Parameter::OptionalPort:
        case Parameter::MotorType:
            if (!command.text.empty()) out += ' ' + quoted_string(command.text);
            break;
        case Parameter::Name: out += ' ' + quoted_string(command.text); break;
        case Parameter::Number:
        case Parameter::Direction:
        case Parameter::SpeedLevel:
        case Parameter::Boolean: out += ' ' + command.text; break;
        case Parameter::NumberPair: out += ' ' + command.text + ',' + command.high; break;
        case Parameter::PointAngles:
        case Parameter::ScanRange:
            for (std::size_t i = 0; i < command.values.size(); ++i) out += (i == 0 ? ' ' : ',') + command.values[i];
            break;
        case Parameter::EndBehaviour: out += ' ' + (command.named ? quoted_string(command.text) : command.text); break;
    }
    return out;
}

}  // namespace kvtrn5::remote
