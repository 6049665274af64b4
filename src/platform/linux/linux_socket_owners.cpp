/*
 * Reads the proc file system to find the TCP sockets that listen on a port and, separately, the
 * sockets held by the processes of one group. Both answers carry the kernel's inode numbers, which
 * is what lets a caller match one with the other. Nothing is kept between calls, and processes may
 * end during a walk, so an entry that can no longer be read is skipped and does not fail the
 * whole.
 */
#include "platform/linux/linux_socket_owners.hpp"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tovrel::platform::linux_os {

namespace {

// The table gives the state in hexadecimal, and it is compared as text: 0A is 10, the listening
// state.
constexpr std::string_view kListenState = "0A";

std::optional<std::uint32_t> hex32(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must be hexadecimal: "0F07" gives 3847, while an empty text or trailing
    // characters give none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:0F07": the address as the kernel's 32-bit words in this machine's byte order, then
// the port as a number.
std::optional<std::pair<IpAddress, std::uint16_t>> endpoint(std::string_view text, bool v6) {
    const auto colon = text.find(':');
    const std::size_t digits = v6 ? 32 : 8;
    // This also catches a missing colon, and it guarantees that each eight-digit piece taken below
    // lies within the text.
    if (colon != digits) return std::nullopt;
    IpAddress address;
    address.family = v6 ? IpAddress::Family::V6 : IpAddress::Family::V4;
    for (std::size_t word = 0; word < digits / 8; ++word) {
        const auto value = hex32(text.substr(word * 8, 8));
        if (!value) return std::nullopt;
        // The table prints each word as a native number, so copying the number's memory brings
        // back network order. On a little-endian machine 0100007F lies in memory as 7F 00 00 01,
        // which is 127.0.0.1.
        std::memcpy(address.bytes.data() + word * 4, &*value, 4);
    }
    const auto port = hex32(text.substr(colon + 1));
    if (!port || *port > 0xffff) return std::nullopt;
    return std::pair{address, static_cast<std::uint16_t>(*port)};
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process group of a process, from its stat line; the fields after the command name's last
// ")" hold no blanks of their own.
std::optional<std::int64_t> process_group_of(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The last bracket is sought because a command name may contain brackets and blanks itself. In
    // "12 (a) b) S 1 340" the fields begin after "b)", and the group is 340.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::int64_t parent = 0, group = 0;
    if (!(fields >> state >> parent >> group)) return std::nullopt;
    return group;
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool v6) {
    std::vector<ListeningSocket> out;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // The two queue sizes are joined by a colon into one field, as are the timer and its
        // expiry, so the inode is the tenth field. Columns after it are ignored.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        if (state != kListenState) continue;
        const auto at = endpoint(local, v6);
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
        // A row whose address or inode does not parse is left out, and the rest of the table still
        // counts.
        if (!at || ec != std::errc() || end != inode.data() + inode.size()) continue;
        out.push_back({at->first, at->second, number});
    }
    return out;
}

LinuxSocketOwners::LinuxSocketOwners(std::filesystem::path proc) : proc_(std::move(proc)) {}

std::expected<std::vector<ListeningSocket>, std::string> LinuxSocketOwners::listening_on(
    std::uint16_t port) const {
    std::vector<ListeningSocket> out;
    // Both tables are needed: an IPv6 socket that also accepts IPv4 connections is listed only in
    // tcp6.
    for (const bool v6 : {false, true}) {
        auto text = read_text(proc_ / "net" / (v6 ? "tcp6" : "tcp"));
        // A kernel without IPv6 has no tcp6 table, and so no socket to find in it.
        if (!text) {
            if (v6) continue;
            return std::unexpected(text.error());
        }
        for (auto& s : parse_listening_sockets(*text, v6)) {
            if (s.port == port) out.push_back(s);
        }
    }
    return out;
}

std::expected<std::set<std::uint64_t>, std::string> LinuxSocketOwners::group_sockets(
    std::int64_t group) const {
    std::set<std::uint64_t> sockets;
    std::error_code error;
    std::filesystem::directory_iterator processes(proc_, error);
    if (error)
        return std::unexpected(fmt::format("cannot list {}: {}", proc_.string(), error.message()));
    constexpr std::string_view kSocket = "socket:[";
    for (const auto& entry : processes) {
        const std::string name = entry.path().filename().string();
        // Folders named by digits alone are processes; others, such as "net", are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that has ended gives no group, and an empty optional equals no number, so it
        // is skipped too.
        if (process_group_of(entry.path() / "stat") != group) continue;
        std::error_code fd_error;
        // When the folder cannot be opened, because the process has ended or belongs to another
        // user, the iterator starts at its end and the loop does not run. Such sockets are absent
        // from the result without an error.
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_error)) {
            std::error_code link_error;
            const std::string target = std::filesystem::read_symlink(fd.path(), link_error);
            // Descriptors of files, pipes and the like have other targets. The test for the
            // closing bracket lets the number be cut out below: "socket:[48213]" gives 48213.
            if (link_error || !target.starts_with(kSocket) || target.back() != ']') continue;
            std::uint64_t inode = 0;
            const char* first = target.data() + kSocket.size();
            const char* last = target.data() + target.size() - 1;
            if (auto [end, ec] = std::from_chars(first, last, inode);
                ec == std::errc() && end == last) {
                // A socket inherited by several processes of the group appears under each of them;
                // the set keeps it once.
                sockets.insert(inode);
            }
        }
    }
    return sockets;
}

}  // namespace tovrel::platform::linux_os
