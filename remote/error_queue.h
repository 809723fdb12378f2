#pragma once
// A client's SCPI error queue: oldest first, ten deep. When it overflows, the
// newest error is lost and the last entry becomes -350 "Queue overflow", so a
// script reading the queue learns that errors went missing.
#include <cstddef>
#include <deque>

#include "scpi_error.h"

namespace kvtrn5::remote {

class ErrorQueue {
public:
    static constexpr std::size_t depth = 10;

    // Code 0 is no error and is not queued.
    void push(ScpiError error);
    // The oldest entry, or 0,"No error" when there is none.
    ScpiError pop();
    void clear() { entries_.clear(); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::deque<ScpiError> entries_;
};

}  // namespace kvtrn5::remote
