/*
 * Reads a program's arguments against its table of option rows and builds the help and version
 * texts from the same table. read_command_line is the outer step: it has parse_program_options
 * fill a ProgramOptions, then prints a text, hands the options back or reports the error. Parsing
 * runs left to right and lets a matching row store its own value, while the checks across options
 * wait until the arguments are all read. A refusal is thrown as UsageError, which
 * read_command_line turns into a message and an exit status.
 */
#include "program_options.h"

#include <algorithm>
#include <ostream>

namespace kvtrn5 {
namespace {

// Qt's own command-line options, which QApplication takes out of the
// arguments itself. Each may also be written with two dashes or with its
// value after '='.
struct ToolkitOption {
    std::string_view name;
    bool takes_value;
};
constexpr ToolkitOption kToolkitOptions[] = {
    {"-platform", true},        {"-platformpluginpath", true}, {"-platformtheme", true}, {"-plugin", true},
    {"-qwindowgeometry", true}, {"-qwindowicon", true},        {"-qwindowtitle", true},  {"-session", true},
    {"-display", true},         {"-geometry", true},           {"-style", true},         {"-stylesheet", true},
    {"-qmljsdebugger", false},  {"-reverse", false},           {"-widgetcount", false},  {"-nograb", false},
    {"-dograb", false},
};

constexpr std::size_t kHelpColumn = 24;

struct Argument {
    std::string name;
    std::optional<std::string> inline_value;  // after '='
};

// Splits at the first '=' only: "--port=a=b" gives "--port" and "a=b". "--port=" gives an inline
// value that is present but empty, which row_value tells apart from none.
Argument split_argument(const std::string& arg) {
    const auto equals = arg.find('=');
    if (equals == std::string::npos) return {arg, std::nullopt};
    return {arg.substr(0, equals), arg.substr(equals + 1)};
}

const OptionRow* find_row(const Program& program, std::string_view name) {
    for (const OptionRow& row : program.options) {
        if (row.name == name || (!row.alias.empty() && row.alias == name)) return &row;
    }
    return nullptr;
}

const ToolkitOption* find_toolkit_option(std::string_view name) {
    // Drops one dash, so "--style" is looked up as "-style", the form the table uses.
    if (name.starts_with("--")) name.remove_prefix(1);
    for (const ToolkitOption& option : kToolkitOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Takes the value after '=' or else the next argument, moving i onto it so that the parser's loop
// does not read it again as an option. Only a leading "--" marks the next argument as an option,
// so a value such as "-5" is accepted.
std::string row_value(const OptionRow& row, const Argument& argument, const std::vector<std::string>& args,
                      std::size_t& i) {
    const std::string needs = "option " + std::string(row.name) + " needs a value (" + std::string(row.value_name) +
                              ")";
    if (argument.inline_value) {
        if (argument.inline_value->empty()) throw UsageError(needs);
        return *argument.inline_value;
    }
    // A following option is not taken for the value of one that lacks it.
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) throw UsageError(needs);
    return args[++i];
}

// Each name given is looked up in turn, so it is enough that one of two rows lists the other,
// whichever came first on the command line. The names must be row names of this table, because
// find_row's result is dereferenced directly.
void check_exclusions(const Program& program, const std::vector<std::string_view>& given) {
    for (std::string_view name : given) {
        for (std::string_view excluded : find_row(program, name)->excludes) {
            if (std::find(given.begin(), given.end(), excluded) != given.end()) {
                throw UsageError("options " + std::string(name) + " and " + std::string(excluded) +
                                 " cannot be given together");
            }
        }
    }
}

// Keeps at least two blanks before the help text. "  --port PATH" is 13 characters and gets 11
// blanks to reach column 24; "  --remote-max-clients N" is already 24, so its help starts on the
// next line.
void append_help_row(std::string& text, const OptionRow& row) {
    std::string left = "  ";
    if (!row.alias.empty()) left += std::string(row.alias) + ", ";
    left += row.name;
    if (!row.value_name.empty()) left += " " + std::string(row.value_name);
    text += left;
    if (left.size() + 2 > kHelpColumn) {
        text += "\n" + std::string(kHelpColumn, ' ');
    } else {
        text += std::string(kHelpColumn - left.size(), ' ');
    }
    for (char c : row.help) {
        text += c;
        if (c == '\n') text += std::string(kHelpColumn, ' ');
    }
    text += '\n';
}

}  // namespace

ProgramOptions parse_program_options(const Program& program, const std::vector<std::string>& args) {
    ProgramOptions options;
    // Holds the rows' names rather than the words typed, so an alias is checked under its full
    // name.
    std::vector<std::string_view> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!looks_like_option(arg)) throw UsageError("unexpected argument '" + arg + "'");
        const Argument argument = split_argument(arg);
        if (const OptionRow* row = find_row(program, argument.name)) {
            std::string value;
            if (!row->value_name.empty()) {
                value = row_value(*row, argument, args, i);
            } else if (argument.inline_value) {
                throw UsageError("option " + std::string(row->name) + " takes no value");
            }
            row->apply(options, value);
            given.push_back(row->name);
            // Help and version end the reading here: later arguments are not looked at, and
            // neither the exclusions nor the program's check can refuse them.
            if (options.request != ProgramOptions::Request::Run) return options;
        } else if (const ToolkitOption* toolkit = find_toolkit_option(argument.name)) {
            // Left in the arguments for Qt; skip its value.
            if (toolkit->takes_value && !argument.inline_value) {
                if (i + 1 >= args.size()) throw UsageError("Qt's option " + argument.name + " needs a value");
                ++i;
            }
        } else {
            throw UsageError("unknown option '" + argument.name + "'");
        }
    }
    check_exclusions(program, given);
    if (program.check) program.check(options);
    return options;
}

// A newline is added after the summary but not after the epilogue, which has to bring its own.
std::string help_text(const Program& program) {
    std::string text = "Usage: " + std::string(program.name) + " " + std::string(program.synopsis) + "\n" +
                       std::string(program.summary) + "\n\n";
    for (const OptionRow& row : program.options) append_help_row(text, row);
    if (!program.epilogue.empty()) text += "\n" + std::string(program.epilogue);
    return text;
}

std::string version_text(const Program& program) { return std::string(program.name) + " " + KVTRN5_VERSION + "\n"; }

CommandLine read_command_line(const Program& program, int argc, const char* const argv[], std::ostream& out,
                              std::ostream& err) {
    // Skips the program's name; with argc 0 the range is empty instead of starting past its end.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    try {
        ProgramOptions options = parse_program_options(program, args);
        switch (options.request) {
            case ProgramOptions::Request::Help: out << help_text(program); return {std::nullopt, 0};
            case ProgramOptions::Request::Version: out << version_text(program); return {std::nullopt, 0};
            case ProgramOptions::Request::Run: return {std::move(options), 0};
        }
    } catch (const UsageError& error) {
        err << program.name << ": " << error.what() << "\nTry '" << program.name << " --help'.\n";
    }
    return {std::nullopt, kUsageExitStatus};
}

}  // namespace kvtrn5
