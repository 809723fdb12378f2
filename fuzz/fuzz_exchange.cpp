// The controller exchange against whatever the line delivers: bytes in any
// chunking, time-outs, slow reads and a lost line. Input layout:
//
//   byte 0      which operation runs first (see run_operation)
//   byte 1      its argument (channel, speed, move size)
//   the rest    the line's side, as the port hands it to read_line():
//               a chunk ends after each LF; "\0" escapes the next byte:
//                 \0\0  a NUL byte in the data
//                 \0\1  cut the chunk here (a partial line, as a time-out gives)
//                 \0\2  a read that times out with nothing
//                 \0\3  the line is gone (read_line throws ConnectionLostError)
//                 \0 n  (n >= 4) the next chunk takes (n - 4) * 25 ms to arrive
//
// After the first operation the position of channel 1 and the speed are read,
// then the Motor is destroyed (which stores the positions): every exchange
// reads on from where the previous one stopped.
//
// Properties: nothing crashes; the only failures are IoError (NoReplyError
// and ConnectionLostError included), ValueError and MissingTokenError; no
// read but a move's waits longer than the 5 s reply bound, no operation but a
// move takes longer than its exchanges' bounds and the wait for a reply an
// earlier exchange gave up on, no exchange runs the script dry; tokens are
// non-empty, free of white space and pure ASCII.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "link_errors.h"
#include "motor_lib.h"
#include "scripted_port.h"
#include "wire_protocol.h"

namespace {

using namespace std::chrono_literals;
using kvtrn5::test::FakeClock;
using kvtrn5::test::Read;
using kvtrn5::test::Script;

[[noreturn]] void fail(const std::string& what) {
    std::string shown = what;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    std::fprintf(stderr, "fuzz_exchange: %s\n", shown.c_str());
    std::fflush(stderr);
    std::abort();
}

const kvtrn5::MotorTiming kTiming{};

// Watches every read: only a move's reply may be waited for without a bound,
// and no other read may wait longer than the reply bound.
class WatchedPort final : public kvtrn5::SerialPort {
public:
    WatchedPort(std::unique_ptr<kvtrn5::SerialPort> inner, std::shared_ptr<FakeClock> clock, std::size_t read_limit)
        : inner_(std::move(inner)), clock_(std::move(clock)), read_limit_(read_limit) {}

    void open(const std::string& name, const kvtrn5::LineSettings& settings) override { inner_->open(name, settings); }

    void write(std::string_view bytes) override {
        command_ = std::string(bytes);
        bounded_ = !kvtrn5::wire::is_move(command_);
        reads_ = 0;
        inner_->write(bytes);
    }

    kvtrn5::LineRead read_line(std::chrono::milliseconds budget) override {
        ++reads_;
        if (bounded_) {
            if (budget > kTiming.reply_bound) {
                fail("\"" + command_ + "\" reads for up to " + std::to_string(budget.count()) +
                     " ms, past its reply bound");
            }
            if (reads_ > read_limit_) {
                fail("\"" + command_ + "\" read " + std::to_string(reads_) + " times, more than the script holds");
            }
        }
        return inner_->read_line(budget);
    }

    void check_line() override { inner_->check_line(); }
    int descriptor() const noexcept override { return inner_->descriptor(); }
    void close() noexcept override { inner_->close(); }

private:
    std::unique_ptr<kvtrn5::SerialPort> inner_;
    std::shared_ptr<FakeClock> clock_;
    std::size_t read_limit_;
    std::string command_;
    bool bounded_ = true;
    std::size_t reads_ = 0;
};

bool is_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

void check_tokens(const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) {
        if (token.empty()) fail("an empty token");
        for (unsigned char c : token) {
            if (is_white(c)) fail("white space inside token \"" + token + "\"");
            if (c >= 0x80) fail("a byte outside ASCII inside a token");
        }
    }
}

