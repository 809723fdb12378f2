/*
 * Ties each fault's name to its effect and to the parameters it takes, and turns plain numbers
 * into checked FaultParams. Each value in a row carries a getter and a setter for one field, so
 * the checks and help texts work on doubles without knowing the fields. Numbers pass two checks:
 * first whether the unit can hold them, before conversion, then whether the fault can use them, on
 * the converted parameters. The second check also stands alone, for parameters filled in some
 * other way.
 */
#include "fault_table.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kvtrn5::sim {

namespace {

// These overloads and the assign() ones below are picked by the field's type, so a field of a new
// type needs one of each.
double as_number(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()); }
double as_number(std::size_t bytes) { return static_cast<double>(bytes); }
double as_number(int count) { return count; }
double as_number(double rate) { return rate; }

// Rounds to the nearest whole ms, halves away from zero: 2.5 becomes 3. The number must have
// passed check_in_unit, as llround has no defined result for one that does not fit.
void assign(std::chrono::milliseconds& ms, double v) { ms = std::chrono::milliseconds(std::llround(v)); }
// The cast would drop a fraction, but check_in_unit has already refused any number that is not
// whole.
void assign(std::size_t& bytes, double v) { bytes = static_cast<std::size_t>(v); }
void assign(int& count, double v) { count = static_cast<int>(v); }
void assign(double& rate, double v) { rate = v; }

// A value kept in FaultParams::*member.
template <auto member>
constexpr FaultValue value(std::string_view name, std::string_view description, ValueUnit unit, double minimum) {
    // The member is a template argument, so the lambdas capture nothing and can be stored as plain
    // function pointers in a constexpr table.
    FaultValue v{name, description, unit, minimum};
    v.get = [](const FaultParams& p) { return as_number(p.*member); };
    v.set = [](FaultParams& p, double x) { assign(p.*member, x); };
    return v;
}

// The overloads keep value_count in step with the slots filled. Two values are the most a row can
// hold, as value_slots has two places.
constexpr FaultEntry row(std::string_view name, Fault fault, std::string_view effect) { return {name, fault, effect}; }
constexpr FaultEntry row(std::string_view name, Fault fault, std::string_view effect, FaultValue a) {
    return {name, fault, effect, {a}, 1};
}
constexpr FaultEntry row(std::string_view name, Fault fault, std::string_view effect, FaultValue a, FaultValue b) {
    return {name, fault, effect, {a, b}, 2};
}

using P = FaultParams;
using U = ValueUnit;

// Unless said otherwise a fault strikes once, on the next exchange it fits.
constexpr FaultEntry rows[] = {
    row("none", Fault::None, "disarms the faults that have not struck yet, silence and chatter included"),
    row("silent", Fault::Silent, "never answers anything from now on"),
    row("non-ascii", Fault::NonAsciiByte, "the next reply carries a 0xB0 byte"),
    row("position-without-number", Fault::PositionWithoutNumber, "the next position reply is 'pos?'"),
    row("no-token", Fault::NoToken, "the next position or speed reply has no data line, only END"),
    row("split-line", Fault::SplitReplyLine, "the next data line comes in two parts, MS apart",
        value<&P::split_pause>("MS", "split pause", U::Milliseconds, 0)),
    row("stall-in-move", Fault::StallInMove, "the next move never ends; the unit is silent after"),
    row("garbage-lines", Fault::GarbageLines, "the next reply with data has lines of noise around it"),
    row("late-reply", Fault::LateReply,
        "the next reply starts MS after the command (a move's: at its end if that is later), then comes whole",
        value<&P::delay>("MS", "reply delay", U::Milliseconds, 0)),
    row("split-end", Fault::SplitEnd,
        "the next reply's END goes out as \"E\" AT after the command (or once the bytes before it are out, "
        "e.g. at a move's end), then \"ND\" GAP later",
        value<&P::end_at>("AT", "END split time", U::Milliseconds, 0),
        value<&P::end_gap>("GAP", "END split gap", U::Milliseconds, 0)),
    row("chatter", Fault::Chatter,
        "lines \"# noise 01234\" at RATE whenever the line is idle between replies, from now on",
        value<&P::chatter_rate>("RATE", "chatter rate", U::BytesPerSecond, 1)),
    row("long-line", Fault::LongLine, "the next reply with data starts with one line of BYTES '~'",
        value<&P::long_line>("BYTES", "long line", U::Bytes, 1)),
    row("flood-move", Fault::FloodMove, "the next move's reply has BYTES of \"# noise\" lines before END",
        value<&P::flood_bytes>("BYTES", "flood", U::Bytes, 2)),
    row("hang-up-after", Fault::HangUpAfterCommands,
        "the port vanishes after N more commands, as when the adapter is unplugged",
        value<&P::after_commands>("N", "command count", U::Commands, 0)),
};

// Largest value of a unit that counts whole things.
double whole_limit(ValueUnit unit) {
    // Bytes: up to where a double holds every whole number.
    return unit == ValueUnit::Commands ? INT_MAX : 9007199254740992.0;
}

// Puts the fault's name before every reason; being noreturn, it lets the checks go on without an
// else.
[[noreturn]] void refuse(const FaultEntry& entry, const std::string& why) {
    throw std::invalid_argument("fault \"" + std::string(entry.name) + "\": " + why);
}

