#pragma once
// How much the settings file may hold. A file beyond these is refused whole
// on load (a hand edit or another program gone wrong), never read in part;
// a change that would pass them is refused. No Qt here: the remote
// command language reads them too.
#include <cstddef>

namespace kvtrn5 {

inline constexpr std::size_t max_settings_bytes = 1024 * 1024;  // the whole file
inline constexpr std::size_t max_presets = 100;                 // named positions
inline constexpr std::size_t max_limit_entries = 1000;          // controllers with soft limits

}  // namespace kvtrn5