// Turns the line's side of the input into reads; returns how many.
std::size_t build_script(Script& script, std::string_view bytes) {
    std::size_t count = 0;
    std::string chunk;
    std::chrono::milliseconds cost{0};
    auto flush = [&] {
        if (chunk.empty()) return;
        script.then(Read::data(std::move(chunk), cost));
        chunk.clear();
        cost = 0ms;
        ++count;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\0') {
            chunk += c;
            if (c == '\n') flush();
            continue;
        }
        if (++i == bytes.size()) break;
        const auto code = static_cast<unsigned char>(bytes[i]);
        switch (code) {
            case 0: chunk += '\0'; break;
            case 1: flush(); break;
            case 2:
                flush();
                script.then(Read::timeout());
                ++count;
                break;
            case 3:
                flush();
                script.then(Read::failure());
                ++count;
                break;
            default:
                flush();
                cost = std::chrono::milliseconds{(code - 4) * 25};
                break;
        }
    }
    flush();
    return count;
}

// Byte 0 names the operation; any other byte sends itself as a one-letter
// command with the argument, a raw exchange.
void run_operation(kvtrn5::Motor& motor, char op, unsigned char arg) {
    const int channel = arg % 3;
    switch (op) {
        case 'a':
            check_tokens(motor.send_cmd("a" + std::to_string(channel + 1) + std::to_string(arg * 97 - 12000)));
            break;
        case 'r': motor.run(channel, (static_cast<int>(arg) - 128) * 5.625); break;
        case 'b': motor.get_pos(channel); break;
        case 's': motor.get_speed(); break;
        case 'd': motor.set_speed(arg); break;
        case 'c': motor.run_continue(channel, static_cast<int>(arg % 3) - 1); break;
        case 'e': motor.save_pos(); break;
        case 'f': motor.clear_pos(); break;
        case 'x': motor.disconnect(); break;
        default: check_tokens(motor.send_cmd(std::string(1, op) + std::to_string(arg))); break;
    }
}

bool is_move(char op) { return op == 'a' || op == 'r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return -1;
    const char op = static_cast<char>(data[0]);
    const unsigned char arg = data[1];
    const std::string_view line(reinterpret_cast<const char*>(data) + 2, size - 2);

    auto clock = std::make_shared<FakeClock>();
    auto script = std::make_shared<Script>();
    kvtrn5::test::add_connect_replies(*script);
    const std::size_t connect_reads = script->pending_reads();
    std::size_t reads = build_script(*script, line);
    // A move waits for its "END" however long it takes: only a lost line ends it.
    if (is_move(op)) {
        script->then(Read::failure("line lost after the script"));
        ++reads;
    }
    // Past the script every read times out, so the bound, and the wait for a
    // late reply, allow this many more.
    const std::size_t bound_reads = 2 * (static_cast<std::size_t>(kTiming.reply_bound / kTiming.read_timeout) + 2);

    std::ostringstream out;
    std::ostringstream err;
    auto link = kvtrn5::test::scripted_link(script, clock, &out, &err, kTiming);
    link.port = std::make_unique<WatchedPort>(std::move(link.port), clock, connect_reads + reads + bound_reads);

    try {
        kvtrn5::Motor motor("/dev/fuzz", 3, {"RBX-ONK", "TS-HLQ", "RBX-ONK"}, std::move(link));
        if (script->pending_reads() != reads) fail("construction read into the fuzzed script");
        // An operation of up to two exchanges, bounded, after waiting for a
        // reply the previous one gave up on, never takes longer than this.
        const auto operation_bound = 3 * kTiming.reply_bound + kTiming.read_timeout;
        auto attempt = [&](bool bounded, auto&& operation) {
            const auto start = clock->elapsed();
            try {
                operation();
            } catch (const kvtrn5::IoError&) {
            } catch (const kvtrn5::ValueError&) {
            } catch (const kvtrn5::MissingTokenError&) {
            }
            const auto took = clock->elapsed() - start;
            if (bounded && took > operation_bound) {
                fail("an operation took " + std::to_string(took.count()) + " ms of a silent or slow line");
            }
        };
        attempt(!is_move(op), [&] { run_operation(motor, op, arg); });
        if (motor.state() == 1) {
            attempt(true, [&] { motor.get_pos(0); });
            attempt(true, [&] { motor.get_speed(); });
        }
        // The destructor stores the positions through one more exchange.
    } catch (const kvtrn5::test::ScriptExhausted& error) {
        fail(std::string("the script ran dry: ") + error.what());
    } catch (const std::exception& error) {
        fail(std::string("unexpected exception: ") + error.what());
    }
    return 0;
}
