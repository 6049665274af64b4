/*
 * Answers two queries, for default-route interfaces and for adapters, from records held in memory.
 * A test fills both lists with one call, and can arm a failure for either query apart from the
 * other. The mutex lets a test change the records while another thread is asking.
 */
#pragma once
// Network records a test writes, or a failure it arms for either query.

#include <mutex>
#include <optional>

#include "platform/net_info.hpp"

namespace tovrel::platform::sim {

class SimNetInfo : public NetInfoPort {
  public:
    std::expected<std::vector<std::uint32_t>, std::string> default_route_interfaces()
        const override {
        std::lock_guard lock(mutex_);
        // An armed error wins over the records and stays armed across calls. The records are kept
        // meanwhile, so healing brings them back.
        if (route_error_) return std::unexpected(*route_error_);
        return routes_;
    }
    std::expected<std::vector<NetAdapter>, std::string> adapters() const override {
        std::lock_guard lock(mutex_);
        if (adapter_error_) return std::unexpected(*adapter_error_);
        return adapters_;
    }

    // Both lists are replaced under one lock, and an armed failure is left as it was.
    void set(std::vector<std::uint32_t> routes, std::vector<NetAdapter> adapters) {
        std::lock_guard lock(mutex_);
        routes_ = std::move(routes);
        adapters_ = std::move(adapters);
    }
    /// nullopt heals.
    void fail_routes(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        route_error_ = std::move(error);
    }
    void fail_adapters(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        adapter_error_ = std::move(error);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> routes_;
    std::vector<NetAdapter> adapters_;
    std::optional<std::string> route_error_;
    std::optional<std::string> adapter_error_;
};

}  // namespace tovrel::platform::sim
