#pragma once
// The reason a Tango client is given for each kind of refusal: stable names a
// client script can test, one row per kind. The description beside it is
// the session's own text.
#include <optional>
#include <string_view>

#include "session.h"

namespace kvtrn5::tango_server {

struct RefusalRow {
    Outcome::Kind kind;
    std::string_view reason;  // the DevError's reason
};

inline constexpr RefusalRow kRefusals[] = {
    {Outcome::Kind::Interlocked, "KVTRN5_Interlocked"},    // a motion is under way
    {Outcome::Kind::OutOfRange, "KVTRN5_OutOfRange"},      // beyond 720 degrees or the soft limits
    {Outcome::Kind::NotANumber, "KVTRN5_NotANumber"},      // NaN or infinity
    {Outcome::Kind::NotConnected, "KVTRN5_NotConnected"},  // Connect first
    {Outcome::Kind::UnknownLevel, "KVTRN5_UnknownLevel"},  // no such speed level
    {Outcome::Kind::Failed, "KVTRN5_ExchangeFailed"},      // the line or the controller failed
    {Outcome::Kind::Closing, "KVTRN5_Closing"},            // the server is stopping
    {Outcome::Kind::Refused, "KVTRN5_Refused"},            // not done, as asked (a jog with limits on)
};

// The reason for an outcome that refuses or failed; none for one that did
// what was asked or had nothing to do.
constexpr std::optional<std::string_view> refusal_reason(Outcome::Kind kind) {
    for (const RefusalRow& row : kRefusals) {
        if (row.kind == kind) return row.reason;
    }
    return std::nullopt;
}

// The reason for a server that is not set up to do what was asked (no port
// to connect to, a motor device whose controller is elsewhere).
inline constexpr std::string_view kNotConfigured = "KVTRN5_NotConfigured";

// The reason for a sequence's CSV text that cannot be read; the description
// names the line.
inline constexpr std::string_view kBadSequence = "KVTRN5_BadSequence";

}  // namespace kvtrn5::tango_server
