#pragma once
// The rotation units a channel can turn, one row each. The two differ only in
// how many motor steps make one full turn. Everything that names a type, in
// any order, reads this table.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kvtrn5 {

enum class MotorType { TsHlq, RbxOnk };

struct MotorTypeRow {
    MotorType type;
    std::string_view name;  // as the operator picks it and the link is given it
    double steps_per_turn;  // motor steps for one full turn
    // The link's own list (Motor::mtype, Motor::PSClib) and the list the
    // window offers keep the two in opposite orders; names, never positions,
    // pass between them.
    int link_order;
    int window_order;
};

inline constexpr std::array<MotorTypeRow, 2> kMotorTypes{{
    // type             name       steps/turn  link  window
    {MotorType::TsHlq, "TS-HLQ", 37781.28, 1, 0},
    {MotorType::RbxOnk, "RBX-ONK", 24153.6, 0, 1},
}};

// The types of the three channels, channel 1 first.
using MotorTypes = std::array<MotorType, 3>;

const MotorTypeRow& motor_type_row(MotorType type);
std::string_view motor_type_name(MotorType type);
// The type of that exact name, or none.
std::optional<MotorType> motor_type_named(std::string_view name);
// The same, ignoring case ("ts-hlq"), for names typed on a command line.
std::optional<MotorType> motor_type_named_any_case(std::string_view name);
// The names in the order the window offers them: "TS-HLQ", "RBX-ONK".
std::array<std::string, 2> motor_type_names_window_order();
// The names, and the steps per turn, in the link's order: "RBX-ONK", "TS-HLQ".
const std::array<std::string, 2>& motor_type_names_link_order();
const std::array<double, 2>& steps_per_turn_link_order();
// "TS-HLQ, RBX-ONK", for messages.
std::string known_motor_types();

}  // namespace kvtrn5
