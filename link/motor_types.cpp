/*
 * Looks up motor types by value or by name in the kMotorTypes table with linear scans, and derives
 * the ordered lists from the same rows, so no second copy of the names or step counts has to be
 * kept in step.
 */
#include "motor_types.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kvtrn5 {
namespace {

// The member pointer picks which order column gives each row's slot: by link_order, TS-HLQ goes to
// 1 and RBX-ONK to 0, so the steps come out as {24153.6, 37781.28}. Each column must hold 0 and 1
// once; a repeat would overwrite one slot and leave the other empty, and a larger index makes at()
// throw.
template <class Value, class Take>
std::array<Value, 2> in_order(int MotorTypeRow::*order, Take take) {
    std::array<Value, 2> values{};
    for (const MotorTypeRow& row : kMotorTypes) values.at(row.*order) = take(row);
    return values;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // Given both ends, std::equal rejects unequal lengths, so "RBX" does not match "RBX-ONK"; the
    // casts matter because toupper is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    });
}

}  // namespace

const MotorTypeRow& motor_type_row(MotorType type) {
    for (const MotorTypeRow& row : kMotorTypes) {
        if (row.type == type) return row;
    }
    throw std::invalid_argument("unknown motor type");
}

std::string_view motor_type_name(MotorType type) { return motor_type_row(type).name; }

std::optional<MotorType> motor_type_named(std::string_view name) {
    for (const MotorTypeRow& row : kMotorTypes) {
        if (row.name == name) return row.type;
    }
    return std::nullopt;
}

std::optional<MotorType> motor_type_named_any_case(std::string_view name) {
    for (const MotorTypeRow& row : kMotorTypes) {
        if (same_ignoring_case(row.name, name)) return row.type;
    }
    return std::nullopt;
}

std::array<std::string, 2> motor_type_names_window_order() {
    return in_order<std::string>(&MotorTypeRow::window_order,
                                 [](const MotorTypeRow& row) { return std::string(row.name); });
}

const std::array<std::string, 2>& motor_type_names_link_order() {
    // Built once, on the first call, so the returned reference stays valid after the call.
    static const auto names = in_order<std::string>(&MotorTypeRow::link_order,
                                                    [](const MotorTypeRow& row) { return std::string(row.name); });
    return names;
}

const std::array<double, 2>& steps_per_turn_link_order() {
    static const auto steps = in_order<double>(&MotorTypeRow::link_order,
                                               [](const MotorTypeRow& row) { return row.steps_per_turn; });
    return steps;
}

std::string known_motor_types() {
    const auto names = motor_type_names_window_order();
    return names[0] + ", " + names[1];
}

}  // namespace kvtrn5
