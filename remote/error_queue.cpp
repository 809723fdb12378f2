/*
 * Appends errors at the back and takes them from the front, with code 0 meaning none both ways.
 */
#include "error_queue.h"

#include <utility>

namespace kvtrn5::remote {

void ErrorQueue::push(ScpiError error) {
    if (error.code == error_code::no_error) return;
    if (entries_.size() < depth) {
        entries_.push_back(std::move(error));
        return;
    }
    // An eleventh error overwrites the tenth; further ones change nothing until a place is free.
    if (entries_.back().code != error_code::queue_overflow) entries_.back() = make_error(error_code::queue_overflow);
}

ScpiError ErrorQueue::pop() {
    if (entries_.empty()) return make_error(error_code::no_error);
    // Moved out first, because pop_front destroys the entry.
    ScpiError oldest = std::move(entries_.front());
    entries_.pop_front();
    return oldest;
}

}  // namespace kvtrn5::remote
