#pragma once
// Held keys on an X11 desktop. By default the X server repeats a held key as
// a release followed by a press, both with one time stamp, and Qt tells such
// a release from a real one only when it finds the press already waiting
// behind it; on a busy machine the press often comes a moment later, and the
// release then looks real. The X keyboard extension can instead leave the
// releases out ("detectable auto-repeat"): a held key repeats as presses
// alone, and a release is only ever the real one.

namespace kvtrn5 {

// Asks the X server to repeat held keys as presses alone, for this program's
// windows only. True when it does; false on other platforms (Wayland, the
// offscreen one), which repeat without releases anyway or mark every repeat
// as one, and when the server refuses.
bool repeat_keys_as_presses_only();

}  // namespace kvtrn5
