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
    // A zeroing whose report is lost may still have zeroed the counts.
    submit_with_motor(
        request_named("Clear_all"), {0, 1, 2},
        [](Motor& motor, const Announce&) {
            motor.clear_pos();
            Report report = Report::saying(Outcome::Kind::Done, "Position Set to Zero!");
            for (int i = 0; i < kChannels; ++i) report.show_position(motor, i);
            return report;
        },
        {}, std::move(done));
}

}  // namespace kvtrn5
