#pragma once
// Where the remote control listens and whom it lets in. Off unless asked for;
// on 127.0.0.1 by default; another address only together with the ranges of
// clients allowed to connect from it. Clients on loopback (127.0.0.0/8, ::1)
// are always allowed; this machine's other addresses only when a range holds
// them, like any other machine's.
//
// Plain C++ without sockets, so the command line can check these options
// before anything starts.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvtrn5::remote {

inline constexpr std::uint16_t kDefaultPort = 5025;  // the LXI raw-socket port

// A listen address or allow-list that cannot be used; the message names it.
class PolicyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// An IPv4 or IPv6 address, in network byte order.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    // "10.0.0.5", "::1", "::ffff:10.0.0.5"; none for anything else (no names).
    static std::optional<IpAddress> parse(std::string_view text);
    static IpAddress v4(std::uint32_t host_order);

    std::string text() const;
    bool is_loopback() const;
    // "::ffff:10.0.0.5", as a dual-stack socket reports an IPv4 peer, as 10.0.0.5.
    IpAddress plain() const;
    std::size_t size() const { return v6 ? 16 : 4; }

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A network and its prefix length: "10.0.0.0/8"; an address alone is one host.
struct IpRange {
    IpAddress network;
    int prefix = 0;

    static std::optional<IpRange> parse(std::string_view text);
    bool contains(const IpAddress& address) const;
};

class ListenPolicy {
public:
    ListenPolicy();
    // From the command line's "ADDR[:PORT]" ("" for the default) and
    // "CIDR,CIDR,..." ("" for none). Throws PolicyError.
    static ListenPolicy from_text(std::string_view listen, std::string_view allow);

    const IpAddress& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    bool allows(const IpAddress& peer) const;
    // "127.0.0.1:5025", "[::1]:5025", for messages.
    std::string describe() const;

private:
    IpAddress address_;
    std::uint16_t port_ = kDefaultPort;
    std::vector<IpRange> allowed_;
};

}  // namespace kvtrn5::remote
