// kvtrn5-sim: serves a simulated KV-TRN5 on a pseudo-terminal until stopped.

#include "controller_sim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kvtrn5::sim::ControllerSim;
using kvtrn5::sim::Fault;
using kvtrn5::sim::Options;

constexpr int exit_usage = 2;

struct FaultName {
    std::string_view name;
    Fault fault;
};

constexpr FaultName fault_names[] = {
    {"silent", Fault::Silent},
    {"non-ascii", Fault::NonAsciiByte},
    {"position-without-number", Fault::PositionWithoutNumber},
    {"no-token", Fault::NoToken},
    {"split-line", Fault::SplitReplyLine},
    {"stall-in-move", Fault::StallInMove},
    {"garbage-lines", Fault::GarbageLines},
};

void print_help(std::ostream& out)
{
    out << "Usage: kvtrn5-sim [OPTION]...\n"
           "Simulates a KV-TRN5 stepper-motor controller on a pseudo-terminal.\n"
           "Prints the terminal's path (e.g. /dev/pts/3) on the first line, then serves\n"
           "until SIGINT or SIGTERM.\n"
           "\n"
           "  --speedup F          run simulated time F times faster than real time\n"
           "                       (moves and continuous runs); default 1\n"
           "  --baud N             pace replies at N bits/s, 10 bits per byte;\n"
           "                       0 (default) sends replies at once\n"
           "  --eeprom FILE        load power-up positions from FILE if it exists;\n"
           "                       e00 stores them there\n"
           "  --transcript FILE    write every command and reply to FILE\n"
           "                       (seconds since start, '<' received / '>' sent, text)\n"
           "  --fault NAME         misbehave once (or for good, for 'silent'); may repeat:\n"
           "                         silent                   never answer anything\n"
           "                         non-ascii                next reply carries a 0xB0 byte\n"
           "                         position-without-number  next position reply is 'pos?'\n"
           "                         no-token                 next position/speed reply has\n"
           "                                                  no data line, only END\n"
           "                         split-line               next data line comes in two\n"
           "                                                  parts, 700 ms apart\n"
           "                         stall-in-move            next move never ends; silent after\n"
           "                         garbage-lines            next reply with data has lines\n"
           "                                                  of noise around it\n"
           "  --hang-up-after N    close the port after N more commands, as an unplugged\n"
           "                       adapter does\n"
           "  --help               show this text and exit\n"
           "\n"
           "Options take their value as the next argument or after '='.\n"
           "Exit status: 0 when stopped by a signal, 1 on a run-time failure,\n"
           "2 on bad options.\n";
}

[[noreturn]] void usage_error(const std::string& message)
{
    std::cerr << "kvtrn5-sim: " << message << "\nTry 'kvtrn5-sim --help'.\n";
    std::exit(exit_usage);
}

double parse_double(const std::string& option, const std::string& text)
{
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        if (used == text.size())
            return v;
    } catch (const std::exception&) {
    }
    usage_error("option " + option + " wants a number, not '" + text + "'");
}

int parse_int(const std::string& option, const std::string& text)
{
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == text.size())
            return v;
    } catch (const std::exception&) {
    }
    usage_error("option " + option + " wants a whole number, not '" + text + "'");
}

struct Config {
    // The program serves for as long as it is left running: its record is the
    // --transcript file, not memory.
    Options options = [] {
        Options o;
        o.keep_records = false;
        return o;
    }();
    std::vector<Fault> faults;
    std::optional<int> hang_up_after;
};

Config parse_args(int argc, char** argv)
{
    Config cfg;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        if (arg == "--help") {
            print_help(std::cout);
            std::exit(0);
        }
        const bool takes_value = arg == "--speedup" || arg == "--baud" || arg == "--eeprom"
                                 || arg == "--transcript" || arg == "--fault" || arg == "--hang-up-after";
        if (!takes_value)
            usage_error("unknown option '" + arg + "'");
        if (!value) {
            if (i + 1 >= argc)
                usage_error("option " + arg + " needs a value");
            value = argv[++i];
        }
        if (arg == "--speedup") {
            cfg.options.speedup = parse_double(arg, *value);
            if (!(cfg.options.speedup > 0))
                usage_error("--speedup must be greater than 0");
        } else if (arg == "--baud") {
            cfg.options.baud = parse_int(arg, *value);
            if (cfg.options.baud < 0)
                usage_error("--baud must not be negative");
        } else if (arg == "--eeprom") {
            cfg.options.eeprom_file = *value;
        } else if (arg == "--transcript") {
            cfg.options.transcript_file = *value;
        } else if (arg == "--hang-up-after") {
            const int n = parse_int(arg, *value);
            if (n < 0)
                usage_error("--hang-up-after must not be negative");
            cfg.hang_up_after = n;
        } else { // --fault
            bool found = false;
            for (const auto& f : fault_names) {
                if (*value == f.name) {
                    cfg.faults.push_back(f.fault);
                    found = true;
                }
            }
            if (!found)
                usage_error("unknown fault '" + *value + "'");
        }
    }
    return cfg;
}

} // namespace

int main(int argc, char** argv)
{
    const Config cfg = parse_args(argc, argv);

    // Blocked before the server thread exists so that it inherits the mask and
    // the signals can only be taken here, by sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::cerr << "kvtrn5-sim: cannot block signals\n";
        return 1;
    }

    try {
        ControllerSim sim(cfg.options);
        for (Fault f : cfg.faults)
            sim.inject(f);
        if (cfg.hang_up_after)
            sim.inject(Fault::HangUpAfterCommands, *cfg.hang_up_after);

        std::cout << sim.port_path() << std::endl;

        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
    } catch (const std::exception& e) {
        std::cerr << "kvtrn5-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
