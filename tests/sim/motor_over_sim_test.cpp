// A Motor on the Qt serial port talking to the simulated controller over a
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

struct MotorOverSim : ::testing::Test {
    kvtrn5::sim::ControllerSim sim{[] {
        kvtrn5::sim::Options options;
        options.speedup = 1000.0;
        return options;
    }()};
    std::ostringstream out;

    std::unique_ptr<kvtrn5::Motor> connect(std::vector<std::string> types) {
        kvtrn5::MotorLink link;
        link.timing.settle_wait = 0ms;
        link.out = &out;
        link.err = &out;
        return std::make_unique<kvtrn5::Motor>(sim.port_path(), 3, std::move(types), std::move(link));
    }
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
TEST_F(MotorOverSim, AMovesEndLeftByAKilledProgramIsSetAsideBeforeTheGreeting) {
    {
        const int killed = ::open(sim.port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(killed, 0);
        ASSERT_EQ(::write(killed, "a1100000", 8), 8);
        ASSERT_TRUE(sim.wait_for_commands(1, 5000ms));
        ::close(killed);
    }
    ASSERT_TRUE(sim.wait_until([](const kvtrn5::sim::Status& s) { return s.handled == 1; }, 5000ms));

    auto motor = connect({"TS-HLQ", "TS-HLQ", "TS-HLQ"});

    EXPECT_EQ(motor->motor_pos()[0], 100000);
    EXPECT_EQ(motor->speed(), 100);
    const std::string printed = out.str();
    EXPECT_NE(printed.find("before the greeting was set aside\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Motor Connected!"), std::string::npos) << printed;
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"a1100000", "z00", "b10", "b20", "b30", "bs0"}));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the Qt serial port needs one
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
