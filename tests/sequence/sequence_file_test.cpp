// A sequence as CSV: what is written reads back as the same sequence, what
// spreadsheets write is read, and every refusal names its line.
#include "sequence_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kvtrn5::sequence {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the CSV form of a Sequence at two levels: to_csv and from_csv on strings, then
// save_sequence and load_sequence on files in a temporary folder made for each test. The sequence
// built here sets different optional fields from point to point and feeds both levels, so a field
// lost on the way shows as an inequality. Refusals are recognised by the text of SequenceError,
// often word for word, so rewording a message means changing it here too.
Sequence everything() {
    Sequence s;
    s.points.push_back(SequencePoint{{30.0, std::nullopt, -12.5}, SpeedLevel::Fast, 0.5});
    s.points.push_back(SequencePoint{{std::nullopt, 29.99580744749781, std::nullopt}, std::nullopt, 0.0});
    // 0.1 + 0.2 is not the double nearest 0.3, so a writer that rounds to too few digits gives
    // back another value; 1e-9 would become zero in six fixed decimals.
    s.points.push_back(SequencePoint{{0.1 + 0.2, 1e-9, 719.999}, SpeedLevel::Slow, 86400.0});
    s.repeat = 3;
    // The comma and the quotes in the name survive only if the field is written quoted, with its
    // own quotes escaped.
    s.at_end = EndBehaviour{EndMove::Position, "crossed, \"the\" good one"};
    s.on_abort = EndBehaviour{EndMove::BackToStart, {}};
    s.go_ahead = GoAhead{true, 60.5};
    return s;
}

TEST(SequenceCsv, WhatIsWrittenReadsBackTheSame) {
    const Sequence s = everything();
    EXPECT_EQ(from_csv(to_csv(s)), s);
    const Sequence plain{{SequencePoint{{1.0, 2.0, 3.0}, std::nullopt, 0.0}}, 1, {}, {}, {}};
    EXPECT_EQ(from_csv(to_csv(plain)), plain);
}

TEST(SequenceCsv, ReadsWhatSpreadsheetsWrite) {
    // A byte order mark, CR LF line ends, comments, blank lines, columns in
    // another order and cased otherwise, spaces around fields, a '+'.
    const std::string text =
        "\xEF\xBB\xBF# from a spreadsheet\r\n"
        "\r\n"
        "Repeat, 2\r\n"
        "Dwell,Motor3,Point,Speed\r\n"
        " 1.5 , +45 , 1 , median\r\n"
        ",,2,\r\n";
    const Sequence s = from_csv(text);
    ASSERT_EQ(s.points.size(), 2u);
    EXPECT_EQ(s.repeat, 2);
    // Cells go by header name: 1.5 stands under Dwell, +45 under Motor3. With no motor1 or motor2
    // column, those two stay empty.
    EXPECT_EQ(s.points[0], (SequencePoint{{std::nullopt, std::nullopt, 45.0}, SpeedLevel::Median, 1.5}));
    // The row gives only its point number, and empty cells leave the defaults, so it equals a
    // default point.
    EXPECT_EQ(s.points[1], SequencePoint{});
}

