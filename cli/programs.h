#pragma once
// The option tables of the programs.
#include <vector>

#include "program_options.h"

namespace kvtrn5 {

// What every program answers: --help and --version.
std::vector<OptionRow> standard_options();
// The controller and the journal: --port, --types, --journal, --no-journal,
// --trace; for every program that drives a controller.
std::vector<OptionRow> controller_options();

// The remote control: --remote, --remote-listen, --remote-allow.
std::vector<OptionRow> remote_options();

Program window_program();  // kvtrn5
Program demo_program();    // kvtrn5-demo
Program server_program();  // kvtrn5-server

// Reads "TS-HLQ,RBX-ONK,TS-HLQ": one known type per channel, any case.
// Throws UsageError.
MotorTypes read_motor_types(const std::string& list);

}  // namespace kvtrn5
