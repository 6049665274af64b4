/*
 * Checks, without real sockets, the two steps that tell whether a process group holds a port. The
 * first turns the text of the kernel's TCP tables into listening sockets; the second takes such
 * sockets and the set of inodes a group holds and gives a verdict or a sentence of refusal. The
 * inode, the last value of a ListeningSocket, joins the two. FakeOwners supplies both inputs of
 * the second step from a table of cases.
 */
#include <gtest/gtest.h>

#include "platform/linux/linux_socket_owners.hpp"
#include "platform/sim/sim_socket_owners.hpp"

namespace tovrel::platform {
namespace {

// Leaves the family at its default and sets the twelve unused bytes to zero, so equal addresses
// also compare equal.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress out;
    out.bytes = {a, b, c, d};
    return out;
}

IpAddress v6(std::array<std::uint8_t, 16> bytes) {
    IpAddress out;
    out.family = IpAddress::Family::V6;
    out.bytes = bytes;
    return out;
}

TEST(ListeningSockets, TheKernelTablesAreReadWordByWord) {
    // Lines as a little-endian kernel writes them: established and malformed lines are skipped.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:0F07 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
        "4242 1 0000000000000000 100 0 0 10 0\n"
        "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 "
        "17 1 0000000000000000 100 0 0 10 0\n"
        "   2: 0100007F:0F07 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000 0 "
        "99 1 0000000000000000 100 0 0 10 0\n"
        "   3: garbage\n";
    // State 0A is listening and 01 established, so the third line is dropped although it has the
    // same port. The address 0100007F is a little-endian word, giving the bytes 127, 0, 0, 1; the
    // port is plain hex, 0F07 = 15 * 256 + 7 = 3847.
    EXPECT_EQ(
        linux_os::parse_listening_sockets(tcp, false),
        (std::vector<ListeningSocket>{{v4(127, 0, 0, 1), 3847, 4242}, {v4(0, 0, 0, 0), 80, 17}}));
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:0F07 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 555 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0000000000000000FFFF00000100007F:0F08 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 556 1 0000000000000000 100 0 0 10 0\n";
    // Each of the four words is reversed by itself, not the address as a whole: FFFF0000 becomes
    // 0, 0, ff, ff and 0100007F becomes 127, 0, 0, 1. The mapped IPv4 address stays a V6 one.
    EXPECT_EQ(linux_os::parse_listening_sockets(tcp6, true),
              (std::vector<ListeningSocket>{
                  {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 3847, 555},
                  {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), 3848, 556}}));
}

class FakeOwners : public SocketOwnersPort {
  public:
    std::vector<ListeningSocket> sockets;
    std::set<std::uint64_t> held;
    // The port is ignored, so the cases must list only sockets of the port they ask for.
    std::expected<std::vector<ListeningSocket>, std::string> listening_on(
        std::uint16_t) const override {
        return sockets;
    }
    std::expected<std::set<std::uint64_t>, std::string> group_sockets(
        std::int64_t group) const override {
        // Only group 77 holds anything; another group gets an empty set, not an error.
        if (group != 77) return std::set<std::uint64_t>{};
        return held;
    }
};

TEST(PortHeldByGroup, EverySocketThatTakesLoopbackConnectionsMustBeTheGroups) {
    const auto any4 = v4(0, 0, 0, 0);
    const auto loop = v4(127, 0, 0, 1);
    const auto lan = v4(192, 168, 1, 5);
    const auto any6 = v6({});
    const auto mapped_any = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0});
    struct Case {
        const char* name;
        std::vector<ListeningSocket> sockets;
        std::set<std::uint64_t> held;
        std::int64_t group;
        std::optional<std::string> refusal;  // a part of the sentence
    };
    // Inode 1 is the group's and inode 2 a stranger's; one stranger that loopback can reach is
    // enough to refuse. The LAN listener is left out because it takes no loopback connections, so
    // the port counts as free although the group holds it. Group 0 stands for no running sidecar.
    const Case cases[] = {
        {"ours on loopback", {{loop, 3847, 1}}, {1}, 77, std::nullopt},
        {"ours on any address, v6 dual stack", {{any6, 3847, 1}}, {1}, 77, std::nullopt},
        {"a stranger's", {{loop, 3847, 1}}, {}, 77, "another process"},
        {"a stranger on :: beside ours",
         {{loop, 3847, 1}, {any6, 3847, 2}},
         {1},
         77,
         "another process"},
        {"a stranger on mapped 0.0.0.0",
         {{loop, 3847, 1}, {mapped_any, 3847, 2}},
         {1},
         77,
         "another process"},
        {"a stranger on 0.0.0.0", {{any4, 3847, 2}, {loop, 3847, 1}}, {1}, 77, "another process"},
        {"only a LAN listener", {{lan, 3847, 1}}, {1}, 77, "nothing listens on port 3847"},
        {"nobody", {}, {}, 77, "nothing listens on port 3847"},
        {"no sidecar", {{loop, 3847, 1}}, {1}, 0, "not running"},
    };
    for (const auto& c : cases) {
        FakeOwners owners;
        owners.sockets = c.sockets;
        owners.held = c.held;
        const auto verdict = port_held_by_group(owners, 3847, c.group);
        if (!c.refusal) {
            // The message is built only when the check fails, so error() is not read from a
            // verdict that holds a value.
            EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
        } else {
            ASSERT_FALSE(verdict) << c.name;
            EXPECT_NE(verdict.error().find(*c.refusal), std::string::npos)
                << c.name << ": " << verdict.error();
        }
    }
}

}  // namespace
}  // namespace tovrel::platform
