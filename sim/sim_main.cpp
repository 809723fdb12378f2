// kvtrn5-sim: serves a simulated KV-TRN5 on a pseudo-terminal until stopped.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "controller_sim.h"
#include "fault_table.h"

namespace {

using kvtrn5::sim::ControllerSim;
using kvtrn5::sim::Fault;
using kvtrn5::sim::FaultEntry;
using kvtrn5::sim::FaultParams;
using kvtrn5::sim::Options;

// Bad options, or an EEPROM file that cannot be read or written.
constexpr int exit_bad_setup = 2;

// Help lines are this wide; a fault's effect starts in this column.
constexpr std::size_t help_width = 79;
constexpr std::size_t fault_column = 4;
constexpr std::size_t effect_column = 30;

// `text` in lines of at most help_width, the first starting at `column`
// (where the caller has got to), the rest indented to `indent`.
std::string wrapped(const std::string& text, std::size_t column, std::size_t indent) {
    std::string out;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The first word is placed without a width test, and a longer word is never split. The 1
        // is the blank before the word: at column 74 a word of 4 just fits 79, a word of 5 wraps.
        const bool first = column == indent || out.empty();
        if (!first && column + 1 + word.size() > help_width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (!out.empty()) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

// NAME[:V[,V]] as help shows a fault: "split-end[:AT[,GAP]]".
std::string usage_of(const FaultEntry& entry) {
    // Closing brackets are saved up because a later value can only follow the earlier ones:
    // "split-end[:AT[,GAP" gets its "]]" at the end.
    std::string text(entry.name);
    std::string close;
    for (std::size_t i = 0; i < entry.values().size(); ++i) {
        text += (i == 0 ? "[:" : "[,") + std::string(entry.values()[i].name);
        close += "]";
    }
    return text + close;
}

std::string fault_help() {
    std::string out;
    for (const FaultEntry& entry : kvtrn5::sim::fault_table()) {
        std::string line = std::string(fault_column, ' ') + usage_of(entry);
        // Pads to the effect column but keeps at least one blank. A usage of 10 characters fills
        // 14 columns and is padded to 30; one of 28 fills 32, so its effect starts at 33 while
        // continuation lines still start at 30.
        line.resize(std::max(line.size() + 1, effect_column), ' ');
        std::string effect(entry.effect);
        if (!entry.values().empty()) effect += " (" + kvtrn5::sim::describe_values(entry) + ")";
        out += line + wrapped(effect, line.size(), effect_column) + "\n";
    }
    return out;
}

// The fault list is built from the table, so a new entry shows up by itself. The other options are
// written out by hand and must be kept in step with parse_args and apply_option.
void print_help(std::ostream& out) {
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
           "  --fault NAME[:V[,V]]\n"
           "                       arm a fault, in the order given; may repeat. A fault\n"
           "                       strikes once, on the next exchange it fits, unless it\n"
           "                       says otherwise. Values are whole numbers, rates any\n"
           "                       number. The faults:\n"
        << fault_help()
        << "  --hang-up-after N    close the port after N more commands, as an unplugged\n"
           "                       adapter does\n"
           "  --help               show this text and exit\n"
           "  --version            show the program's version and exit\n"
           "\n"
           "Options take their value as the next argument or after '='.\n"
           "Step counters hold -2147483648..2147483647: a move that would end outside\n"
           "is refused with the data line \"ERR move out of range ...\" and does not move;\n"
           "a continuous run stops counting at the end of the range.\n"
           "Exit status: 0 when stopped by a signal, 1 on a run-time failure,\n"
           "2 on bad options or an EEPROM file that cannot be read or written.\n";
}

// Called only while arguments are parsed, before a simulator exists that std::exit would leave
// undestroyed. Being noreturn, it lets the parsing functions end without a return value.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "kvtrn5-sim: " << message << "\nTry 'kvtrn5-sim --help'.\n";
    std::exit(exit_bad_setup);
}

// The whole of `text` as a number, or nothing.
std::optional<double> number(const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        // std::stod stops at the first character it cannot use, so "12x" gives 12 with used at 2
        // of 3 and is refused. Empty or out-of-range text throws and ends as nothing too.
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

double parse_double(const std::string& option, const std::string& text) {
    if (const auto v = number(text)) return *v;
    usage_error("option " + option + " wants a number, not '" + text + "'");
}

// "9600.5" stops at the point, 4 of 6 characters used, and is refused; a number too large for int
// throws and gets the same message. Negative numbers pass, so the caller tests the range.
int parse_int(const std::string& option, const std::string& text) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    usage_error("option " + option + " wants a whole number, not '" + text + "'");
}

// A fault's value as written after NAME: digits only for whole units.
double fault_value(const FaultEntry& entry, const kvtrn5::sim::FaultValue& value, const std::string& text) {
    const bool whole = value.unit != kvtrn5::sim::ValueUnit::BytesPerSecond;
    // Stricter than number(), which would also take "1e3", "+5" or "-1". Rates skip this test and
    // may be written in those forms.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const auto v = number(text);
    if (v && (digits || !whole)) return *v;
    usage_error("fault \"" + std::string(entry.name) + "\": " + std::string(value.description) + " wants " +
                (whole ? "a whole number not below 0" : "a number") + ", not '" + text + "'");
}

// A fault from the command line, held until main has a simulator to inject it into.
struct ArmedFault {
    Fault fault;
    FaultParams params;
};

// NAME or NAME:V[,V]
ArmedFault parse_fault(const std::string& spec) {
    const auto colon = spec.find(':');
    // Without a colon the position is npos, and substr then yields the whole text as the name.
    const std::string name = spec.substr(0, colon);
    std::vector<std::string> texts;
    if (colon != std::string::npos) {
        std::stringstream rest(spec.substr(colon + 1));
        for (std::string v; std::getline(rest, v, ',');) texts.push_back(v);
        // "NAME:" splits into no texts at all. The empty one added here makes it count as a value
        // that was given, not as a fault without values.
        if (texts.empty()) texts.emplace_back();
    }
    const FaultEntry* entry = kvtrn5::sim::find_fault(name);
    if (!entry) usage_error("unknown fault '" + name + "' (known: " + kvtrn5::sim::fault_names() + ")");
    try {
        // Must come before the loop, which uses the position of each text as an index into the
        // entry's values.
        kvtrn5::sim::check_value_count(*entry, texts.size());
        std::vector<double> values;
        for (std::size_t i = 0; i < texts.size(); ++i)
            values.push_back(fault_value(*entry, entry->values()[i], texts[i]));
        return {entry->fault, kvtrn5::sim::fault_params(*entry, values)};
    } catch (const std::invalid_argument& e) {
        usage_error(e.what());
    }
}

// What the command line asks for, gathered in full before main acts on it.
struct Config {
    // The program serves for as long as it is left running: its record is the
    // --transcript file, not memory.
    Options options = [] {
        Options o;
        o.keep_records = false;
        return o;
    }();
    std::vector<ArmedFault> faults;
    // Empty means not given, which differs from 0. main injects it after the listed faults,
    // wherever it stood among the arguments.
    std::optional<int> hang_up_after;
};

// A repeated option overwrites the earlier value, except that --fault adds to the list.
void apply_option(Config& cfg, const std::string& arg, const std::string& value) {
    if (arg == "--speedup") {
        cfg.options.speedup = parse_double(arg, value);
        // Written as a negated test so that NaN, which std::stod can return for "nan", is refused:
        // both comparisons are false for it.
        if (!(cfg.options.speedup > 0 && cfg.options.speedup <= ControllerSim::max_speedup))
            usage_error("--speedup must be greater than 0 and at most 1e18");
    } else if (arg == "--baud") {
        cfg.options.baud = parse_int(arg, value);
        if (cfg.options.baud < 0) usage_error("--baud must not be negative");
    } else if (arg == "--eeprom") {
        cfg.options.eeprom_file = value;
    } else if (arg == "--transcript") {
        cfg.options.transcript_file = value;
    } else if (arg == "--hang-up-after") {
        const int n = parse_int(arg, value);
        if (n < 0) usage_error("--hang-up-after must not be negative");
        cfg.hang_up_after = n;
    } else {  // --fault
        // Reached for any other name, so it relies on parse_args having turned unknown options
        // away.
        cfg.faults.push_back(parse_fault(value));
    }
}

Config parse_args(int argc, char** argv) {
    Config cfg;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        // Splits at the first '=' only, so "--eeprom=a=b" gives the value "a=b". "--eeprom=" gives
        // an empty value, which is not the same as a missing one.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // Acts as soon as it is met: a bad option before it has already ended the program, and one
        // after it is never looked at.
        if (arg == "--help") {
            print_help(std::cout);
            std::exit(0);
        }
        if (arg == "--version") {
            // The macro has to expand to a string literal, since it is joined to its neighbours at
            // compile time.
            std::cout << "kvtrn5-sim " KVTRN5_VERSION "\n";
            std::exit(0);
        }
        // A new option needs a branch in apply_option as well; added only here, its value would be
        // parsed as a fault.
        const bool takes_value = arg == "--speedup" || arg == "--baud" || arg == "--eeprom" || arg == "--transcript" ||
                                 arg == "--fault" || arg == "--hang-up-after";
        if (!takes_value) usage_error("unknown option '" + arg + "'");
        if (!value) {
            if (i + 1 >= argc) usage_error("option " + arg + " needs a value");
            // Takes the next argument whatever it looks like, so "--baud --help" fails on the
            // number "--help" and shows no help.
            value = argv[++i];
        }
        apply_option(cfg, arg, *value);
    }
    return cfg;
}

}  // namespace

