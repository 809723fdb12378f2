#include "motor_lib.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "number_format.h"
#include "posix_serial_port.h"
#include "reply_reader.h"
#include "wire_protocol.h"

namespace kvtrn5 {

namespace {

// Reads of what has already arrived, once a reply's bound has run out: enough
// for any reply that came whole, few enough to end against a flood.
constexpr int kArrivedReads = 1024;

// A character's time on the line: ten bits at the link's speed.
constexpr std::chrono::microseconds kCharacterTime{10'000'000 / Motor::kBaud};
constexpr std::chrono::milliseconds kNoWait{0};
// How long the line may pause inside what was already on its way when the
// greeting is due, before that counts as all there is: the controller sends a
// reply's lines back to back, so a few character times; the margin covers a
// USB adapter that hands bytes on in bursts (up to 16 ms apart) and the
// scheduler.
constexpr auto kEightCharacters = std::chrono::ceil<std::chrono::milliseconds>(8 * kCharacterTime);
constexpr std::chrono::milliseconds kPauseInsideReply = kEightCharacters + std::chrono::milliseconds{50};
// The most the greeting waits in all for that, against a line that never
// goes quiet (a unit that chatters while idle).
constexpr std::chrono::milliseconds kWaitingBound{250};

MotorLink with_defaults(MotorLink link) {
    if (!link.port) link.port = std::make_unique<PosixSerialPort>();
    if (!link.clock) link.clock = system_clock();
    if (link.out == nullptr) link.out = &std::cout;
    if (link.err == nullptr) link.err = &std::cerr;
    return link;
}

std::string quoted_list(const std::vector<std::string>& tokens) {
    std::string text = "[";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + tokens[i] + "'";
    }
    return text + "]";
}

// A number in a message, in a few characters whatever its size: "1e+308".
std::string short_number(double value) {
    char text[32];
    const auto result = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::general, 6);
    return {text, result.ptr};
}

std::chrono::milliseconds time_left(const Clock& clock, Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()),
                    std::chrono::milliseconds{0});
}

}  // namespace

Motor::Motor(std::string serial, int mnum, std::vector<std::string> mtype)
    : Motor(std::move(serial), mnum, std::move(mtype), MotorLink{}) {}

Motor::Motor(std::string serial, int mnum, std::vector<std::string> mtype, MotorLink link)
    : serial_(std::move(serial)),
      link_(with_defaults(std::move(link))),
      out_(*link_.out),
      err_(*link_.err),
      mnum_(mnum) {
    if (mtype.empty()) mtype.assign(kMaxChannels, std::string(motor_type_name(MotorType::RbxOnk)));
    check_setup(mtype);
    for (int i = 0; i < mnum_; ++i) spc_[i] = motor_type_row(*motor_type_named(mtype[i])).steps_per_turn;
    open_and_read_state();
}

Motor::~Motor() { tear_down(); }

void Motor::check_setup(const std::vector<std::string>& types) const {
    if (mnum_ < 0 || mnum_ > kMaxChannels) {
        throw std::invalid_argument("channel count " + std::to_string(mnum_) + " is not between 0 and 3");
    }
    if (types.size() < static_cast<std::size_t>(mnum_)) {
        throw std::invalid_argument(std::to_string(types.size()) + " motor types given for " + std::to_string(mnum_) +
                                    " channels");
    }
    for (int i = 0; i < mnum_; ++i) {
        if (!motor_type_named(types[i])) {
            throw std::invalid_argument("unknown motor type \"" + wire::excerpt(types[i]) + "\" for motor " +
                                        std::to_string(i + 1) + " (known: " + known_motor_types() + ")");
        }
    }
}

void Motor::open_and_read_state() {
    link_.port->open(serial_, LineSettings{kBaud, link_.timing.read_timeout, link_.interrupt});
    state_ = 1;
    try {
        link_.clock->sleep_for(link_.timing.settle_wait);
        greet();
        for (int i = 0; i < mnum_; ++i) get_pos(i);
        get_speed();
        out_ << "Motor Connected!" << std::endl;
    } catch (...) {
        // A half-built connection is torn down like an open one; the caller
        // sees the error that ended construction.
        tear_down();
        throw;
    }
}

