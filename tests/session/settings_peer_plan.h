#pragma once
// What each settings_peer process does to the shared settings file, step by
// step, and what the file must hold once all of them are done: the test
// and the peers read this one plan.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings.h"

namespace kvtrn5::test {

inline constexpr int kPeerSteps = 24;

inline std::string peer_identity(int peer) { return "test:peer" + std::to_string(peer); }
inline QString saved_name(int peer, int step) { return QString("p%1-%2").arg(peer).arg(step); }
inline QString renamed_name(int peer, int step) { return QString("r%1-%2").arg(peer).arg(step); }
inline QString done_name(int peer) { return QString("done-%1").arg(peer); }
inline int peer_pulse(int peer) { return 1000 + peer; }  // the pulse duration whose speed a peer learns

inline Preset saved(int peer, int step) {
    return Preset{saved_name(peer, step), {double(step), double(peer), std::nullopt}};
}
inline Limits limits_at(int step) { return Limits{-1.0 * step, 1.0 * step, step % 2 == 0}; }
inline bool renamed(int step) { return step % 5 == 2; }
// Some steps delete the position the step before saved, unless it was renamed.
inline bool deletes_previous(int step) { return step % 3 == 1 && !renamed(step - 1); }

// One step of a peer: a save, perhaps a delete of the one before and a
// rename, a channel's limits and a learned speed.
inline void run_step(Settings& settings, int peer, int step) {
    settings.save_preset(saved(peer, step));
    if (deletes_previous(step) && !settings.delete_preset(saved_name(peer, step - 1))) {
        throw std::runtime_error("the delete of " + saved_name(peer, step - 1).toStdString() + " found nothing");
    }
    if (renamed(step) && !settings.rename_preset(saved_name(peer, step), renamed_name(peer, step))) {
        throw std::runtime_error("the rename of " + saved_name(peer, step).toStdString() + " found nothing");
    }
    settings.set_limits(peer_identity(peer), step % 3, limits_at(step), "peer");
    settings.set_steps_per_second(peer_pulse(peer), 100.0 + step);
}

// A peer's named positions once it is done, in their order.
inline std::vector<Preset> expected_presets(int peer, int steps) {
    std::vector<Preset> presets;
    for (int step = 0; step < steps; ++step) {
        if (step + 1 < steps && deletes_previous(step + 1)) continue;
        Preset preset = saved(peer, step);
        if (renamed(step)) preset.name = renamed_name(peer, step);
        presets.push_back(preset);
    }
    presets.push_back(Preset{done_name(peer), {}});
    return presets;
}

// A peer's channel's limits once it is done: those of its last step on that channel.
inline Limits expected_limits(int channel, int steps) {
    int last = channel;
    for (int step = 0; step < steps; ++step) {
        if (step % 3 == channel) last = step;
    }
    return limits_at(last);
}

}  // namespace kvtrn5::test