struct Refusal {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::string text;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SequenceCsvRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(SequenceCsvRefuses, NamingTheLine) {
    try {
        from_csv(GetParam().text);
        FAIL() << "read without complaint";
    } catch (const SequenceError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SequenceCsvRefuses,
    ::testing::Values(
        Refusal{"NotANumber", "motor1,motor2\n1,2\n3,abc\n", "line 3: motor2 \"abc\" is not a number of degrees"},
        Refusal{"NotFinite", "motor1\nnan\n", "line 2: motor1 \"nan\" is not a number of degrees"},
        Refusal{"UnknownColumn", "# c\npoint,motor4\n",
                "line 2: unknown column \"motor4\"; the columns are point, "
                "motor1, motor2, motor3, speed, dwell"},
        Refusal{"NoMotorColumn", "point,dwell\n", "line 1: the header names no motor column (motor1, motor2, motor3)"},
        Refusal{"AColumnTwice", "motor1,MOTOR1\n", "line 1: column \"MOTOR1\" twice"},
        Refusal{"TooManyFields", "motor1\n1,2\n", "line 2: 2 fields, but the header names 1 columns"},
        Refusal{"UnknownSpeed", "motor1,speed\n1,warp\n", "line 2: speed \"warp\" is not Fast, Median or Slow"},
        Refusal{"NegativeDwell", "motor1,dwell\n1,-1\n",
                "line 2: point 1: the dwell -1.0 s is not between 0 and "
                "86400.0 s"},
        Refusal{"RepeatZero", "repeat,0\nmotor1\n", "line 1: repeat \"0\" is not a whole number from 1 to 10000"},
        Refusal{"RepeatFraction", "repeat,1.5\nmotor1\n",
                "line 1: repeat \"1.5\" is not a whole number from 1 to "
                "10000"},
        Refusal{"UnknownEnd", "end,home\nmotor1\n",
                "line 1: end is one of stay, start or position,<name>, not "
                "\"home\""},
        Refusal{"PositionWithoutName", "abort,position,\nmotor1\n",
                "line 1: abort,position needs the position's "
                "name"},
        Refusal{"GoAheadZero", "go-ahead,0\nmotor1\n",
                "line 1: go-ahead \"0\" is not a number of seconds above 0 "
                "and at most 86400.0"},
        Refusal{"OpenQuote", "motor1\n\"1\n", "line 2: a quote is left open"},
        Refusal{"NoHeader", "# nothing\nrepeat,2\n",
                "no header row naming the columns "
                "(point,motor1,motor2,motor3,speed,dwell)"},
        Refusal{"ALongLine", "motor1\n" + std::string(1025, '1') + "\n", "line 2: longer than 1024 bytes"},
        Refusal{"RunTooLong", "repeat,10000\nmotor1\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n",
                "11 points repeated 10000 times make 110000 moves to a point; a run makes at most 100000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceCsv, RefusesMoreThanItsBounds) {
    std::string many = "motor1\n";
    for (std::size_t k = 0; k <= kMaxPoints; ++k) many += "1\n";
    EXPECT_THROW(
        {
            try {
                from_csv(many);
            } catch (const SequenceError& error) {
                EXPECT_THAT(error.what(), HasSubstr("line 10002: more than 10000 points"));
                // Rethrown so that EXPECT_THROW still sees the exception after its text was
                // checked.
                throw;
            }
        },
        SequenceError);
    EXPECT_THROW(from_csv(std::string(kMaxFileBytes + 1, '#')), SequenceError);
}

class SequenceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sequence-file-test-XXXXXX").string();
        // mkdtemp replaces the six X in place, hence the writable buffer; afterwards pattern holds
        // the real folder name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(SequenceFileTest, SavesAndLoadsTheSameSequence) {
    const fs::path file = folder / "series.csv";
    save_sequence(file, everything());
    EXPECT_EQ(load_sequence(file), everything());
    // Saved again over the old one, whole.
    Sequence shorter = everything();
    // One point instead of three: bytes of the longer text left behind the shorter one would spoil
    // the comparison.
    shorter.points.resize(1);
    save_sequence(file, shorter);
    EXPECT_EQ(load_sequence(file), shorter);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "a temporary file stayed";
}

TEST_F(SequenceFileTest, LoadingNamesTheFileAndTheLine) {
    const fs::path file = folder / "bad.csv";
    // The unnamed stream closes at the end of the statement, so the text is written out before
    // loading starts.
    std::ofstream(file) << "motor1\n1\nx\n";
    try {
        load_sequence(file);
        FAIL() << "a bad file was loaded";
    } catch (const SequenceError& error) {
        EXPECT_EQ(std::string(error.what()), file.string() + ", line 3: motor1 \"x\" is not a number of degrees");
    }
}

TEST_F(SequenceFileTest, LoadsOnlyARegularFileWithoutWaitingOnIt) {
    const fs::path fifo = folder / "fifo.csv";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // loader that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        load_sequence(fifo);
        FAIL() << "a FIFO was read";
    } catch (const SequenceError& error) {
        EXPECT_THAT(error.what(), HasSubstr("it is a FIFO, not a regular file"));
    }
    EXPECT_THROW(load_sequence(folder), SequenceError);
    EXPECT_THROW(load_sequence(folder / "missing.csv"), SequenceError);
    std::ofstream(folder / "huge.csv") << std::string(kMaxFileBytes + 1, '#');
    try {
        load_sequence(folder / "huge.csv");
        FAIL() << "a file over the bound was read";
    } catch (const SequenceError& error) {
        EXPECT_THAT(error.what(), HasSubstr("longer than 1048576 bytes"));
    }
}

TEST_F(SequenceFileTest, SavingWhereItCannotSaysWhy) {
    try {
        save_sequence(folder / "no such folder" / "x.csv", everything());
        FAIL() << "saved into a folder that does not exist";
    } catch (const SequenceError& error) {
        EXPECT_THAT(error.what(), StartsWith("cannot save the sequence: "));
        // The system's own wording for ENOENT has to reach the caller behind the prefix.
        EXPECT_THAT(error.what(), HasSubstr("No such file or directory"));
    }
}

}  // namespace
}  // namespace kvtrn5::sequence