void Motor::greet() {
    const std::string cmd = wire::make_command('z', wire::kWholeController, 0);
    ReplyReader reply = take_waiting_before(cmd);
    for (const std::string& token : exchange(cmd, reply).tokens) out_ << token << '\n';
    out_.flush();
}

// What is in the line before the greeting is written belongs to its reply (a
// controller's power-up banner has no "END"), except whole replies: those are
// left over from a program that ended in the middle of an exchange, their
// "END" sent after it was gone, and taken for the greeting's they would shift
// every later reply by one. At 9600 baud such a reply may still be arriving,
// a millisecond a byte: once something has begun to arrive, its rest is
// awaited for as long as the line keeps sending without a pause, within a
// bound, and its pieces are joined into whole lines, so that an "END" half
// in is still seen whole. When nothing has begun, only what has already
// arrived is read.
ReplyReader Motor::take_waiting_before(const std::string& greeting) {
    Clock& clock = *link_.clock;
    const bool traced = static_cast<bool>(link_.trace);
    const std::string waiting_name = "(reply waiting before " + greeting + ")";
    ReplyReader reply(greeting, traced);
    ReplyReader waiting(waiting_name, traced);
    const Clock::time_point deadline = clock.now() + kWaitingBound;
    Clock::time_point start = clock.now();
    LineRead line;       // the line being read, joined from its pieces
    bool begun = false;  // a line or a reply has begun and not ended
    int set_aside = 0;
    for (int i = 0; i < kArrivedReads; ++i) {
        const auto budget = begun ? std::min(kPauseInsideReply, time_left(clock, deadline)) : kNoWait;
        const LineRead piece = link_.port->read_line(budget);
        if (piece.empty()) break;
        begun = true;
        line.join(piece);
        if (!piece.closed) continue;
        line.closed = true;
        reply.take(line);
        const bool ended = waiting.take(std::exchange(line, LineRead{}));
        if (!ended) continue;
        finish_exchange(waiting, start, {});
        ++set_aside;
        reply = ReplyReader(greeting, traced);
        waiting = ReplyReader(waiting_name, traced);
        start = clock.now();
        begun = false;
    }
    // A line the controller broke off for longer stays the start of the
    // greeting's reply; its rest comes after the greeting is written.
    reply.take(line);
    if (set_aside == 1) {
        err_ << "A reply waiting on " << serial_ << " before the greeting was set aside" << std::endl;
    } else if (set_aside > 1) {
        err_ << set_aside << " replies waiting on " << serial_ << " before the greeting were set aside" << std::endl;
    }
    return reply;
}

void Motor::tear_down() noexcept {
    if (state_ != 1) return;
    if (lost_) {
        // Nothing sent now could be told apart from what the line still owes.
        err_ << "Positions not stored on closing " << serial_ << ": " << *lost_ << std::endl;
    } else {
        try {
            store_before_closing();
        } catch (const std::exception& error) {
            err_ << "Positions not stored on closing " << serial_ << ": " << error.what() << std::endl;
        }
    }
    close_port();
}

void Motor::close_port() noexcept {
    link_.port->close();
    state_ = 0;
}

int Motor::checked_channel(int motor_num) const {
    if (motor_num < 0 || motor_num >= mnum_) {
        throw std::out_of_range("motor index " + std::to_string(motor_num) + " is not among the " +
                                std::to_string(mnum_) + " channels in use");
    }
    return motor_num;
}

void Motor::check_line() {
    if (lost_) throw ConnectionLostError(*lost_);
    link_.port->check_line();
}

std::vector<std::string> Motor::send_cmd(const std::string& cmd) {
    if (!wire::is_command(cmd)) {
        throw ValueError("\"" + wire::excerpt(cmd) +
                         "\" is not a command: a letter, a channel character and a decimal argument (\"b10\")");
    }
    return exchange(cmd).tokens;
}

