// kvtrn5-sim: serves a simulated KV-TRN5 on a pseudo-terminal until stopped.

#include "controller_sim.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kvtrn5::sim::ControllerSim;
using kvtrn5::sim::Fault;
using kvtrn5::sim::FaultParams;
using kvtrn5::sim::Options;

// Bad options, or an EEPROM file that cannot be read or written.
constexpr int exit_bad_setup = 2;

void print_help(std::ostream& out)
{
    out << "Usage: kvtrn5-sim [OPTION]...\n"
           "Simulates a KV-TRN5 stepper-motor controller on a pseudo-terminal.\n"
           "Prints the terminal's path (e.g. /dev/pts/3) on the first line, then serves\n"
           "until SIGINT or SIGTERM.\n"
           "\n"
           "  --speedup F          run simulated time F times faster than real time\n"
           "                       (moves and continuous runs), above 0 and at most\n"
           "                       1e18; default 1\n"
           "  --baud N             pace every byte sent (replies, fault output, chatter)\n"
           "                       at N bits/s, 10 bits per byte; 0 (default) sends at once\n"
           "  --eeprom FILE        load power-up positions from FILE if it exists;\n"
           "                       e00 stores them there (written beside it, then renamed).\n"
           "                       FILE must be writable, or the program does not start.\n"
           "                       A store that fails later (disk full, folder gone) is\n"
           "                       not answered: no END, so the client sees it unconfirmed\n"
           "  --transcript FILE    write every command and reply to FILE\n"
           "                       (seconds since start, '<' received / '>' sent, text;\n"
           "                       chatter, long lines and floods are left out)\n"
           "  --fault NAME[:V[,V]] misbehave once (for good: 'silent', 'chatter'); may repeat.\n"
           "                       Times in ms, sizes in bytes; defaults in brackets:\n"
           "                         silent                   never answer anything\n"
           "                         non-ascii                next reply carries a 0xB0 byte\n"
           "                         position-without-number  next position reply is 'pos?'\n"
           "                         no-token                 next position/speed reply has\n"
           "                                                  no data line, only END\n"
           "                         split-line[:MS]          next data line comes in two\n"
           "                                                  parts, MS apart [700]\n"
           "                         stall-in-move            next move never ends; silent after\n"
           "                         garbage-lines            next reply with data has lines\n"
           "                                                  of noise around it\n"
           "                         late-reply[:MS]          next reply starts MS after the\n"
           "                                                  command (a move's: at its end if\n"
           "                                                  later), then comes whole [5100]\n"
           "                         split-end[:AT[,GAP]]     next reply's END goes out as \"E\"\n"
           "                                                  AT after the command (or once the\n"
           "                                                  bytes before it are out, e.g. at\n"
           "                                                  a move's end), then \"ND\" GAP\n"
           "                                                  later [0,30]\n"
           "                         chatter[:RATE]           lines \"# noise 01234\" at RATE\n"
           "                                                  bytes/s whenever the line is idle\n"
           "                                                  between replies [1000000]\n"
           "                         long-line[:BYTES]        next reply with data starts with\n"
           "                                                  one line of BYTES '~' [4194304]\n"
           "                         flood-move[:BYTES]       next move's reply has BYTES of\n"
           "                                                  \"# noise\" lines before END\n"
           "                                                  [67108864]\n"
           "  --hang-up-after N    close the port after N more commands, as an unplugged\n"
           "                       adapter does\n"
           "  --help               show this text and exit\n"
           "\n"
           "Options take their value as the next argument or after '='.\n"
           "Step counters hold -2147483648..2147483647: a move that would end outside\n"
           "is refused with the data line \"ERR move out of range ...\" and does not move;\n"
           "a continuous run stops counting at the end of the range.\n"
           "Exit status: 0 when stopped by a signal, 1 on a run-time failure,\n"
           "2 on bad options or an EEPROM file that cannot be read or written.\n";
}

