#include "tango_program.h"

#include <algorithm>
#include <ostream>

#include "programs.h"

namespace kvtrn5::tango_server {
namespace {

constexpr char kName[] = "kvtrn5-tango";

std::string_view option_name(std::string_view arg) { return arg.substr(0, arg.find('=')); }

const OptionRow* own_option(const Program& program, std::string_view arg) {
    if (!arg.starts_with("-")) return nullptr;
    const auto name = option_name(arg);
    const auto row = std::find_if(program.options.begin(), program.options.end(), [&](const OptionRow& r) {
        return r.name == name || (!r.alias.empty() && r.alias == name);
    });
    return row == program.options.end() ? nullptr : &*row;
}

}  // namespace

Program tango_program() {
    std::vector<OptionRow> rows = controller_options();
    for (OptionRow& row : standard_options()) rows.push_back(std::move(row));
    return {
        kName,
        "[OPTION]... INSTANCE [TANGO OPTION]...",
        "A Tango device server for the KV-TRN5 controller on one serial port: a\n"
        "device of class Kvtrn5Controller for the controller and one of class\n"
        "Kvtrn5Motor for each channel. INSTANCE is the server's instance name in\n"
        "the Tango database (TANGO_HOST); the devices' properties Port and Types\n"
        "there win over --port and --types.\n"
        "\n"
        "Without a database (Tango's -nodb), name the devices with -dlist, each as\n"
        "CLASS::NAME, separated by commas: the controller's (Kvtrn5Controller)\n"
        "first, then the motors' (Kvtrn5Motor) in the order of channels 1, 2, 3;\n"
        "choose where to listen with -ORBendPoint. The manual page kvtrn5-tango(1)\n"
        "and the Tango guide (docs/tango.md) show an example.\n",
        std::move(rows),
        "The program's own options come before INSTANCE; everything from INSTANCE\n"
        "on is Tango's. SIGTERM or SIGINT lets a move under way end, stores the\n"
        "positions in the controller's EEPROM, closes the port and exits 0. What\n"
        "the window's log would show goes to standard output with the time, and to\n"
        "the journal.\n"
        "Exit status: 0 when stopped, 1 when Tango cannot start the server, 2 on\n"
        "bad options.\n",
    };
}

TangoCommandLine read_tango_command_line(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
    const Program program = tango_program();
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    std::size_t first_tango = 0;
    while (first_tango < args.size()) {
        const OptionRow* row = own_option(program, args[first_tango]);
        if (row == nullptr) break;
        const bool separate_value = !row->value_name.empty() && args[first_tango].find('=') == std::string::npos;
        first_tango += separate_value ? 2 : 1;
    }
    first_tango = std::min(first_tango, args.size());

    const std::vector<std::string> own(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first_tango));
    std::vector<const char*> own_argv{argc > 0 ? argv[0] : kName};
    for (const std::string& arg : own) own_argv.push_back(arg.c_str());
    TangoCommandLine line;
    CommandLine read = read_command_line(program, static_cast<int>(own_argv.size()), own_argv.data(), out, err);
    if (!read.options) {
        line.exit_status = read.exit_status;
        return line;
    }
    if (first_tango == args.size() || args[first_tango].starts_with("-")) {
        const std::string what = first_tango == args.size() ? "which instance? give INSTANCE after the options"
                                                            : "unknown option '" + args[first_tango] + "'";
        err << kName << ": " << what << "\nTry '" << kName << " --help'.\n";
        line.exit_status = kUsageExitStatus;
        return line;
    }
    line.options = std::move(read.options);
    line.tango_args.push_back(argc > 0 ? argv[0] : kName);
    line.tango_args.insert(line.tango_args.end(), args.begin() + static_cast<std::ptrdiff_t>(first_tango), args.end());
    return line;
}

}  // namespace kvtrn5::tango_server
