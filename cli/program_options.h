#pragma once
// The programs' command lines, read before Qt starts, so that --help,
// --version and a mistyped option need no display. Each program is a table of
// option rows; an option is added by adding a row (and, when it carries a
// value, a field of ProgramOptions). Options take their value as the next
// argument or after '=' ("--port /dev/ttyUSB0", "--port=/dev/ttyUSB0").
// Qt's own options (-platform NAME, -style NAME, ...) are let through for Qt.
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "motor_types.h"

namespace kvtrn5 {

// A command line the program cannot run with; the message names the argument.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exit status after a usage error, as command-line tools use it.
inline constexpr int kUsageExitStatus = 2;

// The most --remote-max-clients takes.
inline constexpr std::size_t kMaxRemoteClients = 256;

// What any of the programs can be told; each program reads the options of its
// own table only.
struct ProgramOptions {
    enum class Request { Run, Help, Version };
    Request request = Request::Run;

    std::string port;                 // offered and chosen at start; empty: none
    std::optional<MotorTypes> types;  // none: the first type on each channel
    bool journal = true;              // write the journal
    std::string journal_file;         // empty: one file a day in the state folder
    bool trace = false;               // every exchange into the journal too
    std::string settings_file;        // empty: settings.json in the config folder

    // The remote control (the window with --remote; kvtrn5-server always)
    bool remote = false;
    std::string remote_listen;  // "ADDR[:PORT]"; empty: 127.0.0.1:5025
    std::string remote_allow;   // "CIDR,CIDR,..."; empty: loopback only
    std::size_t remote_max_clients = 8;

    // kvtrn5-demo
    bool self_test = false;
    std::string screenshot_file;  // empty: no picture
};

struct OptionRow {
    std::string_view name;        // "--port"
    std::string_view alias;       // "-h", or empty
    std::string_view value_name;  // "PATH"; empty: the option takes no value
    std::string_view help;        // for --help; may run over several lines
    // Stores the option (its value empty for one without); throws UsageError
    // for a value it cannot take.
    std::function<void(ProgramOptions& options, const std::string& value)> apply;
    std::vector<std::string_view> excludes{};  // options it cannot be given with
};

struct Program {
    std::string_view name;      // "kvtrn5"
    std::string_view synopsis;  // after the name in the usage line
    std::string_view summary;   // what the program is, for --help
    std::vector<OptionRow> options;
    std::string_view epilogue;  // after the options in --help
    // Checks the options together once all are read; throws UsageError.
    std::function<void(const ProgramOptions& options)> check{};
};

// Reads the arguments after the program's name. Throws UsageError.
ProgramOptions parse_program_options(const Program& program, const std::vector<std::string>& args);

std::string help_text(const Program& program);
std::string version_text(const Program& program);  // "kvtrn5 0.1.0\n"

// A command line read for a program: the options to run with, or the exit
// status to end with at once, help, version or the usage error having been
// printed (help and version on `out`, the error on `err`).
struct CommandLine {
    std::optional<ProgramOptions> options;
    int exit_status = 0;
};
CommandLine read_command_line(const Program& program, int argc, const char* const argv[], std::ostream& out,
                              std::ostream& err);

}  // namespace kvtrn5