Motor::Reply Motor::exchange(const std::string& cmd) {
    ReplyReader reply(cmd, static_cast<bool>(link_.trace));
    return exchange(cmd, reply);
}

Motor::Reply Motor::exchange(const std::string& cmd, ReplyReader& reply) {
    settle_owed_reply();
    const Clock::time_point start = link_.clock->now();
    try {
        link_.port->write(cmd);
        // A move's reply ends when the move does, however long that takes;
        // every other reply is due within the bound.
        if (!read_reply(reply, wire::is_move(cmd))) {
            owed_reply_ = cmd;
            owed_ends_ = 1 + std::exchange(resent_owed_, 0);
            owed_start_ = reply.unfinished();
            reply.throw_if_unreadable();
            throw NoReplyError("controller on " + serial_ + " did not answer \"" + cmd + "\" within " +
                               std::to_string(link_.timing.reply_bound.count()) + " ms");
        }
        // An unreadable line fails the exchange, but only once its "END" is
        // in: left in the input, the rest of this reply would pass for the next.
        reply.throw_if_unreadable();
    } catch (const AbandonedError& error) {
        finish_exchange(reply, start, error.what());
        lost_ = "gave up waiting for the reply to \"" + cmd + "\" on " + serial_;
        throw AbandonedError(*lost_);
    } catch (const std::exception& error) {
        finish_exchange(reply, start, error.what());
        throw;
    }
    finish_exchange(reply, start, {});
    return Reply{std::move(reply.tokens()), reply.cut(), reply.token_truncated()};
}

bool Motor::read_reply(ReplyReader& reply, bool patient) {
    Clock& clock = *link_.clock;
    const auto deadline = clock.now() + link_.timing.reply_bound;
    for (;;) {
        const auto budget = patient ? kNoBudget : time_left(clock, deadline);
        if (budget.count() == 0) return take_what_has_arrived(reply);
        const LineRead line = link_.port->read_line(budget);
        if (reply.take(line)) return true;
    }
}

// A reply that is already in when its bound runs out is never refused for lateness.
bool Motor::take_what_has_arrived(ReplyReader& reply) {
    for (int i = 0; i < kArrivedReads; ++i) {
        const LineRead line = link_.port->read_line(std::chrono::milliseconds{0});
        if (line.empty()) return false;
        if (reply.take(line)) return true;
    }
    return false;
}

// Replies carry no tag: a reply that came after its exchange gave up would be
// taken for the next command's. So the next exchange first waits, bounded,
// for that reply's "END" and sets the reply aside; if it never comes, replies
// can no longer be matched to commands and the connection is lost.
void Motor::settle_owed_reply() {
    if (lost_) throw ConnectionLostError(*lost_);
    if (!owed_reply_) return;
    while (owed_ends_ > 0) {
        const Clock::time_point start = link_.clock->now();
        ReplyReader late("(late reply to " + *owed_reply_ + ")", static_cast<bool>(link_.trace));
        if (!read_late_reply(late, std::exchange(owed_start_, LineRead{}), link_.timing.reply_bound)) {
            lost_ = "the controller on " + serial_ + " never finished its reply to \"" + *owed_reply_ +
                    "\"; replies can no longer be matched to commands";
            finish_exchange(late, start, *lost_);
            throw ConnectionLostError(*lost_);
        }
        finish_exchange(late, start, {});
        --owed_ends_;
    }
    err_ << "The late reply to \"" << *owed_reply_ << "\" on " << serial_ << " was set aside" << std::endl;
    owed_reply_.reset();
}

