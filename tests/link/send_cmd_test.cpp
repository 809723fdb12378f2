// One exchange: how reads turn into reply tokens, which failures surface as
// what, and the time bound that every exchange but a move has.
#include <gtest/gtest.h>

#include "motor_fixture.h"
#include "reply_reader.h"

namespace kvtrn5::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using SendCmd = MotorTest;

// One row of the table below: `reads` is queued behind the greeting's replies, one entry per port
// read, and `tokens` is the exact result send_cmd must return, in order.
struct ReplyCase {
    const char* why;
    std::vector<Read> reads;
    // The exact closing line adds no token, so any "END" listed here comes from a look-alike that
    // was taken as data.
    std::vector<std::string> tokens;
};

TEST_F(SendCmd, CollectsOneTokenPerDataLineUntilTheClosingLine) {
    const ReplyCase cases[] = {
        {"plain", {Read::data("3148\r\n"), Read::data("END\r\n")}, {"3148"}},
        {"no data", {Read::data("END\r\n")}, {}},
        {"first word only", {Read::data("  KV-TRN5 v1.0 ready\r\n"), Read::data("END\r\n")}, {"KV-TRN5"}},
        {"empty reads are skipped",
         {Read::timeout(), Read::data("5\r\n"), Read::timeout(), Read::timeout(), Read::data("END\r\n")},
         {"5"}},
        {"look-alikes of the closing line are data",
         {Read::data("END\n"), Read::data(" END\r\n"), Read::data("end\r\n"), Read::data("END \r\n"),
          Read::data("END\r\n")},
         {"END", "END", "end", "END"}},
        {"a line cut by the time-out is a line of its own",
         {Read::data("-12"), Read::data("34\r\n"), Read::data("END\r\n")},
         {"-12", "34"}},
        {"a closing line split over two reads does not close",
         {Read::data("EN"), Read::data("D\r\n"), Read::data("7\r\n"), Read::data("END\r\n")},
         {"EN", "D", "7"}},
        {"white-space-only lines add nothing",
         {Read::data("\r\n"), Read::data(" \t\r\n"), Read::data("\x1C\x1D\x1E\x1F\n"), Read::data("\v\f\r\n"),
          Read::data("9\r\n"), Read::data("END\r\n")},
         {"9"}},
        {"separators end a word",
         {Read::data("1\x1F"
                     "2\r\n"),
          Read::data("3\x1C\r\n"), Read::data("END\r\n")},
         {"1", "3"}},
        {"NUL and other control bytes belong to the word",
         {Read::data("\0x y\r\n"s), Read::data("a\x01\x7F\r\n"), Read::data("END\r\n")},
         {"\0x"s, "a\x01\x7F"}},
        {"line without LF", {Read::data("42"), Read::data("END\r\n")}, {"42"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new motor for each case, made before the case's reads are queued, so that the greeting
        // does not consume them.
        auto motor = connect();
        for (const Read& read : c.reads) script->then(read);
        EXPECT_EQ(motor->send_cmd("b10"), c.tokens);
        EXPECT_EQ(new_writes(), std::vector<std::string>{"b10"});
        EXPECT_EQ(script->pending_reads(), 0u) << "reading stopped early or went past the closing line";
        // Must come before start_over(): the answer to the closing "e00" is registered on the
        // current script, which is the one this motor talks to. After the swap it would land on a
        // script the motor does not read.
        close_quietly(motor);
        start_over();
    }
}

TEST_F(SendCmd, DoesNotDiscardWhatIsAlreadyWaiting) {
    auto motor = connect();
    // A reply that was already waiting when the command was written counts as its answer.
    script->reply({"stale"}).reply({"fresh"});
    // Each exchange stops at its own closing line, which leaves the second queued reply untouched
    // for b20.
    EXPECT_EQ(motor->send_cmd("b10"), std::vector<std::string>{"stale"});
    EXPECT_EQ(motor->send_cmd("b20"), std::vector<std::string>{"fresh"});
    EXPECT_EQ(new_writes(), (std::vector<std::string>{"b10", "b20"}));
}

TEST_F(SendCmd, WritesTheCommandBeforeReading) {
    auto motor = connect();
    // Starts at a value the final check cannot accept, so the test also fails if the write handler
    // never runs.
    std::size_t unread_at_write = 99;
    // The reply is queued only from inside the write, so a read made before the command went out
    // would find no answer to it.
    script->on_write("c11", [&](Script& s) {
        unread_at_write = s.pending_reads();
        s.reply({"ok"});
    });
    EXPECT_EQ(motor->send_cmd("c11"), std::vector<std::string>{"ok"});
    EXPECT_EQ(unread_at_write, 0u);
}

TEST_F(SendCmd, FailuresSurfaceAsTheirOwnErrors) {
    const struct {
        const char* why;
        std::function<void(Script&)> scripted;
        // Compared exactly: failure_of() tests for NoReplyError before IoError, so an exchange
        // that merely ran out of time cannot pass as a lost line, nor as an unreadable reply.
        Failure expected;
    } cases[] = {
        {"byte 0x80 in a data line",
         [](Script& s) {
             s.chunks({"12\x80\r\n", "END\r\n"});
         },
         Failure::Value},
        {"byte 0xFF after a good line",
         [](Script& s) {
             s.chunks({"12\r\n", "\xFF", "END\r\n"});
         },
         Failure::Value},
        {"closing line glued to a high byte", [](Script& s) { s.chunks({"END\r\n\xC0"}); }, Failure::Value},
        {"line gone before the reply", [](Script& s) { s.then(Read::failure()); }, Failure::Io},
        {"line gone mid-reply", [](Script& s) { s.chunks({"1\r\n"}).then(Read::failure()); }, Failure::Io},
        {"write fails", [](Script& s) { s.fail_write("b10"); }, Failure::Io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto motor = connect();
        // Scripted after connecting, so the fault hits the exchange under test and not the
        // greeting.
        c.scripted(*script);
        EXPECT_EQ(failure_of([&] { motor->send_cmd("b10"); }), c.expected);
        close_quietly(motor);
        start_over();
    }
}

// The shape of a slow answer: `silent` empty reads, then one data line and the
// closing line.
void slow_reply(Script& script, int silent) { script.timeouts(silent).reply({"1"}); }

// A text that is not a command would be answered by nothing, and the wait for
// that answer would lose the connection: it is refused before it is written.
TEST_F(SendCmd, TextThatIsNotACommandIsRefusedUnwritten) {
    auto motor = connect();
    // One motor serves the whole list, because a refused text must leave no trace on the port; the
    // single check after the loop covers every entry. A valid command with something added, such
    // as "b10\n", is refused too, not trimmed.
    for (const std::string text : {"", "b", "hello", "b10\n", "B10", "b1 0", "a1+5", "END\r\n"}) {
        SCOPED_TRACE(text);
        std::string what;
        EXPECT_EQ(failure_of([&] { motor->send_cmd(text); }, &what), Failure::Value);
        EXPECT_NE(what.find("is not a command"), std::string::npos) << what;
    }
    EXPECT_TRUE(new_writes().empty());
    // The connection is as good as before.
    script->reply({"7"});
    EXPECT_EQ(motor->send_cmd("b10"), std::vector<std::string>{"7"});
    EXPECT_FALSE(motor->lost());
}

TEST_F(SendCmd, OnlyAMoveMayTakeLongerThanTheReplyBound) {
    const struct {
        std::string command;
        // True for the commands that start with 'a'; these must outlast the silence, while the
        // others must give up.
        bool unbounded;
    } cases[] = {
        {"a13148", true}, {"a1-3148", true}, {"a30", true},  {"b10", false}, {"bs0", false}, {"c11", false},
        {"c30", false},   {"d0150", false},  {"e00", false}, {"f00", false}, {"z00", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto motor = connect();
        // Read after connecting, so that fake time spent in the greeting is not counted as
        // waiting.
        const auto start = clock->elapsed();
        // Twenty seconds of silence at 500 ms a read.
        slow_reply(*script, 40);
        std::string what;
        const Failure failure = failure_of([&] { motor->send_cmd(c.command); }, &what);
        const auto waited = clock->elapsed() - start;
        if (c.unbounded) {
            EXPECT_EQ(failure, Failure::None) << what;
            // 40 empty reads of 500 ms make exactly 20000 ms, so the data line and the closing
            // line add no fake time of their own.
            EXPECT_EQ(waited, 20000ms);
        } else {
            EXPECT_EQ(failure, Failure::NoReply) << what;
            EXPECT_NE(what.find(c.command), std::string::npos) << what;
            // Given up at the bound, not after reading everything.
            EXPECT_GE(waited, 5000ms);
            // The slack is one read: an exchange that notices the bound only between reads may
            // overrun it by up to 500 ms.
            EXPECT_LE(waited, 5500ms);
        }
        close_quietly(motor);
        start_over();
    }
}

TEST_F(SendCmd, AReplyInsideTheBoundIsAccepted) {
    auto motor = connect();
    slow_reply(*script, 9);  // 4.5 s of silence
    EXPECT_EQ(motor->send_cmd("b10"), std::vector<std::string>{"1"});
}

TEST_F(SendCmd, EachExchangeHasABoundOfItsOwn) {
    auto motor = connect();
    // Three answers of 4.5 s each: together far beyond the bound, each within it.
    for (int i = 0; i < 3; ++i) slow_reply(*script, 9);
    // If the bound were shared, the second pass would already fail: two answers take 9 s against a
    // bound of 5 s.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(motor->send_cmd("b10"), std::vector<std::string>{"1"});
    }
}

TEST_F(SendCmd, EndlessGarbageHitsTheBoundToo) {
    auto motor = connect();
    // Each read brings data and costs 10 ms, so the line is never silent. A bound that restarted
    // with every line received would never run out; this one has to stop after about 500 reads.
    script->then_always(Read::data("garbage line\r\n", 10ms));
    const auto start = clock->elapsed();
    EXPECT_THROW(motor->send_cmd("b10"), NoReplyError);
    EXPECT_GE(clock->elapsed() - start, 5000ms);
    EXPECT_LE(clock->elapsed() - start, 5500ms);
}

TEST_F(SendCmd, ReplyBoundComesFromTheTiming) {
    // connect() takes no timing, so the greeting is scripted by hand and the motor built directly.
    // The baseline for new_writes() is not set on this path.
    add_connect_replies(*script);
    auto motor = make_motor(3, {}, MotorTiming{.reply_bound = 1000ms});
    const auto start = clock->elapsed();
    // The same 4.5 s of silence that the default bound accepts, now well past a bound of 1 s.
    slow_reply(*script, 9);
    EXPECT_THROW(motor->send_cmd("b10"), NoReplyError);
    EXPECT_GE(clock->elapsed() - start, 1000ms);
    EXPECT_LE(clock->elapsed() - start, 1500ms);
}

TEST_F(SendCmd, NoReplyIsCaughtAsAPortFailure) {
    auto motor = connect();
    // EXPECT_THROW also accepts derived types: NoReplyError is an IoError, so a caller that
    // handles port failures needs no separate clause for a missing reply.
    EXPECT_THROW(motor->send_cmd("b10"), IoError);
}

TEST_F(SendCmd, UnreadableReplyIsReadToItsEndSoTheNextExchangeGetsItsOwn) {
    auto motor = connect();
    // The first literal is split because a hex escape takes in every hex digit after it: written
    // in one piece, the "48" would become part of \xB0.
    script->chunks(
        {"31\xB0"
         "48\r\n",
         "7\r\n", "END\r\n"});
    EXPECT_EQ(failure_of([&] { motor->send_cmd("b10"); }), Failure::Value);
    script->reply({"3148"});
    // Had reading stopped at the unreadable line, the "7" and its closing line would still be
    // queued and this exchange would return "7" instead.
    EXPECT_EQ(motor->send_cmd("b10"), std::vector<std::string>{"3148"});
}

}  // namespace
}  // namespace kvtrn5::test

namespace kvtrn5::test {
namespace {

using namespace std::chrono_literals;

using SendCmdLimits = MotorTest;

TEST_F(SendCmdLimits, AReplyAlreadyInWhenTheBoundRunsOutIsAccepted) {
    auto motor = connect();
    // Silence, then the data line lands just as the bound runs out, with the
    // closing line right behind it.
    script->timeouts(9).then(Read::data("3148\r\n", 500ms)).then(Read::data("END\r\n"));
    // Nine empty reads take 4500 ms and the data line another 500, which uses up the 5000 ms bound
    // exactly. The closing line is then read with no time left, and the reply must still count.
    EXPECT_EQ(motor->send_cmd("b10"), std::vector<std::string>{"3148"});
    EXPECT_EQ(script->pending_reads(), 0u);
}

TEST_F(SendCmdLimits, ALateReplyIsSetAsideBeforeTheNextCommandIsWritten) {
    auto motor = connect();
    // An impossible count to begin with, so a b20 that is never written cannot pass the check for
    // 0.
    std::size_t reads_left_at_b20 = 99;
    script->timeouts(10);  // b10 goes unanswered for the whole bound...
    script->then(Read::data("1000\r\n", 100ms)).then(Read::data("END\r\n"));  // ...then its reply comes
    script->on_write("b20", [&](Script& s) {
        reads_left_at_b20 = s.pending_reads();
        s.reply({"2000"});
    });
    EXPECT_THROW(motor->get_pos(0), NoReplyError);
    motor->get_pos(1);
    EXPECT_EQ(reads_left_at_b20, 0u) << "b20 was written while b10's reply was still on its way";
    // Without the setting aside, channel 1 would have taken b10's late answer and stored 1000.
    EXPECT_EQ(motor->motor_pos()[1], 2000);
    EXPECT_EQ(new_writes(), (std::vector<std::string>{"b10", "b20"}));
}

TEST_F(SendCmdLimits, WhatAReplyKeepsIsBoundedAndTheRestReportedOnce) {
    auto motor = connect();
    const int lines = 10'000;
    for (int i = 0; i < lines; ++i) script->then(Read::data(std::to_string(i) + "\r\n"));
    // One more data line, a single word of 1 MiB, which brings the total to 10001.
    script->then(Read::data(std::string(1 << 20, 'x') + "\r\n")).then(Read::data("END\r\n"));
    const auto tokens = motor->send_cmd("z00");
    EXPECT_EQ(tokens.size(), ReplyReader::kMaxTokens);
    // The earliest tokens are the ones kept; those past the limit are dropped and counted.
    EXPECT_EQ(tokens.front(), "0");
    const std::string report = err.str();
    // One newline means one report for all the dropped tokens. connect() clears `out` but not
    // `err`, so this also requires that connecting printed nothing there.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find(std::to_string(lines + 1 - ReplyReader::kMaxTokens) + " tokens"), std::string::npos)
        << report;
}

// In the third case the number follows 250 spaces, so the kept part of the line may end inside it.
// The leading digits alone would look like a valid position, hence a ValueError and not a
// shortened number.
TEST_F(SendCmdLimits, MessagesCarryOnlyAnExcerptOfWhatTheControllerSent) {
    constexpr std::size_t kShort = 200;  // a log line's worth
    const struct {
        const char* why;
        std::string line;
        Failure expected;
    } cases[] = {
        {"a huge word for a position", std::string(4 << 20, '7') + "x\r\n", Failure::Value},
        {"a huge line outside ASCII", std::string(1 << 20, 'a') + "\xB0\r\n", Failure::Value},
        {"a position word cut short", std::string(250, ' ') + "123456789012\r\n", Failure::Value},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto motor = connect();
        script->then(Read::data(c.line)).then(Read::data("END\r\n"));
        std::string what;
        EXPECT_EQ(failure_of([&] { motor->get_pos(0); }, &what), c.expected);
        EXPECT_LT(what.size(), kShort) << what;
        // A reply that is refused leaves the position as it was after connecting.
        EXPECT_EQ(motor->motor_pos()[0], 0);
        close_quietly(motor);
        start_over();
    }
    auto motor = connect();
    std::string what;
    // Here the long text would come from the caller's own argument: 1e308 written out in full has
    // 309 digits, more than the limit of 200.
    EXPECT_EQ(failure_of([&] { motor->run(0, 1e308); }, &what), Failure::Value);
    EXPECT_LT(what.size(), kShort) << what;
}

}  // namespace
}  // namespace kvtrn5::test
