/*
 * Stands in for the window effects of a desktop by appending each request to one list under a
 * mutex and reporting success. Both kinds of request share that list, so a test can check their
 * relative order.
 */
#pragma once
#include <mutex>
#include <variant>
#include <vector>

#include "platform/window_effects.hpp"

namespace tovrel::platform::sim {

/// Records every effect asked for, in order.
class SimWindowEffects : public WindowEffects {
  public:
    struct Attribute {
        std::uint64_t window = 0;
        WindowAttribute attribute{};
        std::uint32_t value = 0;
        bool operator==(const Attribute&) const = default;
    };
    struct Accent {
        std::uint64_t window = 0;
        AccentPolicy policy;
        bool operator==(const Accent&) const = default;
    };
    using Call = std::variant<Attribute, Accent>;

    // Succeeds for any window number, 0 included, since nothing is looked up.
    std::expected<void, std::string> set_attribute(std::uint64_t window, WindowAttribute attribute,
                                                   std::uint32_t value) override {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(Attribute{window, attribute, value});
        return {};
    }
    bool set_accent(std::uint64_t window, const AccentPolicy& policy) override {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(Accent{window, policy});
        return true;
    }

    // Returns a copy, so the caller can inspect it while other threads go on recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace tovrel::platform::sim
