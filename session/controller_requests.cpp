// The controller-wide requests: speed, save and clear. They are never
// refused by the interlock.
#include "session.h"

namespace kvtrn5 {

void Session::set_speed(std::optional<SpeedLevel> level, Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (!level) return refuse(done, Outcome::Kind::UnknownLevel, "Speed Set Error!");
    choose_speed_level(*level);
    submit_with_motor(
        request_named("SetSpeed"), {},
        [pulse = speed_level_row(*level).pulse_sent](Motor& motor, const Announce&) {
            motor.set_speed(pulse);
            // What the controller reports back, which need not be what was sent.
            Report report(Outcome{Outcome::Kind::Done, "Already Set Motor Speed!"});
            report.add(SpeedRead{motor.speed()});
            report.say("Already Set Motor Speed!");
            return report;
        },
        {}, std::move(done));
}

void Session::save_all(Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    submit_with_motor(
        request_named("Save_all"), {},
        [](Motor& motor, const Announce&) {
            motor.save_pos();
            return Report::saying(Outcome::Kind::Done, "Position Saved to EEPROM!");
        },
        {}, std::move(done));
}

void Session::clear_all(Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    Ends zeroed{};
    for (ChannelEnd& end : zeroed) end = ends_at(0);
    // The limits move with the zero at once, so that a move accepted behind
    // the Clear_all is checked against the stretch of travel they guard.
    ZeroShift shift;
    for (int i = 0; i < kChannels; ++i) shift.planned[i] = planned_angle(i);
    shift_limits(shift.planned, +1);
    auto found = std::make_shared<ZeroFound>();
    submit_with_motor(
        request_named("Clear_all", false, zeroed), {0, 1, 2},
        [found](Motor& motor, const Announce&) {
            found->from = motor.motor_angle();
            try {
                motor.clear_pos();
            } catch (const ConnectionLostError&) {
                throw;
            } catch (const std::exception& error) {
                // A zeroing whose report was lost may still have zeroed the
                // counts: only reading them back tells.
                Report report(Outcome{Outcome::Kind::Failed, QString::fromStdString(error.what())});
                bool all_zero = true;
                for (int i = 0; i < kChannels; ++i) {
                    motor.get_pos(i);
                    report.show_position(motor, i);
                    all_zero = all_zero && motor.motor_pos()[i] == 0;
                }
                found->zeroed = all_zero;
                report.say(QString("Communication Error: ") + error.what());
                return report;
            }
            found->zeroed = true;
            Report report = Report::saying(Outcome::Kind::Done, "Position Set to Zero!");
            for (int i = 0; i < kChannels; ++i) report.show_position(motor, i);
            return report;
        },
        [this, shift, found](const Outcome&) { limits_followed_zero(shift, *found); }, std::move(done));
}

}  // namespace kvtrn5
