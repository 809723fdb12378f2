/*
 * Sorts each read of a reply into tokens, counters and flags, so that the caller can read on to
 * the closing line and judge the reply afterwards. take() does not throw for an undecodable line:
 * it keeps the first such error for throw_if_unreadable() and goes on.
 */
#include "reply_reader.h"

#include <utility>

#include "wire_protocol.h"

namespace kvtrn5 {

ReplyReader::ReplyReader(std::string command, bool traced) : command_(std::move(command)), traced_(traced) {}

bool ReplyReader::take(const LineRead& read) {
    if (read.empty()) return false;
    if (read.closed) {
        unfinished_ = LineRead{};
    } else {
        unfinished_.join(read);
    }
    ++lines_;
    // Traced before decoding, so unreadable lines show up too.
    trace(read);
    dropped_bytes_ += read.dropped;
    try {
        const std::string_view text = wire::decode_ascii(read.bytes, command_, read.length(),
                                                         read.dropped_outside_ascii);
        if (read.dropped == 0 && wire::is_end_line(text)) return true;
        const std::string_view token = wire::reply_token(text);
        if (!token.empty()) {
            // A word that reaches the last kept byte may go on in the dropped ones; one that ends
            // earlier is whole, whatever was dropped.
            if (read.dropped > 0 && token.end() == text.end()) token_truncated_ = true;
            if (tokens_.size() < kMaxTokens) {
                tokens_.emplace_back(token);
            } else {
                ++dropped_tokens_;
            }
        }
        // Pieces are not glued together: "12", then "34\r\n" after a pause, gives two tokens, and
        // this flag tells the caller.
        if (!read.closed) cut_ = true;
    } catch (const ValueError& error) {
        if (!unreadable_) unreadable_ = error;
    }
    return false;
}

void ReplyReader::trace(const LineRead& read) {
    if (traced_ && traced_lines_.size() < kTracedLines)
        traced_lines_.push_back(wire::excerpt(read.bytes, read.length()));
}

void ReplyReader::throw_if_unreadable() const {
    if (unreadable_) throw *unreadable_;
}

std::optional<std::string> ReplyReader::overflow_report() const {
    if (dropped_tokens_ == 0 && dropped_bytes_ == 0) return std::nullopt;
    return "reply to \"" + command_ + "\" was larger than the link keeps: " + std::to_string(dropped_tokens_) +
           " tokens beyond the first " + std::to_string(kMaxTokens) + " and " + std::to_string(dropped_bytes_) +
           " bytes of over-long lines were read and set aside";
}

}  // namespace kvtrn5
