/*
 * Answers which sockets listen on a port and which inodes a process group holds. `listen` writes
 * to both tables under one lock, so the inode ties a socket found by port to its group.
 */
#pragma once
// Listening sockets and process groups a test writes down.

#include <map>
#include <mutex>

#include "platform/socket_owners.hpp"

namespace tovrel::platform::sim {

class SimSocketOwners : public SocketOwnersPort {
  public:
    std::expected<std::vector<ListeningSocket>, std::string> listening_on(
        std::uint16_t port) const override {
        std::lock_guard lock(mutex_);
        std::vector<ListeningSocket> out;
        for (const auto& s : sockets_) {
            if (s.port == port) out.push_back(s);
        }
        return out;
    }
    std::expected<std::set<std::uint64_t>, std::string> group_sockets(
        std::int64_t group) const override {
        std::lock_guard lock(mutex_);
        auto it = groups_.find(group);
        // An unknown group gives an empty set, not an error.
        return it == groups_.end() ? std::set<std::uint64_t>{} : it->second;
    }

    /// A socket listening on 127.0.0.1:`port`, held by `group`.
    void listen(std::uint16_t port, std::uint64_t inode, std::int64_t group) {
        IpAddress loopback;
        loopback.bytes = {127, 0, 0, 1};
        std::lock_guard lock(mutex_);
        // Listening twice with the same values adds a second socket entry, while the group's set
        // keeps the inode once.
        sockets_.push_back({loopback, port, inode});
        groups_[group].insert(inode);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sockets_.clear();
        groups_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<ListeningSocket> sockets_;
    std::map<std::int64_t, std::set<std::uint64_t>> groups_;
};

}  // namespace tovrel::platform::sim
