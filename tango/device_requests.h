#pragma once
// A device's request to the session, answered to its Tango client: returns
// when the request is taken, throws Tango::DevFailed when it is refused or
// failed, with a stable reason and the session's own text.
#include <string>

#include "controller_view.h"
#include "session_host.h"
#include "tango_glue.h"

namespace kvtrn5::tango_server {

// The description of an interlock refusal, which the session does not put
// in words; by default what the link is busy with.
using InterlockText = std::string (*)(const ControllerView& view);

struct DeviceRequest {
    Settle settle;
    SessionHost::Call call;
    std::string origin;  // "Kvtrn5Motor::Position", for the DevError
    InterlockText interlocked = nullptr;
};

void run_request(SessionHost& host, DeviceRequest request);

// Throws DevFailed when `outcome` refuses or failed; none or a good one
// returns.
void answer(const SessionHost& host, const std::optional<Outcome>& outcome, const std::string& origin,
            InterlockText interlocked = nullptr);

// The text the session reads a typed angle from: the shortest decimal that
// reads back as `degrees`, and "nan" or "inf" for what is no number.
QString angle_text(double degrees);

[[noreturn]] void throw_not_configured(const std::string& description, const std::string& origin);

}  // namespace kvtrn5::tango_server
