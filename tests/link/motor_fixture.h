#pragma once
// A Motor on a scripted port with a fake clock, connected through the usual
// greeting, so each test scripts only the exchange it is about.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "link_errors.h"
#include "motor_lib.h"
#include "scripted_port.h"

namespace kvtrn5::test {

class MotorTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::ostringstream out;
    std::ostringstream err;

    std::unique_ptr<Motor> make_motor(int mnum = 3, std::vector<std::string> types = {}, MotorTiming timing = {}) {
        return std::make_unique<Motor>("/dev/ttyKV0", mnum, std::move(types),
                                       scripted_link(script, clock, &out, &err, timing));
    }

    // Constructs with the standard replies, then forgets what construction
    // wrote and printed.
    std::unique_ptr<Motor> connect(int mnum = 3, std::vector<std::string> types = {}, ConnectReplies replies = {}) {
        replies.positions.resize(static_cast<std::size_t>(mnum));
        add_connect_replies(*script, replies);
        auto motor = make_motor(mnum, std::move(types));
        baseline_ = script->writes().size();
        out.str("");
        return motor;
    }

    // Commands written since connect().
    std::vector<std::string> new_writes() const {
        const auto all = script->writes();
        return {all.begin() + static_cast<std::ptrdiff_t>(baseline_), all.end()};
    }

    // A fresh script, clock and output for the next case of a table.
    void start_over() {
        script = std::make_shared<Script>();
        clock = std::make_shared<FakeClock>();
        out.str("");
        err.str("");
    }

    // Destroys `motor`, answering the save its destruction sends.
    void close_quietly(std::unique_ptr<Motor>& motor) {
        script->on_write("e00", [](Script& s) { s.reply(); });
        motor.reset();
    }

private:
    std::size_t baseline_ = 0;
};

// The link's failures, most derived first, so a table can say which one it expects.
enum class Failure { None, NoReply, Io, Value, MissingToken, Other };

inline const char* to_string(Failure failure) {
    switch (failure) {
        case Failure::None: return "no error";
        case Failure::NoReply: return "NoReplyError";
        case Failure::Io: return "IoError";
        case Failure::Value: return "ValueError";
        case Failure::MissingToken: return "MissingTokenError";
        case Failure::Other: return "another exception";
    }
    return "?";
}

inline std::ostream& operator<<(std::ostream& os, Failure failure) { return os << to_string(failure); }

// Runs `action` and names what it threw; `what` receives the message.
template <typename Action>
Failure failure_of(Action&& action, std::string* what = nullptr) {
    try {
        action();
        return Failure::None;
    } catch (const NoReplyError& e) {
        if (what) *what = e.what();
        return Failure::NoReply;
    } catch (const IoError& e) {
        if (what) *what = e.what();
        return Failure::Io;
    } catch (const ValueError& e) {
        if (what) *what = e.what();
        return Failure::Value;
    } catch (const MissingTokenError& e) {
        if (what) *what = e.what();
        return Failure::MissingToken;
    } catch (const std::exception& e) {
        if (what) *what = std::string(typeid(e).name()) + ": " + e.what();
        return Failure::Other;
    }
}

}  // namespace kvtrn5::test
