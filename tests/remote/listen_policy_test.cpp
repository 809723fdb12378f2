// Where the server may listen and whom it lets in, from the command line's words.
#include <gtest/gtest.h>

#include "listen_policy.h"

namespace kvtrn5::remote {
namespace {

TEST(ListenPolicy, ReadsAddressesAndPorts) {
    const struct {
        const char* listen;
        const char* allow;
        const char* address;
        std::uint16_t port;
    } cases[] = {
        {"", "", "127.0.0.1", 5025},
        {"127.0.0.1:6000", "", "127.0.0.1", 6000},
        {"::1", "", "::1", 5025},
        {"[::1]:7000", "", "::1", 7000},
        {"0.0.0.0", "10.0.0.0/8", "0.0.0.0", 5025},
        {"192.168.1.5:0", "192.168.1.0/24", "192.168.1.5", 0},
        {"[::]:5025", "fd00::/8", "::", 5025},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        const ListenPolicy policy = ListenPolicy::from_text(c.listen, c.allow);
        EXPECT_EQ(policy.address().text(), c.address);
        EXPECT_EQ(policy.port(), c.port);
    }
}

// The last two port rows hold the parser to digits alone: an empty port does not fall back to
// 5025, and a space before "80" is not skipped. In the range rows the prefix must be complete and
// fit the address, so /33 is refused for IPv4.
TEST(ListenPolicy, RefusesWhatCannotBeUsedSafely) {
    const struct {
        const char* listen;
        const char* allow;
        const char* in_message;
    } cases[] = {
        {"0.0.0.0", "", "--remote-allow"},  // all addresses, nobody named
        {"192.168.1.5:5025", "", "--remote-allow"},
        {"lab-pc", "", "not an IP address"},  // no name look-ups
        {"127.0.0.1:70000", "", "0 to 65535"},
        {"127.0.0.1:http", "", "0 to 65535"},
        {"[::1", "", "closing ']'"},
        {"0.0.0.0", "10.0.0.0/33", "not an address range"},
        {"0.0.0.0", "everyone", "not an address range"},
        {"0.0.0.0", "10.0.0.0/", "not an address range"},
        {"0.0.0.0", "10.0.0.0/8x", "not an address range"},
        {"0.0.0.0", "fe80::1%eth0", "not an address range"},  // a zone names an interface, not clients
        {"127.0.0.1:", "", "0 to 65535"},
        {"127.0.0.1: 80", "", "0 to 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " / " + c.allow);
        try {
            ListenPolicy::from_text(c.listen, c.allow);
            // Reached only if from_text did not throw. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const PolicyError& error) {
            EXPECT_NE(std::string(error.what()).find(c.in_message), std::string::npos) << error.what();
        }
    }
}

// Loopback is always let in; any other address, this machine's own ones
// included, only when a range holds it.
TEST(ListenPolicy, LetsInLoopbackAndTheAllowedRangesOnly) {
    const ListenPolicy policy = ListenPolicy::from_text("0.0.0.0",
                                                        "10.1.2.3/16, 192.168.7.20/32,fd00::/8,198.51.100.7");
    const struct {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::2", false},
        {"10.1.200.3", true},
        {"10.2.0.1", false},
        {"192.168.7.20", true},
        {"192.168.7.21", false},
        {"::ffff:10.1.0.9", true},
        {"::ffff:10.9.0.9", false},
        {"fd12::5", true},
        {"2001:db8::1", false},
        {"198.51.100.7", true},
        {"198.51.100.8", false},
        {"::ffff:a01:5", true},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        const auto peer = IpAddress::parse(c.peer);
        // Stops before the dereference below if the text did not parse.
        ASSERT_TRUE(peer);
        EXPECT_EQ(policy.allows(*peer), c.allowed);
    }
}

// IPv6 gets its brackets back so that the port stays readable, and spaces around the listen text
// are dropped.
TEST(ListenPolicy, DescribesWhereItListens) {
    EXPECT_EQ(ListenPolicy::from_text("", "").describe(), "127.0.0.1:5025");
    EXPECT_EQ(ListenPolicy::from_text("[::1]:7000", "").describe(), "[::1]:7000");
    EXPECT_EQ(ListenPolicy::from_text(" 0.0.0.0:0 ", "10.0.0.0/8").describe(), "0.0.0.0:0");
}

}  // namespace
}  // namespace kvtrn5::remote