int main(int argc, char** argv) {
    const Config cfg = parse_args(argc, argv);

    // Blocked before the server thread exists so that it inherits the mask and
    // the signals can only be taken here, by sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // SIGHUP, which is sent when the controlling terminal closes, ends the program in the same
    // orderly way as the other two.
    sigaddset(&stop_signals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::cerr << "kvtrn5-sim: cannot block signals\n";
        return 1;
    }

    try {
        // Lives inside the try block, so it is destroyed before main returns, whether a signal or
        // an exception ends the block.
        ControllerSim sim(cfg.options);
        for (const auto& f : cfg.faults) sim.inject(f.fault, f.params);
        if (cfg.hang_up_after) sim.inject(Fault::HangUpAfterCommands, *cfg.hang_up_after);

        // Printed after the faults are armed, so a client that waits for the path meets them from
        // its first command. std::endl flushes, without which a reader on a pipe could wait for
        // the line indefinitely.
        std::cout << sim.port_path() << std::endl;

        int sig = 0;
        // A nonzero result is an error, not a signal, so the wait is repeated. Which signal
        // arrived makes no difference.
        while (sigwait(&stop_signals, &sig) != 0) {
        }
    } catch (const kvtrn5::sim::EepromError& e) {
        // Handlers are tried in order, so this one stands before the general one to give setup
        // failures their own exit status.
        std::cerr << "kvtrn5-sim: " << e.what() << '\n';
        return exit_bad_setup;
    } catch (const std::exception& e) {
        std::cerr << "kvtrn5-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
