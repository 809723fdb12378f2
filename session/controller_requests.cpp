// The controller-wide requests: speed, save and clear. They are never
// refused by the interlock.
#include "session.h"

namespace kvtrn5 {
namespace {

struct SpeedLevelValue {
    const char* level;
    int pulse_duration;  // controller units; larger is slower
};
constexpr SpeedLevelValue kSpeedLevels[] = {{"Fast", 80}, {"Median", 100}, {"Slow", 150}};

}  // namespace

void Session::set_speed(const QString& level, Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    const SpeedLevelValue* chosen = nullptr;
    for (const SpeedLevelValue& entry : kSpeedLevels) {
        if (level == entry.level) chosen = &entry;
    }
    if (chosen == nullptr) return refuse(done, Outcome::Kind::UnknownLevel, "Speed Set Error!");
    choose_speed_level(level);
    run_with_motor(
        {"SetSpeed"},
        [this, value = chosen->pulse_duration](Motor& motor) {
            motor.set_speed(value);
            const int speed = motor.speed();
            on_session_thread([this, speed] {
                speed_ = speed;
                emit speed_shown(speed);
                emit message("Already Set Motor Speed!");
            });
            return Outcome{Outcome::Kind::Done, "Already Set Motor Speed!"};
        },
        {}, std::move(done));
}

void Session::save_all(Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    run_with_motor(
        {"Save_all"},
        [this](Motor& motor) {
            motor.save_pos();
            say_later("Position Saved to EEPROM!");
            return Outcome{Outcome::Kind::Done, "Position Saved to EEPROM!"};
        },
        {}, std::move(done));
}

void Session::clear_all(Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    // A zeroing whose report is lost may still have zeroed the counts.
    run_with_motor(
        {"Clear_all"},
        rereading({0, 1, 2},
                  [this](Motor& motor) {
                      motor.clear_pos();
                      on_session_thread([this] { emit message("Position Set to Zero!"); });
                      for (int i = 0; i < kChannels; ++i) show_angle_later(motor, i);
                      return Outcome{Outcome::Kind::Done, "Position Set to Zero!"};
                  }),
        {}, std::move(done));
}

}  // namespace kvtrn5