// Only the reply's end matters now, not its words: its lines are read whole
// however long the controller paused inside them, starting with the piece the
// exchange that gave up had already read ("E" of an "END" split across the
// bound), so that an "END" in pieces is still seen.
bool Motor::read_late_reply(ReplyReader& late, LineRead line, std::chrono::milliseconds bound) {
    Clock& clock = *link_.clock;
    const auto deadline = clock.now() + bound;
    int reads_past_bound = 0;
    for (;;) {
        const auto budget = time_left(clock, deadline);
        // Past the bound, only what has already arrived is read, and not for ever.
        if (budget.count() == 0 && ++reads_past_bound > kArrivedReads) return false;
        const LineRead piece = link_.port->read_line(budget);
        line.join(piece);
        if (piece.closed) {
            line.closed = true;
            if (late.take(line)) return true;
            line = LineRead{};
        } else if (budget.count() == 0 && piece.empty()) {
            return false;
        }
    }
}

void Motor::finish_exchange(const ReplyReader& reply, Clock::time_point start, const std::string& failure) {
    if (const auto report = reply.overflow_report()) err_ << "The " << *report << std::endl;
    if (!link_.trace) return;
    link_.trace(ExchangeRecord{reply.command(), reply.traced_lines(), reply.lines(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(link_.clock->now() - start),
                               failure});
}

Motor::Reply Motor::exchange_for_value(const std::string& cmd) {
    Reply reply = exchange(cmd);
    if (reply.tokens.empty()) {
        throw MissingTokenError("reply to \"" + cmd + "\" carries no value");
    }
    // A line the controller broke off for longer than a read waits comes in
    // pieces; its first piece is not the value.
    if (reply.cut) {
        throw ValueError("reply to \"" + cmd + "\" came in pieces " + wire::excerpt(quoted_list(reply.tokens)) +
                         "; its value cannot be trusted");
    }
    if (reply.truncated) {
        throw ValueError("reply to \"" + cmd + "\" has a line too long to read: \"" +
                         wire::excerpt(reply.tokens.front()) + "\"");
    }
    return reply;
}

std::int64_t Motor::steps_for(int motor_num, double angle) const {
    const int i = checked_channel(motor_num);
    if (!std::isfinite(angle)) {
        throw ValueError("angle " + format_shortest(angle) + " for motor " + std::to_string(i + 1) +
                         " is not a finite number");
    }
    const double exact_steps = std::trunc(angle * spc_[i] / 360.0);
    if (std::fabs(exact_steps) >= 9.2e18) {
        throw ValueError("angle " + short_number(angle) + " for motor " + std::to_string(i + 1) +
                         " is beyond any step count");
    }
    const auto steps = static_cast<std::int64_t>(exact_steps);
    const std::int64_t end = motor_pos_[i] + steps;
    if (end < kMinSteps || end > kMaxSteps) {
        throw ValueError("a move by " + short_number(angle) + " degrees (" + std::to_string(steps) +
                         " steps) would take motor " + std::to_string(i + 1) + " to " + std::to_string(end) +
                         " steps, beyond the controller's counters (" + std::to_string(kMinSteps) + " to " +
                         std::to_string(kMaxSteps) + ")");
    }
    return steps;
}

double Motor::angle_of(int motor_num, std::int64_t steps) const {
    return 360.0 * static_cast<double>(steps) / spc_.at(checked_channel(motor_num));
}

int Motor::run(int motor_num, double angle, bool ifprint) {
    const int i = checked_channel(motor_num);
    const std::int64_t steps = steps_for(i, angle);
    const std::int64_t expected = motor_pos_[i] + steps;
    exchange(wire::make_command('a', wire::channel_digit(i), steps));
    get_pos(i, ifprint);
    // The controller closes a move's reply also when it did not make the move
    // (one it refused); only the position read back tells.
    if (motor_pos_[i] != expected) {
        throw MoveError("motor " + std::to_string(i + 1) + " stands at " + std::to_string(motor_pos_[i]) + " steps (" +
                        format_fixed(motor_angle_[i], 3) + " degrees), not at " + std::to_string(expected) +
                        " where the move of " + std::to_string(steps) + " steps should have put it");
    }
    if (ifprint) out_ << "Motor " << i + 1 << " rotation finished!" << std::endl;
    return 1;
}

int Motor::get_pos(int motor_num, bool ifprint) {
    const int i = checked_channel(motor_num);
    const std::string cmd = wire::make_command('b', wire::channel_digit(i), 0);
    const std::int64_t steps = wire::parse_integer(exchange_for_value(cmd).tokens.front(), cmd);
    motor_pos_[i] = steps;
    motor_angle_[i] = 360.0 * static_cast<double>(steps) / spc_[i];
    if (ifprint) out_ << "Motor " << i + 1 << " position: " << format_shortest(motor_angle_[i]) << std::endl;
    return 1;
}

int Motor::run_continue(int motor_num, int state) {
    const int i = checked_channel(motor_num);
    if (state < -1 || state > 1) {
        throw std::invalid_argument("run direction " + std::to_string(state) + " is not 1, -1 or 0");
    }
    send_cmd(wire::make_command('c', wire::channel_digit(i), state));
    if (state == 0) get_pos(i);
    return 1;
}

void Motor::reset(int motor_num, bool ifprint) {
    const int i = checked_channel(motor_num);
    run(i, -motor_angle_[i], ifprint);
}

int Motor::set_speed(int speed, bool ifprint) {
    send_cmd(wire::make_command('d', wire::kWholeController, speed));
    return get_speed(ifprint);
}

int Motor::get_speed(bool ifprint) {
    const std::string cmd{wire::kSpeedQuery};
    const auto tokens = exchange_for_value(cmd).tokens;
    const std::int64_t value = wire::parse_integer(tokens.front(), cmd);
    if (value < INT32_MIN || value > INT32_MAX) {
        throw ValueError("pulse duration \"" + wire::excerpt(tokens.front()) + "\" from \"" + cmd +
                         "\" is out of range");
    }
    speed_ = static_cast<int>(value);
    if (ifprint) out_ << "Set motor speed : " << quoted_list(tokens) << std::endl;
    return 1;
}

int Motor::save_pos(bool ifprint) {
    send_cmd(wire::make_command('e', wire::kWholeController, 0));
    if (ifprint) out_ << "Save Position to EEPROM!" << std::endl;
    return 1;
}

int Motor::clear_pos(bool ifprint) {
    send_cmd(wire::make_command('f', wire::kWholeController, 0));
    motor_pos_.fill(0);
    motor_angle_.fill(0.0);
    if (ifprint) out_ << "Clear Motor Data!" << std::endl;
    return 1;
}

void Motor::disconnect() {
    if (state_ != 1) return;
    store_before_closing();
    close_port();
}

// A store that got no answer in time leaves the connection open, so that the
// store can be tried again. Its "END" may have come since: then that is its
// answer and the store was made. Otherwise the store is sent again; and since
// it makes no difference which of the two stores an "END" answers, the first
// that comes is taken (the port closes right after, leaving any other unread).
void Motor::store_before_closing() {
    const std::string store = wire::make_command('e', wire::kWholeController, 0);
    if (owed_reply_ == store && !lost_) {
        const Clock::time_point start = link_.clock->now();
        ReplyReader late("(late reply to " + store + ")", static_cast<bool>(link_.trace));
        // Only what has come already: the operator has waited long enough.
        if (read_late_reply(late, std::exchange(owed_start_, LineRead{}), std::chrono::milliseconds{0})) {
            finish_exchange(late, start, {});
            owed_reply_.reset();
            owed_ends_ = 0;
            out_ << "Save Position to EEPROM!" << std::endl;
            return;
        }
        // Still owed when the store goes again: should that go unanswered
        // too, the next exchange waits for both, not taking one of them for
        // its own answer.
        resent_owed_ = std::exchange(owed_ends_, 0);
        owed_reply_.reset();
    }
    try {
        save_pos(true);
    } catch (...) {
        resent_owed_ = 0;
        throw;
    }
    resent_owed_ = 0;
}

}  // namespace kvtrn5
