/*
 * Splits the Tango server's command line in two and holds the option table and help text that go
 * with it. The reader walks the arguments for as long as the table knows them, lets the shared
 * parser read that front part, and hands the rest, headed by the program's name, to the caller for
 * Tango. The same table drives the split and the parse, so both agree on which options exist. A
 * caller must look first at whether options are set: when they are not, the line has been answered
 * or refused already, and the exit status is what counts.
 */
#include "tango_program.h"

#include <algorithm>
#include <ostream>

#include "programs.h"

namespace kvtrn5::tango_server {
namespace {

constexpr char kName[] = "kvtrn5-tango";

// Without an '=' find gives npos, and substr then takes the whole argument: "--port=/dev/a" and
// "--port" both give "--port".
std::string_view option_name(std::string_view arg) { return arg.substr(0, arg.find('=')); }

// Returns a pointer into program.options, so the Program must outlive its use; null means that the
// argument is not one of the program's own options.
const OptionRow* own_option(const Program& program, std::string_view arg) {
    if (!arg.starts_with("-")) return nullptr;
    const auto name = option_name(arg);
    const auto row = std::find_if(program.options.begin(), program.options.end(), [&](const OptionRow& r) {
        return r.name == name || (!r.alias.empty() && r.alias == name);
    });
    return row == program.options.end() ? nullptr : &*row;
}

// The rows of the options every program that drives a controller has, in
// this server's words where its meaning differs.
std::vector<OptionRow> server_rows() {
    // A copy of the shared rows, so the new help texts stay with this server. Just the help
    // changes; names and values keep the meaning the shared parser gives them.
    std::vector<OptionRow> rows = controller_options();
    for (OptionRow& row : rows) {
        if (row.name == "--port") {
            row.help =
                "the serial port of the server's one controller when its\n"
                "device has no property Port (without a database, the\n"
                "only way to give it); e.g. /dev/ttyUSB0";
        } else if (row.name == "--types") {
            row.help =
                "the motor types of that controller's channels 1, 2 and\n"
                "3 when its device has no property Types, each TS-HLQ\n"
                "or RBX-ONK";
        } else if (row.name == "--settings") {
            row.help =
                "keep named positions and learned speeds in FILE instead\n"
                "of $XDG_CONFIG_HOME/kvtrn5/settings.json; soft limits\n"
                "are Position's min_value and max_value, kept by Tango";
        }
    }
    for (OptionRow& row : standard_options()) rows.push_back(std::move(row));
    return rows;
}

}  // namespace

Program tango_program() {
    return {
        kName,
        "[OPTION]... INSTANCE [TANGO OPTION]...",
        "A Tango device server for KV-TRN5 controllers: a device of class\n"
        "Kvtrn5Controller for each controller (serial port) and one of class\n"
        "Kvtrn5Motor for each of its channels. INSTANCE is the server's instance\n"
        "name in the Tango database (TANGO_HOST) or in Tango's file database\n"
        "(-file=FILE), which names the devices and holds their properties: Port,\n"
        "Types and AutoConnect of a controller, Controller and Channel of a motor.\n"
        "\n"
        "Without a database (Tango's -nodb) it serves one controller, on the port\n"
        "and with the types --port and --types give: name the devices with -dlist,\n"
        "each as CLASS::NAME, separated by commas: the controller's\n"
        "(Kvtrn5Controller) first, then the motors' (Kvtrn5Motor) in the order of\n"
        "channels 1, 2, 3; choose where to listen with -ORBendPoint. The manual\n"
        "page kvtrn5-tango(1) and the Tango guide (docs/tango.md) show an example.\n",
        server_rows(),
        "The program's own options come before INSTANCE; everything from INSTANCE\n"
        "on is Tango's. Each controller connects at start and again after a lost\n"
        "line unless its property AutoConnect is false. SIGTERM or SIGINT lets what\n"
        "was asked end (a move under way finishes), stores the positions in each\n"
        "controller's EEPROM, closes the ports and exits 0; a second one meanwhile\n"
        "ends it at once with status 1. What the window's log would show goes to\n"
        "standard output with the time and the controller's device, and to the\n"
        "journal.\n"
        "Exit status: 0 when stopped; 1 when a device is set up wrongly (the\n"
        "reason is KVTRN5_NotConfigured), Tango cannot start the server, or a\n"
        "second signal ends it; 2 on bad options; 255 when Tango gives up before\n"
        "the devices are made (an INSTANCE the database does not know, a database\n"
        "it cannot reach).\n",
    };
}

TangoCommandLine read_tango_command_line(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
    // Kept in a variable because the row pointers in the loop below point into it.
    const Program program = tango_program();
    // Skips the program's name, and copes with an argc of 0, where the range is empty instead of
    // starting past the end.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    std::size_t first_tango = 0;
    while (first_tango < args.size()) {
        const OptionRow* row = own_option(program, args[first_tango]);
        if (row == nullptr) break;
        // A value given as the next argument has to be stepped over too, or it would be taken for
        // the instance name. With "--port p --types=A,B,C lab" the index goes 0, 2, 3 and stops at
        // "lab".
        const bool separate_value = !row->value_name.empty() && args[first_tango].find('=') == std::string::npos;
        first_tango += separate_value ? 2 : 1;
    }
    // An option that lacks its value at the very end leaves the index one past the size; without
    // this the iterators below would run out of range. The parser then sees the option without its
    // value.
    first_tango = std::min(first_tango, args.size());

    // Owns the strings that own_argv points to, so it has to live until the parser returns.
    const std::vector<std::string> own(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first_tango));
    std::vector<const char*> own_argv{argc > 0 ? argv[0] : kName};
    for (const std::string& arg : own) own_argv.push_back(arg.c_str());
    TangoCommandLine line;
    CommandLine read = read_command_line(program, static_cast<int>(own_argv.size()), own_argv.data(), out, err);
    // Comes before the check for the instance name, so that "--help" alone is answered with the
    // help and not with a question for INSTANCE.
    if (!read.options) {
        line.exit_status = read.exit_status;
        return line;
    }
    // An argument with a dash here is one the table does not know. Tango's options are accepted
    // after the instance name, so "-nodb lab" is refused while "lab -nodb" passes.
    if (first_tango == args.size() || args[first_tango].starts_with("-")) {
        const std::string what = first_tango == args.size() ? "which instance? give INSTANCE after the options"
                                                            : "unknown option '" + args[first_tango] + "'";
        err << kName << ": " << what << "\nTry '" << kName << " --help'.\n";
        line.exit_status = kUsageExitStatus;
        return line;
    }
    line.options = std::move(read.options);
    // Tango takes the first argument for the program's name, as in any argv, so the instance name
    // must come second.
    line.tango_args.push_back(argc > 0 ? argv[0] : kName);
    line.tango_args.insert(line.tango_args.end(), args.begin() + static_cast<std::ptrdiff_t>(first_tango), args.end());
    return line;
}

}  // namespace kvtrn5::tango_server
