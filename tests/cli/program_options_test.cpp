// The programs' command lines: what each good one sets, what each bad one
// says, and what a program prints and exits with.
#include "program_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "programs.h"

namespace kvtrn5 {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// What a good command line sets, in a form that prints on failure.
struct Chosen {
    // The defaults are what an empty command line gives, so a row that expects {} says that
    // nothing was changed.
    std::string port;
    std::vector<std::string> types;
    bool journal = true;
    std::string journal_file;
    bool trace = false;

    // Compares member by member, so a field added here is compared in each row without further
    // work.
    bool operator==(const Chosen&) const = default;
};

// GoogleTest finds this through the type's namespace and uses it in failure messages; without it a
// mismatch would print as raw bytes.
std::ostream& operator<<(std::ostream& out, const Chosen& c) {
    out << "{port '" << c.port << "', types [";
    for (const std::string& type : c.types) out << type << ' ';
    return out << "], journal " << c.journal << " '" << c.journal_file << "', trace " << c.trace << '}';
}

// Flattens the options to plain values. Types that were not given become an empty list, which no
// three given types can equal.
Chosen chosen(const ProgramOptions& o) {
    std::vector<std::string> types;
    if (o.types) {
        // Goes through the type's name, so "Rbx-Onk" on the command line comes back in the one
        // spelling the expected lists use.
        for (const MotorType type : *o.types) types.emplace_back(motor_type_name(type));
    }
    return {o.port, types, o.journal, o.journal_file, o.trace};
}

// The description also becomes part of the test's name, so it must differ from the others even
// after its punctuation is replaced.
struct GoodLine {
    const char* what;
    Args args;
    Chosen expected;
};

// The middle type differs from its neighbours, so a list read one place off would not match.
const std::vector<std::string> kMixed{"TS-HLQ", "RBX-ONK", "TS-HLQ"};

// Holds no state of its own; it ties the rows of good lines to the test body below.
class GoodCommandLine : public ::testing::TestWithParam<GoodLine> {};

// The request is checked as well, because a line taken for help or version would leave the
// remaining options at plausible defaults.
TEST_P(GoodCommandLine, SetsWhatItSays) {
    const ProgramOptions options = parse_program_options(window_program(), GetParam().args);
    EXPECT_EQ(options.request, ProgramOptions::Request::Run);
    EXPECT_EQ(chosen(options), GetParam().expected);
}

// In the rows with Qt's options, "offscreen" has to be passed over as the value of "-platform";
// otherwise it would be refused as a stray argument. "-reverse" stands without a value, and
// "-style=Fusion" carries its own.
INSTANTIATE_TEST_SUITE_P(
    Kvtrn5, GoodCommandLine,
    ::testing::Values(GoodLine{"nothing", {}, {}},
                      GoodLine{"port as next argument", {"--port", "/dev/pts/3"}, {"/dev/pts/3", {}, true, "", false}},
                      GoodLine{"port after equals", {"--port=/dev/ttyUSB0"}, {"/dev/ttyUSB0", {}, true, "", false}},
                      GoodLine{
                          "last port wins", {"--port", "/dev/a", "--port", "/dev/b"}, {"/dev/b", {}, true, "", false}},
                      GoodLine{"types", {"--types", "TS-HLQ,RBX-ONK,TS-HLQ"}, {"", kMixed, true, "", false}},
                      GoodLine{"types in any case", {"--types=ts-hlq,Rbx-Onk,TS-hlq"}, {"", kMixed, true, "", false}},
                      GoodLine{"journal file", {"--journal", "/tmp/j.log"}, {"", {}, true, "/tmp/j.log", false}},
                      GoodLine{"no journal", {"--no-journal"}, {"", {}, false, "", false}},
                      GoodLine{"trace", {"--trace", "--journal=j.log"}, {"", {}, true, "j.log", true}},
                      GoodLine{"Qt's options pass",
                               {"-platform", "offscreen", "--port", "p", "-reverse", "-style=Fusion"},
                               {"p", {}, true, "", false}},
                      GoodLine{"Qt's options with two dashes", {"--platform", "offscreen", "--style", "Fusion"}, {}},
                      GoodLine{"everything",
                               {"--port", "/dev/pts/9", "--types", "RBX-ONK,RBX-ONK,RBX-ONK", "--trace"},
                               {"/dev/pts/9", {"RBX-ONK", "RBX-ONK", "RBX-ONK"}, true, "", true}}),
    [](const auto& info) {
        // GoogleTest allows just letters, digits and underscores here: "Qt's options pass" becomes
        // "Qt_s_options_pass".
        std::string name = info.param.what;
        for (char& c : name) {
            // The cast matters where char is signed: isalnum is undefined for negative values
            // other than EOF.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Has no description, so GoogleTest numbers these cases; the order of the rows decides which
// number a failure shows.
struct BadLine {
    Args args;
    const char* message;
};

class BadCommandLine : public ::testing::TestWithParam<BadLine> {};

// Compares the whole message, so any change of wording in the parser has to be made in the rows
// below too.
TEST_P(BadCommandLine, IsAUsageErrorNamingTheFault) {
    try {
        parse_program_options(window_program(), GetParam().args);
        // Without this a bad line that is accepted would pass the test, since nothing else is
        // checked when no exception comes.
        FAIL() << "accepted";
    } catch (const UsageError& error) {
        EXPECT_STREQ(error.what(), GetParam().message);
    }
}

// The rows fix which of several complaints wins. "TS-HLQ,,TS-HLQ" has three parts, so its empty
// middle one is an unknown type, while "TS-HLQ,RBX-ONK" has two and fails on the count. An empty
// value after '=' counts as missing, and so does one that is itself an option, as in "--port
// --trace".
INSTANTIATE_TEST_SUITE_P(
    Kvtrn5, BadCommandLine,
    ::testing::Values(
        BadLine{{"--bogus"}, "unknown option '--bogus'"}, BadLine{{"--bogus=1"}, "unknown option '--bogus'"},
        BadLine{{"-x"}, "unknown option '-x'"}, BadLine{{"--port", "p", "stray"}, "unexpected argument 'stray'"},
        BadLine{{"--types", "TS-HLQ,XYZ,TS-HLQ"}, "unknown motor type 'XYZ' in --types (known: TS-HLQ, RBX-ONK)"},
        BadLine{{"--types", "TS-HLQ,,TS-HLQ"}, "unknown motor type '' in --types (known: TS-HLQ, RBX-ONK)"},
        BadLine{{"--types", "TS-HLQ,RBX-ONK"},
                "option --types needs 3 motor types separated by commas, one per channel, not 'TS-HLQ,RBX-ONK'"},
        BadLine{{"--port"}, "option --port needs a value (PATH)"},
        BadLine{{"--port="}, "option --port needs a value (PATH)"},
        BadLine{{"--port", "--trace"}, "option --port needs a value (PATH)"},
        BadLine{{"--journal"}, "option --journal needs a value (FILE)"},
        BadLine{{"--types"}, "option --types needs a value (T1,T2,T3)"},
        BadLine{{"--trace=yes"}, "option --trace takes no value"},
        BadLine{{"--journal", "j.log", "--no-journal"}, "options --no-journal and --journal cannot be given together"},
        BadLine{{"--no-journal", "--trace"}, "options --no-journal and --trace cannot be given together"},
        BadLine{{"-platform"}, "Qt's option -platform needs a value"}));

// Reading ends at the request: "--bogus" and "extra" come after it and are not reported, though
// either would be an error on a line without it.
TEST(CommandLine, HelpAndVersionWinOverWhatFollows) {
    const struct {
        Args args;
        ProgramOptions::Request request;
    } cases[] = {
        {{"--help"}, ProgramOptions::Request::Help},
        {{"-h"}, ProgramOptions::Request::Help},
        {{"--port", "p", "--help", "--bogus"}, ProgramOptions::Request::Help},
        {{"--version"}, ProgramOptions::Request::Version},
        {{"--version", "extra"}, ProgramOptions::Request::Version},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_program_options(window_program(), c.args).request, c.request);
}

// What read_command_line returned together with all it printed, kept apart by stream so that a
// message on the wrong one shows.
struct Printed {
    CommandLine line;
    std::string out;
    std::string err;
};

// Puts a name in front, as main's argv has. The messages expected below begin with "kvtrn5", so
// they take the name from the Program and not from this one. No null pointer follows the last
// argument here, so the reader has to go by the count.
Printed read(const Program& program, std::vector<const char*> args) {
    args.insert(args.begin(), "program");
    std::ostringstream out;
    std::ostringstream err;
    CommandLine line = read_command_line(program, static_cast<int>(args.size()), args.data(), out, err);
    return {std::move(line), out.str(), err.str()};
}

// Each of A, B and C is unknown, yet the message names just A: the first fault ends the reading.
TEST(CommandLine, UsageErrorGoesToStandardErrorWithStatus2) {
    const Printed p = read(window_program(), {"--types", "A,B,C"});
    EXPECT_FALSE(p.line.options);
    EXPECT_EQ(p.line.exit_status, kUsageExitStatus);
    EXPECT_EQ(p.err, "kvtrn5: unknown motor type 'A' in --types (known: TS-HLQ, RBX-ONK)\nTry 'kvtrn5 --help'.\n");
    EXPECT_EQ(p.out, "");
}

TEST(CommandLine, HelpListsEveryOptionOnStandardOutput) {
    const Printed p = read(window_program(), {"--help"});
    EXPECT_FALSE(p.line.options);
    EXPECT_EQ(p.line.exit_status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_THAT(p.out, ::testing::StartsWith("Usage: kvtrn5 [OPTION]...\n"));
    // The temporary Program lives through the loop because the range binds directly to its member;
    // a function call in between could leave the rows dangling.
    for (const OptionRow& row : window_program().options) {
        // The spaces on both sides keep "--remote" from being found inside "--remote-listen", and
        // "--journal" inside "--no-journal".
        EXPECT_THAT(p.out, HasSubstr(" " + std::string(row.name) + " ")) << row.name;
    }
    // Each line has to fit a terminal of 80 columns, so a longer help text in the table must be
    // broken by hand.
    std::istringstream lines(p.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(CommandLine, VersionIsTheProjectVersion) {
    const Printed p = read(window_program(), {"--version"});
    EXPECT_EQ(p.line.exit_status, 0);
    // Built from the same macro as the program, so a new version needs no change here.
    EXPECT_EQ(p.out, std::string("kvtrn5 ") + KVTRN5_VERSION + "\n");
}

TEST(CommandLine, GoodLineRunsWithItsOptions) {
    const Printed p = read(window_program(), {"--port", "/dev/pts/4", "-platform", "offscreen"});
    // Has to be an ASSERT, since the next line reads through the optional.
    ASSERT_TRUE(p.line.options);
    EXPECT_EQ(p.line.options->port, "/dev/pts/4");
    // Joined so that one check shows both streams silent: a good line prints nothing.
    EXPECT_EQ(p.out + p.err, "");
}

// Asking for a screenshot turns the self-test on by itself, and the demo refuses "--port", which
// the window knows.
TEST(CommandLine, TheDemoKeepsItsOwnOptions) {
    const ProgramOptions shot = parse_program_options(demo_program(), {"--screenshot=shot.png"});
    EXPECT_TRUE(shot.self_test);
    EXPECT_EQ(shot.screenshot_file, "shot.png");
    EXPECT_TRUE(parse_program_options(demo_program(), {"--self-test"}).self_test);
    const Printed p = read(demo_program(), {"--port", "/dev/pts/4"});
    EXPECT_EQ(p.line.exit_status, kUsageExitStatus);
    EXPECT_THAT(p.err, HasSubstr("kvtrn5-demo: unknown option '--port'"));
    EXPECT_EQ(read(demo_program(), {"--screenshot"}).err,
              "kvtrn5-demo: option --screenshot needs a value (FILE)\nTry 'kvtrn5-demo --help'.\n");
}

// The remote control's options, for the window and for the server, which
// always serves and needs a port.
TEST(CommandLine, RemoteControlOptions) {
    // The client count comes last with the default of 8, so rows that leave it out also check that
    // the default is untouched. For the server, remote stays false until one of the remote options
    // is given: its row with just a port expects false, the ones with a listen address or a client
    // count expect true.
    const struct {
        const char* what;
        Program program;
        Args args;
        bool remote;
        std::string listen;
        std::string allow;
        std::size_t max_clients = 8;
    } good[] = {
        {"window without", window_program(), {}, false, "", ""},
        {"window, loopback", window_program(), {"--remote"}, true, "", ""},
        {"window, listen implies remote",
         window_program(),
         {"--remote-listen", "127.0.0.1:6000"},
         true,
         "127.0.0.1:6000",
         ""},
        {"window, another address with its clients",
         window_program(),
         {"--remote-listen=0.0.0.0", "--remote-allow", "10.0.0.0/8"},
         true,
         "0.0.0.0",
         "10.0.0.0/8"},
        {"window, client count implies remote", window_program(), {"--remote-max-clients", "2"}, true, "", "", 2},
        {"server", server_program(), {"--port", "/dev/ttyUSB0"}, false, "", ""},
        {"server, listen and allow",
         server_program(),
         {"--port", "/dev/ttyUSB0", "--remote-listen", "0.0.0.0:5025", "--remote-allow", "192.168.1.0/24"},
         true,
         "0.0.0.0:5025",
         "192.168.1.0/24"},
        {"server, most clients",
         server_program(),
         {"--port", "/dev/ttyUSB0", "--remote-max-clients=256"},
         true,
         "",
         "",
         256},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.what);
        const ProgramOptions options = parse_program_options(c.program, c.args);
        EXPECT_EQ(options.remote, c.remote);
        EXPECT_EQ(options.remote_listen, c.listen);
        EXPECT_EQ(options.remote_allow, c.allow);
        EXPECT_EQ(options.remote_max_clients, c.max_clients);
    }
    const struct {
        Program program;
        Args args;
        const char* message;
    } bad[] = {
        {window_program(), {"--remote-listen", "0.0.0.0"}, "needs the clients allowed to connect"},
        {window_program(), {"--remote-listen", "lab-pc:5025"}, "not an IP address"},
        {window_program(), {"--remote-allow", "everyone"}, "not an address range"},
        {server_program(), {}, "which serial port? give --port PATH"},
        {server_program(), {"--port", "/dev/ttyUSB0", "--remote"}, "unknown option '--remote'"},
        {server_program(), {"--port", "p", "--remote-listen", "10.1.2.3"}, "needs the clients allowed to connect"},
        {window_program(), {"--remote-max-clients", "0"}, "a number from 1 to 256, not '0'"},
        {window_program(), {"--remote-max-clients", "257"}, "a number from 1 to 256, not '257'"},
        {window_program(), {"--remote-max-clients", "8x"}, "a number from 1 to 256, not '8x'"},
        {server_program(), {"--port", "p", "--remote-max-clients", "-1"}, "a number from 1 to 256"},
        // A port is one line of text wherever it is shown (the log, SYSTem:PORTs?).
        {server_program(), {"--port", "/dev/ttyUSB0\nSPE SLOW"}, "without control characters (such as a newline)"},
        {window_program(), {"--port", "/dev/tty\r"}, "without control characters"},
    };
    for (const auto& c : bad) {
        // The server's row without arguments needs a label of its own, because back() on an empty
        // vector is undefined.
        SCOPED_TRACE(c.args.empty() ? "nothing" : c.args.back());
        try {
            parse_program_options(c.program, c.args);
            // Notes the failure and goes on, where FAIL would leave the test and hide the rows
            // that follow.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace kvtrn5
