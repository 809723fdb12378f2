// Every row of the command table, spelt the ways a script may spell it, parses
// to its operation; docs/remote.md lists every row. The spellings are made here
// from the table's notation on their own, not with the library's reader of it.
#include "command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "command_print.h"
#include "scpi_parser.h"

namespace kvtrn5::remote {
namespace {

using ::testing::HasSubstr;

enum class Spelling { Long, Short, Mixed };

// "SYSTem:ERRor[:NEXT]" long: SYSTEM:ERROR:NEXT, short: SYST:ERR, mixed:
// sYsTeM:eRrOr:nExT; "<n>" becomes `suffix`.
std::string spell(std::string_view header, Spelling spelling, std::string_view suffix) {
    std::string out;
    bool optional = false;
    bool upper_next = false;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const char c = header[i];
        if (c == '[' || c == ']') {
            optional = c == '[';
            continue;
        }
        if (header.substr(i).starts_with("<n>")) {
            out += suffix;
            i += 2;
            continue;
        }
        if (spelling == Spelling::Short && (optional || std::islower(static_cast<unsigned char>(c)))) continue;
        const auto byte = static_cast<unsigned char>(c);
        if (spelling == Spelling::Mixed && std::isalpha(byte)) {
            out += static_cast<char>(upper_next ? std::toupper(byte) : std::tolower(byte));
            upper_next = !upper_next;
        } else {
            out += static_cast<char>(std::toupper(byte));
        }
    }
    return out;
}

struct Sample {
    std::string written;  // with a leading space
    std::string text;
    int direction = 0;
    std::optional<SpeedLevel> level = {};
    std::optional<MotorType> type = {};
    std::string high = {};
    std::optional<bool> on = {};
    std::vector<std::string> values = {};
    bool named = false;
};

Sample sample_parameter(Parameter parameter) {
    switch (parameter) {
        case Parameter::None: return {};
        case Parameter::Number: return {" -12.5", "-12.5"};
        case Parameter::OptionalPort: return {" \"/dev/ttyUSB1\"", "/dev/ttyUSB1"};
        case Parameter::Direction: return {" bAcK", "BACKWARD", -1};
        case Parameter::SpeedLevel: return {" med", "MEDIAN", 0, SpeedLevel::Median};
        case Parameter::MotorType: return {" rbx-onk", "RBX-ONK", 0, {}, MotorType::RbxOnk};
        case Parameter::NumberPair: return {" -10 , 3e1", "-10", 0, {}, {}, "3e1"};
        case Parameter::Boolean: return {" oN", "ON", 0, {}, {}, {}, true};
        case Parameter::Name: return {" 'it''s 45'", "it's 45"};
        case Parameter::PointAngles: return {" 10, nan ,-1e1", {}, 0, {}, {}, {}, {}, {"10", "nan", "-1e1"}};
        case Parameter::ScanRange: return {" 2,0,90,10,0.5", {}, 0, {}, {}, {}, {}, {"2", "0", "90", "10", "0.5"}};
        case Parameter::EndBehaviour: return {" stAR", "START"};
    }
    return {};
}

struct Way {
    Spelling spelling;
    std::string suffix;
    int channel;
};

const Way ways[] = {{Spelling::Long, "3", 3}, {Spelling::Short, "", 1}, {Spelling::Mixed, "2", 2}};

void expect_parses(const std::string& line, const Command& expected) {
    SCOPED_TRACE(line);
    const ParsedLine parsed = parse_line(line);
    EXPECT_FALSE(parsed.error) << format_error(*parsed.error);
    ASSERT_EQ(parsed.commands.size(), 1u);
    EXPECT_EQ(parsed.commands.front(), expected);
    EXPECT_EQ(parse_line(format_command(expected)).commands, parsed.commands) << format_command(expected);
}

TEST(CommandTable, EveryRowParsesInLongShortAndMixedCase) {
    for (const CommandSpec& spec : command_table) {
        const bool numbered = spec.header.find("<n>") != std::string_view::npos;
        for (const Way& way : ways) {
            const std::string header = spell(spec.header, way.spelling, way.suffix);
            const int channel = numbered ? way.channel : 0;
            if (spec.query) expect_parses(header + "?", {*spec.query, channel, {}, 0, {}, {}, {}, {}, {}, false});
            if (spec.set) {
                const Sample sample = sample_parameter(spec.parameter);
                expect_parses(header + sample.written,
                              {*spec.set, channel, sample.text, sample.direction, sample.level, sample.type,
                               sample.high, sample.on, sample.values, sample.named});
            }
        }
    }
}

TEST(CommandTable, EveryOperationHasOneHeaderAndForm) {
    std::set<Op> seen;
    for (const CommandSpec& spec : command_table) {
        EXPECT_TRUE(spec.set || spec.query) << spec.header;
        EXPECT_EQ(spec.query.has_value(), !spec.reply.empty()) << spec.header;
        for (const std::optional<Op>& op : {spec.set, spec.query})
            if (op) {
                EXPECT_TRUE(seen.insert(*op).second) << spec.header;
            }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(Op::SequenceLogQuery) + 1);
    for (Op op : seen) {
        EXPECT_EQ(is_query(op), spec_of(op).query == op);
        EXPECT_EQ(takes_channel(op), spec_of(op).header.starts_with("MOTor<n>:"));
    }
}

TEST(CommandTable, ResetIsNotACommand) {
    for (const CommandSpec& spec : command_table) EXPECT_NE(spec.header, "*RST");
}

std::string docs_section(const std::string& title) {
    std::ifstream file(KVTRN5_REMOTE_DOCS);
    std::stringstream text;
    text << file.rdbuf();
    const std::string docs = text.str();
    const std::size_t start = docs.find("\n## " + title + "\n");
    if (start == std::string::npos) return {};
    return docs.substr(start, docs.find("\n## ", start + 1) - start);
}

// The docs' row of a header: the table line that starts with it.
std::string docs_row(const std::string& section, const std::string& first_form) {
    const std::size_t start = section.find("\n| `" + first_form + '`');
    if (start == std::string::npos) return {};
    return section.substr(start + 1, section.find('\n', start + 1) - start - 1);
}

TEST(CommandTable, TheDocsListEveryRow) {
    const std::string section = docs_section("Commands");
    ASSERT_FALSE(section.empty()) << "docs/remote.md has no section \"Commands\"";
    for (const CommandSpec& spec : command_table) {
        const std::string header(spec.header);
        const std::string query = header + '?';
        const std::string row = docs_row(section, spec.set ? header : query);
        ASSERT_FALSE(row.empty()) << "no row in docs/remote.md for " << header;
        if (spec.set && spec.query) {
            EXPECT_THAT(row, HasSubstr('`' + query + '`'));
        }
        EXPECT_THAT(row, HasSubstr(std::string(spec.meaning)));
        EXPECT_THAT(row, HasSubstr(std::string(spec.reply)));
    }
}

}  // namespace
}  // namespace kvtrn5::remote
