// The examples in docs/sequences.md read as the program reads them: the point
// log (its hash included) and the CSV form of a sequence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "point_log.h"
#include "sequence_file.h"

namespace kvtrn5::sequence {
namespace {

namespace fs = std::filesystem;

// The ```csv blocks of the guide, in order.
std::vector<std::string> csv_examples() {
    // A guide that cannot be opened gives empty text and so no blocks, which the size checks in
    // the tests report.
    std::ifstream file(KVTRN5_SEQUENCE_DOCS);
    std::stringstream text;
    text << file.rdbuf();
    const std::string docs = text.str();
    std::vector<std::string> blocks;
    // The class also matches newlines, so a block runs to the next backtick; an example cannot
    // contain one itself.
    const std::regex block("```csv\n([^`]*)```");
    for (auto it = std::sregex_iterator(docs.begin(), docs.end(), block); it != std::sregex_iterator(); ++it) {
        blocks.push_back((*it)[1]);
    }
    return blocks;
}

TEST(DocsExamples, ThePointLogReadsBackWithItsHash) {
    const auto blocks = csv_examples();
    // The blocks are used by position, log first and sequence second, so another csv block in the
    // guide fails both tests until they are adapted.
    ASSERT_EQ(blocks.size(), 2u);
    std::string pattern = (fs::temp_directory_path() / "docs-log-XXXXXX").string();
    // mkdtemp writes the chosen name over the Xs, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path file = fs::path(pattern) / "run.csv";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(file) << blocks[0];
    const LoggedRun run = read_point_log(file);
    EXPECT_EQ(run.logged_points, 6u);
    EXPECT_EQ(run.outcome, "completed");
    EXPECT_EQ(run.sequence.repeat, 2);
    EXPECT_EQ(run.settings.types[1], MotorType::RbxOnk);
    EXPECT_EQ(run.last_steps, (std::array<std::int64_t, 3>{2098, 335, 0}));
    fs::remove_all(pattern);
}

TEST(DocsExamples, TheSequenceCsvReads) {
    const auto blocks = csv_examples();
    ASSERT_EQ(blocks.size(), 2u);
    const Sequence s = from_csv(blocks[1]);
    ASSERT_EQ(s.points.size(), 4u);
    EXPECT_EQ(s.repeat, 2);
    EXPECT_EQ(s.at_end.move, EndMove::BackToStart);
    EXPECT_EQ(s.on_abort, (EndBehaviour{EndMove::Position, "parked"}));
    EXPECT_EQ(s.go_ahead, (GoAhead{true, 120.0}));
    EXPECT_EQ(s.points[0], (SequencePoint{{0.0, std::nullopt, std::nullopt}, SpeedLevel::Slow, 0.5}));
    EXPECT_EQ(s.points[3], (SequencePoint{{std::nullopt, 90.0, std::nullopt}, std::nullopt, 2.0}));
}

}  // namespace
}  // namespace kvtrn5::sequence
