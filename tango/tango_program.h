#pragma once
// kvtrn5-tango's command line: its own options first (the controller's port
// and types, the journal), then Tango's: the instance name and Tango's own
// options (-nodb, -dlist, -ORBendPoint, -v4, ...), which Tango reads.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "program_options.h"

namespace kvtrn5::tango_server {

Program tango_program();

struct TangoCommandLine {
    std::optional<ProgramOptions> options;  // none: end at once with exit_status
    int exit_status = 0;
    // The program's name, the instance name and Tango's own options, for Tango.
    std::vector<std::string> tango_args;
};

// Reads the program's options up to the first argument that is not one of
// them (the instance name); the rest is Tango's. Help, version and usage
// errors are printed as for the other programs.
TangoCommandLine read_tango_command_line(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

}  // namespace kvtrn5::tango_server
