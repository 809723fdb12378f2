#include "line_splitter.h"

#include <algorithm>

namespace kvtrn5::remote {
namespace {

// The most a line may hold before its newline: its bytes and a final "\r".
constexpr std::size_t kMostHeld = LineSplitter::kMaxLineBytes + 1;

bool too_long(const std::string& held) {
    return held.size() > kMostHeld || (held.size() == kMostHeld && held.back() != '\r');
}

}  // namespace

std::optional<SplitLine> LineSplitter::next(std::string_view& input) {
    while (!input.empty()) {
        const std::size_t newline = input.find('\n');
        const std::size_t end = newline == std::string_view::npos ? input.size() : newline;
        if (discarding_) {
            input.remove_prefix(newline == std::string_view::npos ? end : end + 1);
            discarding_ = newline == std::string_view::npos;
            continue;
        }
        // No more than one byte past what a line may hold is ever kept.
        const std::size_t room = kMostHeld + 1 - partial_.size();
        partial_.append(input.substr(0, std::min(end, room)));
        if (too_long(partial_)) {
            partial_.clear();
            discarding_ = true;
            input.remove_prefix(std::min(end, room));
            return SplitLine{{}, true};
        }
        if (newline == std::string_view::npos) {
            input.remove_prefix(end);
            return std::nullopt;
        }
        input.remove_prefix(end + 1);
        SplitLine line{std::move(partial_), false};
        partial_.clear();
        if (line.text.ends_with('\r')) line.text.pop_back();
        return line;
    }
    return std::nullopt;
}

}  // namespace kvtrn5::remote
