/*
 * Turns the listen and allow options into a checked policy and then answers, per peer, whether it
 * may connect. Text passes through the small parsers into IpAddress and IpRange values, which
 * report bad input as an empty optional; from_text turns that into a PolicyError quoting the
 * offending text. Peers are reduced by plain() before ranges are consulted, so an IPv4 client is
 * judged alike on an IPv4 or a dual-stack socket.
 */
#include "listen_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace kvtrn5::remote {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::uint16_t parse_port(std::string_view text, std::string_view whole) {
    // Wider than the result, so that 70000 arrives intact and fails the range test instead of
    // wrapping to 4464.
    unsigned port = 0;
    // from_chars stops at the first character it cannot use, so "80x" parses as 80; comparing
    // `end` with the end of the text is what rejects it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // 0 lets the system choose a free port; the server says which.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || port > 65535) {
        throw PolicyError(quoted(whole) + ": the port must be a number from 0 to 65535");
    }
    return static_cast<std::uint16_t>(port);
}

std::optional<int> parse_prefix(std::string_view text, int most) {
    // Signed, so "-1" parses as a number and needs the test against 0.
    int prefix = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), prefix);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || prefix < 0 || prefix > most) {
        return std::nullopt;
    }
    return prefix;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton reads up to a terminating zero, which a string_view need not have.
    const std::string terminated(text);
    IpAddress address;
    if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
    address.v6 = true;
    if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
    return std::nullopt;
}

IpAddress IpAddress::v4(std::uint32_t host_order) {
    IpAddress address;
    // Highest byte first: 0x7f000001 gives 127, 0, 0, 1.
    for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<std::uint8_t>(host_order >> (24 - 8 * i));
    return address;
}

std::string IpAddress::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
    return out;
}

IpAddress IpAddress::plain() const {
    // The first twelve bytes mark an IPv4-mapped address; the last four are then the IPv4 address
    // itself. Other addresses come back unchanged.
    if (!v6 || !std::equal(kMappedV4Prefix.begin(), kMappedV4Prefix.end(), bytes.begin())) return *this;
    IpAddress address;
    std::copy_n(bytes.begin() + 12, 4, address.bytes.begin());
    return address;
}

bool IpAddress::is_loopback() const {
    const IpAddress address = plain();
    if (!address.v6) return address.bytes[0] == 127;
    return std::all_of(address.bytes.begin(), address.bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
           address.bytes[15] == 1;
}

std::optional<IpRange> IpRange::parse(std::string_view text) {
    // Without a slash, substr(0, npos) is the whole text and the prefix becomes the full address
    // length, 32 or 128.
    const std::size_t slash = text.find('/');
    const std::optional<IpAddress> address = IpAddress::parse(text.substr(0, slash));
    if (!address) return std::nullopt;
    const int most = static_cast<int>(address->size() * 8);
    const std::optional<int> prefix = slash == std::string_view::npos ? std::optional<int>(most)
                                                                      : parse_prefix(text.substr(slash + 1), most);
    if (!prefix) return std::nullopt;
    IpRange range{*address, *prefix};
    // The host part of "10.1.2.3/16" is dropped: the range is 10.1.0.0/16.
    for (int bit = *prefix; bit < most; ++bit) {
        range.network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return range;
}

bool IpRange::contains(const IpAddress& address) const {
    // The families never match each other, so a mapped peer has to go through plain() first. A
    // prefix of 0 compares no bits and admits the whole family.
    if (address.v6 != network.v6) return false;
    for (int bit = 0; bit < prefix; ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((address.bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) return false;
    }
    return true;
}

ListenPolicy::ListenPolicy() : address_(IpAddress::v4(0x7f000001)) {}

ListenPolicy ListenPolicy::from_text(std::string_view listen, std::string_view allow) {
    ListenPolicy policy;
    std::string_view host = trim(listen);
    if (host.starts_with('[')) {  // [::1]:5025
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            throw PolicyError(quoted(listen) + ": an IPv6 address needs its closing ']'");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') throw PolicyError(quoted(listen) + ": expected ':' and a port");
            // In "[::1]:5025" the bracket closes at 4, so the port starts at 6. With nothing after
            // the colon, parse_port gets an empty text and throws.
            policy.port_ = parse_port(host.substr(close + 2), listen);
        }
        host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {  // 0.0.0.0:5025
        // Exactly one colon separates a port; an unbracketed "::1" has more, so it is taken whole
        // as an address and keeps the default port.
        const std::size_t colon = host.find(':');
        policy.port_ = parse_port(host.substr(colon + 1), listen);
        host = host.substr(0, colon);
    }
    // An empty host keeps the constructor's loopback address, so ":6000" changes just the port.
    if (!host.empty()) {
        const std::optional<IpAddress> address = IpAddress::parse(host);
        if (!address) throw PolicyError(quoted(listen) + " is not an IP address (a host name is not accepted)");
        policy.address_ = *address;
    }
    while (!allow.empty()) {
        // With no comma left, find gives npos; clamping it to the size makes the rest the last
        // item, and the second clamp below then empties `allow` and ends the loop.
        const std::size_t comma = std::min(allow.find(','), allow.size());
        const std::string_view text = trim(allow.substr(0, comma));
        allow.remove_prefix(std::min(comma + 1, allow.size()));
        if (text.empty()) continue;
        const std::optional<IpRange> range = IpRange::parse(text);
        if (!range) throw PolicyError(quoted(text) + " is not an address range such as 10.0.0.0/8");
        policy.allowed_.push_back(*range);
    }
    // Tested last, because it needs both the final address and the complete list.
    if (!policy.address_.is_loopback() && policy.allowed_.empty()) {
        throw PolicyError("listening on " + policy.describe() +
                          " needs the clients allowed to connect: give --remote-allow CIDR,...");
    }
    return policy;
}

bool ListenPolicy::allows(const IpAddress& peer) const {
    const IpAddress address = peer.plain();
    if (address.is_loopback()) return true;
    return std::any_of(allowed_.begin(), allowed_.end(), [&](const IpRange& range) { return range.contains(address); });
}

std::string ListenPolicy::describe() const {
    const std::string host = address_.v6 ? "[" + address_.text() + "]" : address_.text();
    return host + ":" + std::to_string(port_);
}

}  // namespace kvtrn5::remote
