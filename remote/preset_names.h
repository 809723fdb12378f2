#pragma once
// Named positions as remote clients write them: SCPI strings, bounded, so
// that a script can neither fill the settings nor the catalog without end.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings_bounds.h"

namespace kvtrn5::remote {

inline constexpr std::size_t max_preset_name = 32;  // characters
// Named positions a remote client may bring the list to, as many as the
// settings keep; it replaces or deletes beyond that. The catalog lists at
// most as many.
using kvtrn5::max_presets;

// Why a client cannot save a position under `name`, for its error; none
// when it can. A name is 1 to max_preset_name printable ASCII characters,
// neither starting nor ending with a space (two names that look alike are
// one name).
std::optional<std::string> preset_name_fault(std::string_view name);

// What POSition:PRESet:CATalog? answers: the names in order, quoted and
// separated by commas, at most max_presets of them; "" when there is none.
// A name a client could not write back (one saved in the window with
// characters beyond printable ASCII, say) is left out.
std::string preset_catalog(const std::vector<std::string>& names);

}  // namespace kvtrn5::remote
