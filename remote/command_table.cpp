/*
 * Splits headers such as SYSTem:CONNect into nodes with a long and a short form, and answers
 * questions about an operation from its row in command_table. The questions all go through
 * spec_of(), a linear search that throws std::logic_error for an operation without a row. Nothing
 * is cached: takes_channel() parses the header again on each call.
 */
#include "command_table.h"

#include <stdexcept>
#include <string>

namespace kvtrn5::remote {
namespace {

constexpr std::string_view channel_marker = "<n>";

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

HeaderNode make_node(std::string_view text, bool optional) {
    HeaderNode node;
    node.optional = optional;
    // The marker has to go before the forms are taken, or it would become part of the long form.
    if (text.ends_with(channel_marker)) {
        node.numbered = true;
        text.remove_suffix(channel_marker.size());
    }
    if (text.empty()) throw std::logic_error("command table: empty node in a header");
    node.long_form = text;
    node.short_form = short_form(text);
    return node;
}

}  // namespace

// Keeps the leading capitals: "MEDium" gives "MED". The result is a view into the argument, so
// that text must outlive it.
std::string_view short_form(std::string_view long_form) {
    std::size_t capitals = 0;
    while (capitals < long_form.size() && is_capital(long_form[capitals])) ++capitals;
    // "*IDN" and names written all in capitals have no shorter form.
    return capitals == 0 ? long_form : long_form.substr(0, capitals);
}

std::vector<HeaderNode> header_nodes(std::string_view header) {
    std::vector<HeaderNode> nodes;
    while (!header.empty()) {
        const bool optional = header.front() == '[';
        if (optional) {
            const std::size_t close = header.find(']');
            if (close == std::string_view::npos || header.substr(1, 1) != ":")
                throw std::logic_error("command table: malformed optional node in " + std::string(header));
            // For "[:ABc]:DEf" the bracket closes at 5, so three characters from index 2 give
            // "ABc"; removing six leaves ":DEf" for the next round.
            nodes.push_back(make_node(header.substr(2, close - 2), true));
            header.remove_prefix(close + 1);
            continue;
        }
        if (header.front() == ':') header.remove_prefix(1);
        const std::size_t end = header.find_first_of(":[");
        nodes.push_back(make_node(header.substr(0, end), false));
        header.remove_prefix(end == std::string_view::npos ? header.size() : end);
    }
    return nodes;
}

const CommandSpec& spec_of(Op op) {
    for (const CommandSpec& spec : command_table)
        if (spec.set == op || spec.query == op) return spec;
    throw std::logic_error("command table: no header for operation " + std::to_string(static_cast<int>(op)));
}

bool is_query(Op op) { return spec_of(op).query == op; }

bool takes_channel(Op op) {
    for (const HeaderNode& node : header_nodes(spec_of(op).header))
        if (node.numbered) return true;
    return false;
}

bool is_sequence_command(Op op) { return spec_of(op).header.starts_with("SEQuence:"); }

}  // namespace kvtrn5::remote