[[noreturn]] void usage_error(const std::string& message)
{
    std::cerr << "kvtrn5-sim: " << message << "\nTry 'kvtrn5-sim --help'.\n";
    std::exit(exit_bad_setup);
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

// A count of bytes or milliseconds: digits only.
unsigned long long parse_count(const std::string& what, const std::string& text)
{
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    try {
        if (digits)
            return std::stoull(text);
    } catch (const std::exception&) {
    }
    usage_error(what + " wants a whole number not below 0, not '" + text + "'");
}

std::chrono::milliseconds parse_ms(const std::string& what, const std::string& text)
{
    const auto ms = parse_count(what, text);
    if (ms > 1'000'000'000ULL)
        usage_error(what + " wants at most 1000000000 ms");
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

// A fault's values after ':' go into its parameters.
using ReadValues = void (*)(FaultParams&, const std::vector<std::string>& values, const std::string& fault);

struct FaultName {
    std::string_view name;
    Fault fault;
    std::size_t max_values;
    ReadValues read;
};

void read_nothing(FaultParams&, const std::vector<std::string>&, const std::string&) {}

const FaultName fault_names[] = {
    {"silent", Fault::Silent, 0, read_nothing},
    {"non-ascii", Fault::NonAsciiByte, 0, read_nothing},
    {"position-without-number", Fault::PositionWithoutNumber, 0, read_nothing},
    {"no-token", Fault::NoToken, 0, read_nothing},
    {"split-line", Fault::SplitReplyLine, 1,
     [](FaultParams& p, const std::vector<std::string>& v, const std::string& f) {
         p.split_pause = parse_ms("fault " + f, v[0]);
     }},
    {"stall-in-move", Fault::StallInMove, 0, read_nothing},
    {"garbage-lines", Fault::GarbageLines, 0, read_nothing},
    {"late-reply", Fault::LateReply, 1,
     [](FaultParams& p, const std::vector<std::string>& v, const std::string& f) {
         p.delay = parse_ms("fault " + f, v[0]);
     }},
    {"split-end", Fault::SplitEnd, 2,
     [](FaultParams& p, const std::vector<std::string>& v, const std::string& f) {
         p.end_at = parse_ms("fault " + f, v[0]);
         if (v.size() > 1)
             p.end_gap = parse_ms("fault " + f, v[1]);
     }},
    {"chatter", Fault::Chatter, 1,
     [](FaultParams& p, const std::vector<std::string>& v, const std::string& f) {
         p.chatter_rate = parse_double("--fault " + f, v[0]);
         if (!(p.chatter_rate >= 1) || !std::isfinite(p.chatter_rate))
             usage_error("fault " + f + " wants a rate of at least 1 byte/s");
     }},
    {"long-line", Fault::LongLine, 1,
     [](FaultParams& p, const std::vector<std::string>& v, const std::string& f) {
         p.long_line = parse_count("fault " + f, v[0]);
         if (p.long_line < 1)
             usage_error("fault " + f + " wants at least 1 byte");
     }},
    {"flood-move", Fault::FloodMove, 1,
     [](FaultParams& p, const std::vector<std::string>& v, const std::string& f) {
         p.flood_bytes = parse_count("fault " + f, v[0]);
         if (p.flood_bytes < 2)
             usage_error("fault " + f + " wants at least 2 bytes");
     }},
};

struct ArmedFault {
    Fault fault;
    FaultParams params;
};

// NAME or NAME:V[,V]
ArmedFault parse_fault(const std::string& spec)
{
    const auto colon = spec.find(':');
    const std::string name = spec.substr(0, colon);
    std::vector<std::string> values;
    if (colon != std::string::npos) {
        std::stringstream rest(spec.substr(colon + 1));
        for (std::string v; std::getline(rest, v, ',');)
            values.push_back(v);
        if (values.empty())
            values.emplace_back();
    }
    for (const auto& f : fault_names) {
        if (name != f.name)
            continue;
        if (values.size() > f.max_values)
            usage_error("fault '" + name + "' takes " + (f.max_values == 0 ? "no values" : "at most "
                        + std::to_string(f.max_values) + " value(s)") + ", not '" + spec + "'");
        ArmedFault armed{f.fault, {}};
        if (!values.empty())
            f.read(armed.params, values, name);
        return armed;
    }
    usage_error("unknown fault '" + name + "'");
}

struct Config {
    // The program serves for as long as it is left running: its record is the
    // --transcript file, not memory.
    Options options = [] {
        Options o;
        o.keep_records = false;
        return o;
    }();
    std::vector<ArmedFault> faults;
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
            if (!(cfg.options.speedup > 0 && cfg.options.speedup <= ControllerSim::max_speedup))
                usage_error("--speedup must be greater than 0 and at most 1e18");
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
            cfg.faults.push_back(parse_fault(*value));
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
        for (const auto& f : cfg.faults)
            sim.inject(f.fault, f.params);
        if (cfg.hang_up_after)
            sim.inject(Fault::HangUpAfterCommands, *cfg.hang_up_after);

        std::cout << sim.port_path() << std::endl;

        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
    } catch (const kvtrn5::sim::EepromError& e) {
        std::cerr << "kvtrn5-sim: " << e.what() << '\n';
        return exit_bad_setup;
    } catch (const std::exception& e) {
        std::cerr << "kvtrn5-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
