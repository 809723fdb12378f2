#include "noise_lines.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace kvtrn5::sim {

void NoiseLines::append_line(std::string& out, std::size_t size) {
    char text[line_size + 1];
    std::snprintf(text, sizeof text, "# noise %05u\r\n", number_);
    number_ = (number_ + 1) % 100000;
    const std::size_t body = size - 2;  // before CR LF
    out.append(text, std::min(body, line_size - 2));
    if (body > line_size - 2) out.append(body - (line_size - 2), ' ');
    out += "\r\n";
}

void NoiseLines::append_lines(std::string& out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) append_line(out, line_size);
}

void NoiseLines::append_bytes(std::string& out, std::size_t bytes) {
    // Whole lines while two or more fit, then one line of whatever is left
    // (between one and two lines' worth, or less when asked for less).
    for (; bytes >= 2 * line_size; bytes -= line_size) append_line(out, line_size);
    if (bytes == 1)
        out += '\n';
    else if (bytes > 0)
        append_line(out, bytes);
}

void append_long_line_piece(std::string& out, std::size_t bytes, bool last) {
    const std::size_t tail = last ? std::min<std::size_t>(bytes, 2) : 0;
    out.append(bytes - tail, '~');
    out.append(std::string_view("\r\n").substr(2 - tail));
}

}  // namespace kvtrn5::sim
