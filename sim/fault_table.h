#pragma once
// The faults by name, one row each: its name, what it does, the values it
// takes after the name and their units and limits. kvtrn5-sim's --fault
// NAME:V[,V], the Python module's Simulator and ControllerSim::inject all
// read this one table.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "controller_sim.h"

namespace kvtrn5::sim {

// How a fault's value is counted; each unit has its range.
enum class ValueUnit {
    Milliseconds,    // -1e9..1e9, rounded to a whole ms
    Bytes,           // a whole number 0..2^53
    BytesPerSecond,  // any number
    Commands,        // a whole number 0..INT_MAX
};

// One value a fault takes.
struct FaultValue {
    std::string_view name;         // as help texts show it: "MS", "BYTES"
    std::string_view description;  // as messages name it: "reply delay"
    ValueUnit unit = ValueUnit::Milliseconds;
    double minimum = 0;  // in the unit
    double (*get)(const FaultParams&) = nullptr;
    void (*set)(FaultParams&, double) = nullptr;  // a value within the unit's range
};

struct FaultEntry {
    std::string_view name;  // "late-reply"
    Fault fault = Fault::None;
    std::string_view effect;  // one sentence for help texts, values by their names
    std::array<FaultValue, 2> value_slots{};
    std::size_t value_count = 0;

    std::span<const FaultValue> values() const { return {value_slots.data(), value_count}; }
};

std::span<const FaultEntry> fault_table();
// The row of a name, or nullptr.
const FaultEntry* find_fault(std::string_view name);
const FaultEntry& fault_entry(Fault fault);
// Every name, in the table's order: "none, silent, ...".
std::string fault_names();

// std::invalid_argument naming the fault and its limit, for parameters the
// fault cannot use (negative times, a rate that is not positive, sizes below
// the minimum). Each fault checks only its own.
void check_fault_params(Fault fault, const FaultParams& params);

// std::invalid_argument unless the fault takes `given` values.
void check_value_count(const FaultEntry& entry, std::size_t given);
// The parameters of `values`, given in order and in the values' units; the
// rest keep their defaults. std::invalid_argument for too many values, a
// value outside its unit's range or below its minimum.
FaultParams fault_params(const FaultEntry& entry, std::span<const double> values);

// As help texts show them: a number ("700", "2.5"), a unit ("ms"), a
// fault's values with their units, limits and defaults ("MS in ms, default
// 700"; empty for a fault without values).
std::string format_value(double value);
std::string_view unit_name(ValueUnit unit);
std::string describe_values(const FaultEntry& entry);

}  // namespace kvtrn5::sim
