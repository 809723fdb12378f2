// kvtrn5-tango's command line: its own options before the instance name,
// Tango's from the instance name on.
#include <gtest/gtest.h>

#include <sstream>

#include "tango_program.h"

namespace kvtrn5::tango_server {
namespace {

// Runs read_tango_command_line on made-up command lines and checks how the words are split. Each
// test passes its words to read(), which returns the parsed line together with what was written to
// the two streams. Set options mean the server may start; empty options mean the program ends with
// exit_status.
struct Read {
    TangoCommandLine line;
    std::string out;
    std::string err;
};

// Takes args by value because argv points into these strings: the program name goes in first,
// since a later insert could move them and leave the pointers dangling.
Read read(std::vector<std::string> args) {
    args.insert(args.begin(), "kvtrn5-tango");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    Read result{read_tango_command_line(static_cast<int>(argv.size()), argv.data(), out, err), {}, {}};
    result.out = out.str();
    result.err = err.str();
    return result;
}

using Args = std::vector<std::string>;

TEST(TangoCommandLine, OwnOptionsThenTangosArguments) {
    const Read r = read({"--port", "/dev/ttyUSB0", "--types=RBX-ONK,TS-HLQ,ts-hlq", "--no-journal", "lab1", "-nodb",
                         "-dlist", "Kvtrn5Controller::a/b/c", "-ORBendPoint", "giop:tcp:127.0.0.1:45450"});
    ASSERT_TRUE(r.line.options) << r.err;
    EXPECT_EQ(r.line.options->port, "/dev/ttyUSB0");
    // The third type was typed as ts-hlq, so case does not matter.
    EXPECT_EQ(r.line.options->types, (MotorTypes{MotorType::RbxOnk, MotorType::TsHlq, MotorType::TsHlq}));
    EXPECT_FALSE(r.line.options->journal);
    EXPECT_EQ(r.line.tango_args, (Args{"kvtrn5-tango", "lab1", "-nodb", "-dlist", "Kvtrn5Controller::a/b/c",
                                       "-ORBendPoint", "giop:tcp:127.0.0.1:45450"}));
}

TEST(TangoCommandLine, TheInstanceNameAloneIsEnough) {
    const Read r = read({"lab1"});
    ASSERT_TRUE(r.line.options);
    EXPECT_EQ(r.line.options->port, "");
    EXPECT_EQ(r.line.tango_args, (Args{"kvtrn5-tango", "lab1"}));
}

TEST(TangoCommandLine, OptionsAfterTheInstanceNameAreTangos) {
    const Read r = read({"lab1", "--port", "/dev/ttyUSB0"});
    ASSERT_TRUE(r.line.options);
    EXPECT_EQ(r.line.options->port, "");
    EXPECT_EQ(r.line.tango_args, (Args{"kvtrn5-tango", "lab1", "--port", "/dev/ttyUSB0"}));
}

// A lone --port lacks its value, while --port /dev/ttyUSB0 uses up the path and leaves no
// instance. -nodb is unknown here because it comes before the instance name.
TEST(TangoCommandLine, MistakesEndWithTheUsageStatus) {
    const struct {
        Args args;
        const char* says;
    } cases[] = {
        {{}, "which instance?"},
        {{"--port", "/dev/ttyUSB0"}, "which instance?"},
        {{"--port"}, "needs a value"},
        {{"--types", "TS-HLQ", "lab1"}, "needs 3 motor types"},
        {{"-nodb"}, "unknown option '-nodb'"},
        {{"--remote", "lab1"}, "unknown option '--remote'"},
    };
    for (const auto& c : cases) {
        const Read r = read(c.args);
        SCOPED_TRACE(r.err);
        EXPECT_FALSE(r.line.options);
        EXPECT_EQ(r.line.exit_status, kUsageExitStatus);
        EXPECT_NE(r.err.find(c.says), std::string::npos);
        EXPECT_NE(r.err.find("Try 'kvtrn5-tango --help'"), std::string::npos);
    }
}

TEST(TangoCommandLine, HelpAndVersionNeedNoInstance) {
    const Read help = read({"--help"});
    // Options are empty here as for a mistake, so the exit status 0 tells the two apart.
    EXPECT_FALSE(help.line.options);
    EXPECT_EQ(help.line.exit_status, 0);
    EXPECT_NE(help.out.find("Usage: kvtrn5-tango [OPTION]... INSTANCE [TANGO OPTION]..."), std::string::npos);
    EXPECT_NE(help.out.find("-nodb"), std::string::npos);
    const Read version = read({"--version"});
    EXPECT_EQ(version.line.exit_status, 0);
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(version.out.rfind("kvtrn5-tango ", 0), 0u);
}

}  // namespace
}  // namespace kvtrn5::tango_server
