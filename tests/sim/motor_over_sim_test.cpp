// A Motor on its POSIX serial port talking to the simulated controller over a
// pseudo-terminal: the whole serial stack, end to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <sstream>
#include <thread>

#include "controller_sim.h"
#include "motor_lib.h"

namespace {

using namespace std::chrono_literals;
using kvtrn5::sim::ControllerSim;
using kvtrn5::sim::Status;

// Moves a thousand times faster than the controller: a step takes 0.2 us.
// `baud` 0 puts replies on the line at once; 9600 paces them as the
// controller's line does, about a millisecond a byte.
kvtrn5::sim::Options fast_sim(int baud = 0) {
    kvtrn5::sim::Options options;
    options.speedup = 1000.0;
    options.baud = baud;
    return options;
}

const std::vector<std::string> kTypes{"TS-HLQ", "TS-HLQ", "TS-HLQ"};

// Greets at once: the tests say themselves what the line holds by then.
std::unique_ptr<kvtrn5::Motor> connect_to(const ControllerSim& sim, std::ostream& out, std::vector<std::string> types,
                                          kvtrn5::MotorTiming timing = {}) {
    kvtrn5::MotorLink link;
    link.timing = timing;
    link.timing.settle_wait = 0ms;
    link.out = &out;
    link.err = &out;
    return std::make_unique<kvtrn5::Motor>(sim.port_path(), 3, std::move(types), std::move(link));
}

// A program that wrote `command` and was killed before its reply came: the
// controller carries on and sends the reply into the line all the same.
void kill_a_program_after(const ControllerSim& sim, const std::string& command) {
    const std::size_t before = sim.status().commands;
    const int killed = ::open(sim.port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(killed, 0);
    ASSERT_EQ(::write(killed, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    ASSERT_TRUE(sim.wait_for_commands(before + 1, 5000ms));
    ::close(killed);
}

// Waits until the controller has answered (or withheld the answer to) all
// `count` commands it was sent: nothing more is on its way.
bool all_handled(const ControllerSim& sim, std::size_t count) {
    return sim.wait_until([count](const Status& s) { return s.handled == count; }, 10s);
}

struct MotorOverSim : ::testing::Test {
    ControllerSim sim{fast_sim()};
    std::ostringstream out;

    std::unique_ptr<kvtrn5::Motor> connect(std::vector<std::string> types) { return connect_to(sim, out, types); }
};

TEST_F(MotorOverSim, ThirtyDegreesOnEachTypeMovesAndReadsBack) {
    const struct {
        const char* type;
        const char* command;
        long long steps;
        double angle;
    } cases[] = {
        {"TS-HLQ", "a13148", 3148, 29.99580744749781},
        {"RBX-ONK", "a12012", 2012, 29.988076311605724},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        sim.set_steps(0, 0);
        auto motor = connect({c.type, c.type, c.type});
        EXPECT_EQ(motor->run(0, 30.0), 1);
        const auto commands = sim.commands();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[commands.size() - 2], c.command);
        EXPECT_EQ(commands.back(), "b10");
        EXPECT_EQ(sim.steps(0), c.steps);
        EXPECT_EQ(motor->motor_pos()[0], c.steps);
        EXPECT_EQ(motor->motor_angle()[0], c.angle);
        motor->disconnect();
        EXPECT_EQ(sim.eeprom()[0], c.steps);
    }
    EXPECT_EQ(sim.violations(), 0);
}

TEST_F(MotorOverSim, ConstructionGreetsAndReadsTheControllersState) {
    sim.set_steps(1, -3148);
    auto motor = connect({"TS-HLQ", "TS-HLQ", "TS-HLQ"});
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"z00", "b10", "b20", "b30", "bs0"}));
    EXPECT_EQ(motor->motor_angle()[1], -29.99580744749781);
    EXPECT_EQ(motor->speed(), 100);
    EXPECT_NE(out.str().find("Motor Connected!"), std::string::npos);
}

TEST_F(MotorOverSim, ResetSpeedRunAndClearAgreeWithTheController) {
    auto motor = connect({"TS-HLQ", "RBX-ONK", "TS-HLQ"});
    motor->run(1, -90.0);
    motor->reset(1);
    EXPECT_EQ(sim.steps(1), 0);
    motor->set_speed(150);
    EXPECT_EQ(motor->speed(), 150);
    EXPECT_EQ(sim.pulse_duration(), 150);
    motor->run_continue(2, -1);
    ASSERT_TRUE(sim.wait_until([](const kvtrn5::sim::Status& s) { return s.steps[2] < -100; }, 5000ms));
    motor->run_continue(2, 0);
    EXPECT_FALSE(sim.running(2));
    EXPECT_EQ(motor->motor_pos()[2], sim.steps(2));
    motor->clear_pos();
    EXPECT_EQ(sim.steps(2), 0);
    EXPECT_EQ(motor->motor_angle()[2], 0.0);
    EXPECT_EQ(sim.violations(), 0);
}

TEST_F(MotorOverSim, ALineThatHangsUpMidMoveIsAnIoError) {
    auto motor = connect({});
    sim.set_speedup(0.001);  // the move would take hours
    const std::size_t before = sim.commands().size();
    // The adapter is pulled once the move is under way.
    std::thread unplug([&] {
        if (sim.wait_for_commands(before + 1, 5000ms)) sim.inject(kvtrn5::sim::Fault::HangUpAfterCommands, 0);
    });
    EXPECT_THROW(motor->run(0, 90.0), kvtrn5::IoError);
    unplug.join();
    EXPECT_TRUE(sim.hung_up());
    EXPECT_THROW(motor->disconnect(), kvtrn5::IoError);
    EXPECT_EQ(motor->state(), 1);
}

