/*
 * Builds the option tables and help texts of the three programs and turns option values into
 * fields of ProgramOptions. The program functions join shared groups of rows with rows of their
 * own. The parser calls a row's function as soon as it meets the option, so a malformed port path,
 * type list or client count is refused there and then. Rules that span several options, such as
 * the listening address against the allowed clients, run through Program::check once the whole
 * command line is read. Both kinds of refusal are thrown as UsageError.
 */
#include "programs.h"

#include <QString>
#include <algorithm>
#include <charconv>

#include "listen_policy.h"
#include "motor_types.h"

namespace kvtrn5 {
namespace {

using Request = ProgramOptions::Request;

// Keeps empty parts: "a,,b" gives three and an empty list gives one empty part, so the result has
// at least one element. Callers that count parts therefore notice a stray separator.
std::vector<std::string> split(const std::string& list, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto end = list.find(separator, start);
        // For the last part end is npos, and substr cuts the oversized length at the end of the
        // string. After a trailing separator start equals the size, which substr still allows and
        // answers with an empty part.
        parts.push_back(list.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Takes the first list by value so that it can be extended and returned. The order matters to the
// user, since help_text prints the rows in table order.
std::vector<OptionRow> joined(std::vector<OptionRow> first, const std::vector<OptionRow>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Where to listen and whom to let in must make sense together.
void check_remote(const ProgramOptions& options) {
    // Skipping the check loses nothing for the window: its rows for the address and the allowed
    // clients also set remote.
    if (!options.remote) return;
    try {
        // The policy built here is dropped; the call is made for the PolicyError it throws on
        // settings it refuses. That is rethrown as UsageError, the one type read_command_line
        // catches.
        remote::ListenPolicy::from_text(options.remote_listen, options.remote_allow);
    } catch (const remote::PolicyError& error) {
        throw UsageError(error.what());
    }
}

// A path is shown in the log and given to remote clients as one line of text.
std::string device_path(const std::string& value) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61, count as less
    // than 0x20 and make a path with accented letters fail.
    const auto control = std::find_if(value.begin(), value.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (control != value.end()) {
        throw UsageError("option --port takes a device path without control characters (such as a newline)");
    }
    return value;
}

// Accepts plain decimal digits only. from_chars skips no blanks and takes no sign for an unsigned
// type, and comparing end with the end of the text refuses leftovers: "8x" reads as 8 but stops at
// the x. Empty text and numbers too large for size_t come back as an error, and 0 and 257 fail the
// range test.
std::size_t client_count(const std::string& value) {
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (error != std::errc{} || end != value.data() + value.size() || count < 1 || count > kMaxRemoteClients) {
        throw UsageError("option --remote-max-clients takes a number from 1 to " + std::to_string(kMaxRemoteClients) +
                         ", not '" + value + "'");
    }
    return count;
}

}  // namespace

// The count is compared before the loop, so types[i] stays within the array and a result is
// returned only with every channel set. A trailing comma adds an empty name and fails the count.
// Names are not trimmed, so a blank after a comma reaches the lookup as part of the name.
MotorTypes read_motor_types(const std::string& list) {
    MotorTypes types{};
    const std::vector<std::string> names = split(list, ',');
    if (names.size() != types.size()) {
        throw UsageError("option --types needs " + std::to_string(types.size()) +
                         " motor types separated by commas, one per channel, not '" + list + "'");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto type = motor_type_named_any_case(names[i]);
        if (!type) {
            throw UsageError("unknown motor type '" + names[i] + "' in --types (known: " + known_motor_types() + ")");
        }
        types[i] = *type;
    }
    return types;
}

// These rows only set the request, which makes the parser return at once. The programs here append
// them last, so they close the list of options in the help.
std::vector<OptionRow> standard_options() {
    return {
        {"--help", "-h", "", "show this text and exit",
         [](ProgramOptions& o, const std::string&) { o.request = Request::Help; }},
        {"--version", "", "", "show the program's version and exit",
         [](ProgramOptions& o, const std::string&) { o.request = Request::Version; }},
    };
}

// The port and the types are checked as they are stored, while file names are kept as typed. Only
// --no-journal lists exclusions; check_exclusions covers both orders, so --journal and --trace
// need not name it in return.
std::vector<OptionRow> controller_options() {
    return {
        {"--port", "", "PATH",
         "offer PATH in the port list and choose it at start;\n"
         "any device path, such as the pseudo-terminal kvtrn5-sim\n"
         "prints",
         [](ProgramOptions& o, const std::string& value) { o.port = device_path(value); }},
        {"--types", "", "T1,T2,T3",
         "the motor types of channels 1, 2 and 3, each TS-HLQ\n"
         "or RBX-ONK",
         [](ProgramOptions& o, const std::string& value) { o.types = read_motor_types(value); }},
        {"--journal", "", "FILE",
         "write the journal to FILE instead of one file a day in\n"
         "$XDG_STATE_HOME/kvtrn5 (~/.local/state/kvtrn5)",
         [](ProgramOptions& o, const std::string& value) { o.journal_file = value; }},
        {"--no-journal",
         "",
         "",
         "write no journal",
         [](ProgramOptions& o, const std::string&) { o.journal = false; },
         {"--journal", "--trace"}},
        {"--trace", "", "",
         "write every exchange with the controller (command,\n"
         "reply lines, time taken) into the journal too",
         [](ProgramOptions& o, const std::string&) { o.trace = true; }},
        {"--settings", "", "FILE",
         "keep limits, named positions and learned speeds in FILE\n"
         "instead of $XDG_CONFIG_HOME/kvtrn5/settings.json\n"
         "(~/.config/kvtrn5/settings.json)",
         [](ProgramOptions& o, const std::string& value) { o.settings_file = value; }},
    };
}

std::vector<OptionRow> remote_options() {
    return {
        {"--remote", "", "",
         "let lab scripts drive the controller with SCPI\n"
         "commands over TCP (any VISA client), on\n"
         "127.0.0.1:5025 unless --remote-listen says otherwise",
         [](ProgramOptions& o, const std::string&) { o.remote = true; }},
        {"--remote-listen", "", "ADDR[:PORT]",
         "listen there for remote clients (implies --remote);\n"
         "an address other than loopback needs --remote-allow;\n"
         "port 0: any free port, printed at start",
         [](ProgramOptions& o, const std::string& value) {
             // Without this, --remote-listen given alone would leave remote off, and check_remote
             // would return before looking at the address.
             o.remote = true;
             o.remote_listen = value;
         }},
        {"--remote-allow", "", "CIDR,...",
         "the remote clients allowed besides loopback (127.0.0.1,\n"
         "::1), e.g. 10.0.0.0/8,192.168.1.20 (implies --remote);\n"
         "this machine's own other addresses too only if named",
         [](ProgramOptions& o, const std::string& value) {
             o.remote = true;
             o.remote_allow = value;
         }},
        {"--remote-max-clients", "", "N",
         "serve at most N remote clients at once (default 8);\n"
         "when all are taken, one idle for a minute gives up\n"
         "its slot, else a newcomer is told so and closed",
         [](ProgramOptions& o, const std::string& value) {
             o.remote = true;
             o.remote_max_clients = client_count(value);
         }},
    };
}

// The values follow the order of Program's members, with check_remote last as the check over the
// finished options.
Program window_program() {
    return {
        "kvtrn5",
        "[OPTION]...",
        "The KV-TRN5 control window, for the controller on a serial port.",
        joined(joined(controller_options(), remote_options()), standard_options()),
        "The journal holds every line of the message log with the date and time to\n"
        "the millisecond; Disconnect empties the log, not the journal. It is one file\n"
        "a day in ~/.local/state/kvtrn5; when a day's file is opened, the 30 newest\n"
        "other daily files are kept and older ones removed. A journal that cannot be\n"
        "written is reported once on standard error and the window goes on without it.\n"
        "\n"
        "Options take their value as the next argument or after '='. Qt's own\n"
        "options (-platform NAME, -style NAME, ...) are passed on to Qt.\n"
        "The window looks for its icon KAVRO_logo.ico in the working directory.\n"
        "SIGTERM, SIGINT and SIGHUP close the window as its close button does (what\n"
        "was clicked runs, the positions are stored); a second one ends at once\n"
        "without storing.\n"
        "Exit status: 0 when the window has closed, 1 when it cannot listen for\n"
        "remote clients or was ended without storing, 2 on bad options.\n",
        check_remote,
    };
}

// Takes in neither the controller rows nor the remote ones, so --port or --remote is an unknown
// option here. No check is given either, and the parser then skips that step.
Program demo_program() {
    std::vector<OptionRow> rows{
        {"--self-test", "", "",
         "run by itself and check the program works: choose the\n"
         "simulator's port, connect, move Motor1 by 30 degrees,\n"
         "check the simulator went 3148 steps, close the window\n"
         "(which stores the positions) and exit. Exit status 0\n"
         "when all went as expected, else 1 with the reason on\n"
         "standard error. Works offscreen (QT_QPA_PLATFORM=offscreen).",
         [](ProgramOptions& o, const std::string&) { o.self_test = true; }},
        {"--screenshot", "", "FILE",
         "the same run, saving a PNG picture of the window after\n"
         "the move to FILE before closing it",
         [](ProgramOptions& o, const std::string& value) {
             // The picture is taken during the scripted run, so asking for one turns that run on;
             // giving --self-test as well changes nothing.
             o.self_test = true;
             o.screenshot_file = value;
         }},
    };
    return {
        "kvtrn5-demo",
        "[--self-test | --screenshot FILE]",
        "The KV-TRN5 control window with a simulated controller of its own. The\n"
        "simulator's pseudo-terminal is first in the port list (its path is printed\n"
        "on standard output); the machine's USB serial ports follow it.\n"
        "\n"
        "Without options the window stays until it is closed, and the simulator\n"
        "runs in real time, as a controller would. The demo keeps no journal.",
        joined(std::move(rows), standard_options()),
        "In both scripted runs the simulator runs 100 times faster than real time.\n"
        "Options take their value as the next argument or after '='. Qt's own\n"
        "options (-platform NAME, ...) are passed on to Qt.\n"
        "The window looks for its icon KAVRO_logo.ico in the working directory.\n"
        "SIGTERM, SIGINT and SIGHUP close the window as its close button does; a\n"
        "second one ends at once without storing.\n",
    };
}

// Offers the window's controller and remote rows except --remote, which the server therefore
// refuses as unknown.
Program server_program() {
    std::vector<OptionRow> rows = controller_options();
    // Always serving: only where and to whom.
    for (OptionRow& row : remote_options()) {
        // The rows can be moved out because the loop keeps the temporary list alive to its end and
        // nothing else uses it.
        if (row.name != "--remote") rows.push_back(std::move(row));
    }
    return {
        "kvtrn5-server",
        "--port PATH [OPTION]...",
        "Drives the KV-TRN5 controller on the serial port PATH for remote clients\n"
        "(SCPI commands, one per line, on a raw TCP socket), without a window.\n"
        "Connects at start; SIGTERM, SIGINT or SIGHUP lets what was asked finish,\n"
        "stores the positions in the controller's EEPROM, closes the port and exits\n"
        "0 (a second signal ends at once without storing). What the window's log\n"
        "would show goes to standard output with the time, and to the journal; a\n"
        "standard output that is closed (| head) changes nothing else.",
        joined(std::move(rows), standard_options()),
        "Listens on 127.0.0.1:5025 unless --remote-listen says otherwise.\n"
        "Options take their value as the next argument or after '='.\n"
        "Exit status: 0 when stopped by a signal, 1 when it cannot listen or was\n"
        "ended by a second signal, 2 on bad options.\n",
        [](const ProgramOptions& options) {
            // A missing port can only be noticed after all arguments are read. Help and version
            // return before this check, so they work without --port.
            if (options.port.empty()) throw UsageError("which serial port? give --port PATH");
            // check_remote does nothing unless remote is set, and a server started with just
            // --port has not set it. The options are const here, so the flag goes into a copy used
            // for the check alone; the caller's options keep remote as parsed.
            ProgramOptions serving = options;
            serving.remote = true;
            check_remote(serving);
        },
    };
}

}  // namespace kvtrn5
