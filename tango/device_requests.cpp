/*
 * Runs a device's request through the session host and turns a refused or failed outcome into a
 * Tango::DevFailed, whose reason comes from the outcome's kind and whose description is the
 * session's text.
 */
#include "device_requests.h"

#include <cmath>

#include "device_states.h"
#include "number_format.h"
#include "refusals.h"

namespace kvtrn5::tango_server {
namespace {

std::string busy_with(const ControllerView& view) {
    const std::string motion = motion_summary(view);
    return "refused while a motion is under way" + (motion.empty() ? "" : ": " + motion);
}

}  // namespace

void run_request(SessionHost& host, DeviceRequest request) {
    answer(host, host.request(request.settle, std::move(request.call)), request.origin, request.interlocked);
}

void answer(const SessionHost& host, const std::optional<Outcome>& outcome, const std::string& origin,
            InterlockText interlocked) {
    if (!outcome) return;
    const std::optional<std::string_view> reason = refusal_reason(outcome->kind);
    if (!reason) return;
    std::string description = outcome->text.toStdString();
    // Only an interlock refusal without text is worded here, from the view at this moment; a null
    // interlocked falls back to busy_with.
    if (outcome->kind == Outcome::Kind::Interlocked && description.empty()) {
        description = (interlocked ? interlocked : busy_with)(host.view());
    }
    Tango::Except::throw_exception(std::string(*reason), description, origin);
}

// NaN and infinities are spelled out here, so format_shortest only gets finite numbers.
QString angle_text(double degrees) {
    if (std::isnan(degrees)) return "nan";
    if (std::isinf(degrees)) return degrees > 0 ? "inf" : "-inf";
    return QString::fromStdString(format_shortest(degrees));
}

void throw_not_configured(const std::string& description, const std::string& origin) {
    Tango::Except::throw_exception(std::string(kNotConfigured), description, origin);
}

}  // namespace kvtrn5::tango_server