// A program killed while the controller runs a move: the move's "END" comes
// after it is gone and waits in the line for the next program.
TEST(MotorOverSimLine, AMovesEndLeftByAKilledProgramIsSetAsideBeforeTheGreeting) {
    for (const int baud : {0, 9600}) {
        SCOPED_TRACE(baud);
        ControllerSim sim(fast_sim(baud));
        ASSERT_NO_FATAL_FAILURE(kill_a_program_after(sim, "a1100000"));
        ASSERT_TRUE(all_handled(sim, 1));

        std::ostringstream out;
        auto motor = connect_to(sim, out, kTypes);

        EXPECT_EQ(motor->motor_pos()[0], 100000);
        EXPECT_EQ(motor->speed(), 100);
        EXPECT_EQ(out.str(), "A reply waiting on " + sim.port_path() +
                                 " before the greeting was set "
                                 "aside\nKV-TRN5\nv1.0\nMotor Connected!\n");
        EXPECT_EQ(sim.commands(), (std::vector<std::string>{"a1100000", "z00", "b10", "b20", "b30", "bs0"}));
    }
}

// At 9600 baud the greeting can come while a reply left by a killed program
// is still on the wire: its first bytes are in, the rest, its END included,
// follows within milliseconds. Taken for the start of the greeting's reply,
// its END would end the greeting's and shift every later reply by one.
TEST(MotorOverSimLine, AReplyStillArrivingWhenTheGreetingIsDueIsSetAsideWhole) {
    const struct {
        const char* why;
        const char* command;  // what the killed program wrote last
        long long steps;      // where channel 1 then stands
    } cases[] = {
        {"a move's END", "a1100000", 100000},
        {"a refused move's error line and END", "a13000000000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ControllerSim sim(fast_sim(9600));
        ASSERT_NO_FATAL_FAILURE(kill_a_program_after(sim, c.command));
        // The reply has begun: its second byte is on the wire.
        ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.bytes_sent >= 2; }, 10s));

        std::ostringstream out;
        std::unique_ptr<kvtrn5::Motor> motor;
        EXPECT_NO_THROW(motor = connect_to(sim, out, kTypes)) << out.str();
        if (!motor) continue;

        EXPECT_EQ(motor->motor_pos()[0], c.steps);
        EXPECT_EQ(out.str(), "A reply waiting on " + sim.port_path() +
                                 " before the greeting was set "
                                 "aside\nKV-TRN5\nv1.0\nMotor Connected!\n");
        EXPECT_EQ(sim.commands(), (std::vector<std::string>{c.command, "z00", "b10", "b20", "b30", "bs0"}));
    }
}

// A move that is still under way when the next program greets: its END comes
// after the greeting is written and is taken for the greeting's reply, so the
// greeting's own lines answer the first position read. That connect fails with
// one line and stores nothing wrong; what it left in the line is set aside by
// the next connect, which then reads where the motor really stands.
TEST(MotorOverSimLine, AMoveStillUnderWayAtTheGreetingFailsThatConnectAndNotTheNext) {
    const struct {
        const char* why;
        const char* move;  // what the killed program wrote last: 1 s or 2 s at this speed
        long long steps;
        std::chrono::milliseconds reply_bound;
        const char* error;
        std::vector<std::string> written;  // by the failed connect
        // Printed by the next connect before the greeting. None: the failed
        // connect closed the port while the store's END was coming in, and
        // whatever of it the port had already read went with it.
        const char* set_aside;
    } cases[] = {
        {"the move ends within the greeting's bound",
         "a15000000",
         5000000,
         5000ms,
         "reply to \"b10\" is not a whole number: \"KV-TRN5\"",
         {"z00", "b10", "e00"},
         nullptr},
        {"the move outlasts the greeting's bound",
         "a110000000",
         10000000,
         300ms,
         "did not answer \"z00\" within 300 ms",
         {"z00"},
         "2 replies waiting on %s before the greeting were set aside\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ControllerSim sim(fast_sim(9600));
        ASSERT_NO_FATAL_FAILURE(kill_a_program_after(sim, c.move));
        ASSERT_EQ(sim.status().handled, 0u) << "the move is over already";

        std::ostringstream failed;
        try {
            connect_to(sim, failed, kTypes, {.reply_bound = c.reply_bound});
            ADD_FAILURE() << "connected while the move was under way:\n" << failed.str();
        } catch (const std::exception& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(c.error), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
        std::vector<std::string> commands{c.move};
        commands.insert(commands.end(), c.written.begin(), c.written.end());
        ASSERT_TRUE(all_handled(sim, commands.size()));
        EXPECT_EQ(sim.commands(), commands);
        EXPECT_EQ(sim.eeprom()[0], c.written.back() == "e00" ? c.steps : 0);

        std::ostringstream out;
        auto motor = connect_to(sim, out, kTypes);

        EXPECT_EQ(motor->motor_pos()[0], c.steps);
        EXPECT_EQ(motor->speed(), 100);
        const std::string greeted = "KV-TRN5\nv1.0\nMotor Connected!\n";
        if (c.set_aside) {
            std::string set_aside = c.set_aside;
            set_aside.replace(set_aside.find("%s"), 2, sim.port_path());
            EXPECT_EQ(out.str(), set_aside + greeted);
        } else {
            EXPECT_TRUE(out.str().ends_with(greeted)) << out.str();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the Qt serial port needs one
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