std::string amount(double v, ValueUnit unit) {
    // Cutting the fifth letter makes "bytes" into "byte" and "bytes/s" into "byte/s". This leans
    // on the spelling in unit_name.
    std::string name(unit_name(unit));
    // "1 byte", "1 byte/s"
    if (v == 1 && name.rfind("bytes", 0) == 0) name.erase(4, 1);
    return format_value(v) + " " + name;
}

// Refuses a number the value's unit cannot hold.
void check_in_unit(const FaultEntry& entry, const FaultValue& value, double v) {
    const std::string what(value.description);
    switch (value.unit) {
        case ValueUnit::Milliseconds:
            // Negated so that NaN, which fails every comparison, is refused as well. A small
            // negative such as -5 passes here and is left to the fault's minimum.
            if (!(std::fabs(v) <= 1e9)) {
                if (v < 0) refuse(entry, what + " must not be negative");
                refuse(entry, what + " must be at most 1000000000 ms, not " + format_value(v));
            }
            break;
        case ValueUnit::Bytes:
        case ValueUnit::Commands:
            // NaN is caught by the negated comparison. Infinity equals its own truncation and gets
            // past this test, to be stopped by the limit below.
            if (!(v >= 0) || std::trunc(v) != v)
                refuse(entry, what + " must be a whole number not below 0, not " + format_value(v));
            if (v > whole_limit(value.unit))
                refuse(entry, what + " must be at most " + amount(whole_limit(value.unit), value.unit));
            break;
        case ValueUnit::BytesPerSecond: break;  // its limits are checked on the parameters
    }
}

}  // namespace

// The rows are constants that last as long as the program, so spans, pointers and references to
// them stay valid.
std::span<const FaultEntry> fault_table() { return rows; }

const FaultEntry* find_fault(std::string_view name) {
    // The name must match exactly, capitals included.
    for (const FaultEntry& entry : rows)
        if (entry.name == name) return &entry;
    return nullptr;
}

const FaultEntry& fault_entry(Fault fault) {
    for (const FaultEntry& entry : rows)
        if (entry.fault == fault) return entry;
    // Reached for a number cast to Fault that is no fault, and for a fault that has no row in the
    // table.
    throw std::invalid_argument("unknown fault " + std::to_string(static_cast<int>(fault)));
}

std::string fault_names() {
    std::string names;
    for (const FaultEntry& entry : rows) names += (names.empty() ? "" : ", ") + std::string(entry.name);
    return names;
}

void check_fault_params(Fault fault, const FaultParams& params) {
    const FaultEntry& entry = fault_entry(fault);
    for (const FaultValue& value : entry.values()) {
        const double v = value.get(params);
        const std::string what(value.description);
        // Also refuses NaN, through the negation. A minimum of 0 gets the plainer wording; a
        // chatter rate of 0.5 is told "must be at least 1 byte/s".
        if (!(v >= value.minimum))
            refuse(entry, what + (value.minimum == 0 ? " must not be negative"
                                                     : " must be at least " + amount(value.minimum, value.unit)));
        // Only a rate can be infinite here, since the other fields are whole-number types.
        if (!std::isfinite(v)) refuse(entry, what + " must be a finite number");
    }
}

void check_value_count(const FaultEntry& entry, std::size_t given) {
    // Fewer values than the fault takes are accepted; the ones left out keep their defaults.
    if (given <= entry.value_count) return;
    throw std::invalid_argument(
        "fault \"" + std::string(entry.name) + "\" takes " +
        (entry.value_count == 0 ? "no values" : "at most " + std::to_string(entry.value_count)) + ", not " +
        std::to_string(given));
}

FaultParams fault_params(const FaultEntry& entry, std::span<const double> values) {
    // Must come first: the loop indexes the entry's values by position, and a span does not check
    // its index.
    check_value_count(entry, values.size());
    FaultParams params;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const FaultValue& value = entry.values()[i];
        // Comes before the setter, because converting a double that does not fit the integer type
        // is undefined behaviour.
        check_in_unit(entry, value, values[i]);
        value.set(params, values[i]);
    }
    // Sees the values as stored, after rounding: -0.4 ms has become 0 and is accepted, while -0.5
    // ms has become -1 and is refused.
    check_fault_params(entry.fault, params);
    return params;
}

std::string format_value(double value) {
    char text[32];
    // Whole numbers as integers, however many digits: "9007199254740992".
    const bool whole = std::fabs(value) < 1e18 && std::trunc(value) == value;
    std::snprintf(text, sizeof text, whole ? "%.0f" : "%.15g", value);
    return text;
}

std::string_view unit_name(ValueUnit unit) {
    switch (unit) {
        case ValueUnit::Milliseconds: return "ms";
        case ValueUnit::Bytes: return "bytes";
        case ValueUnit::BytesPerSecond: return "bytes/s";
        case ValueUnit::Commands: return "commands";
    }
    // Reached only for a number cast to ValueUnit that is none of its names.
    return "";
}

std::string describe_values(const FaultEntry& entry) {
    // The defaults are read from a fresh FaultParams, so the help text follows the struct when
    // they change there.
    const FaultParams defaults;
    std::string text;
    for (const FaultValue& value : entry.values()) {
        if (!text.empty()) text += "; ";
        text += std::string(value.name) + " in " + std::string(unit_name(value.unit));
        // A minimum of 0 is left unsaid. Two values are joined by "; ".
        if (value.minimum > 0) text += ", at least " + format_value(value.minimum);
        text += ", default " + format_value(value.get(defaults));
    }
    return text;
}

}  // namespace kvtrn5::sim
