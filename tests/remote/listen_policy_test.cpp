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
        quint16 port;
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
        EXPECT_EQ(policy.address(), QHostAddress(QString(c.address)));
        EXPECT_EQ(policy.port(), c.port);
    }
}

TEST(ListenPolicy, RefusesWhatCannotBeUsedSafely) {
    const struct {
        const char* listen;
        const char* allow;
        const char* in_message;
    } cases[] = {
        {"0.0.0.0", "", "--remote-allow"},          // all addresses, nobody named
        {"192.168.1.5:5025", "", "--remote-allow"},
        {"lab-pc", "", "not an IP address"},         // no name look-ups
        {"127.0.0.1:70000", "", "0 to 65535"},
        {"127.0.0.1:http", "", "0 to 65535"},
        {"[::1", "", "closing ']'"},
        {"0.0.0.0", "10.0.0.0/33", "not an address range"},
        {"0.0.0.0", "everyone", "not an address range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " / " + c.allow);
        try {
            ListenPolicy::from_text(c.listen, c.allow);
            ADD_FAILURE() << "accepted";
        } catch (const PolicyError& error) {
            EXPECT_NE(std::string(error.what()).find(c.in_message), std::string::npos) << error.what();
        }
    }
}

TEST(ListenPolicy, LetsInThisMachineAndTheAllowedRangesOnly) {
    const ListenPolicy policy = ListenPolicy::from_text("0.0.0.0", "10.1.0.0/16, 192.168.7.20/32,fd00::/8");
    const struct {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},       {"127.0.0.2", true},    {"::1", true},
        {"10.1.200.3", true},      {"10.2.0.1", false},    {"192.168.7.20", true},
        {"192.168.7.21", false},   {"::ffff:10.1.0.9", true}, {"::ffff:10.9.0.9", false},
        {"fd12::5", true},         {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(policy.allows(QHostAddress(QString(c.peer))), c.allowed);
    }
}

}  // namespace
}  // namespace kvtrn5::remote
