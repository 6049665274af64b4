#pragma once
#include <mutex>
#include <optional>

#include "platform/random_bytes.hpp"

namespace tovrel::platform::sim {

/// A counter dressed as randomness: each call gives the next bytes of a running sequence, so
/// keys differ and tests can predict them. `failure` makes every call fail with that text.
class SimRandomBytes : public RandomBytes {
  public:
    std::expected<std::vector<std::uint8_t>, std::string> fill(std::size_t count) override {
        std::lock_guard lock(mutex_);
        if (failure) return std::unexpected(*failure);
        std::vector<std::uint8_t> bytes(count);
        for (auto& byte : bytes) byte = next_++;
        return bytes;
    }
    std::optional<std::string> failure;

  private:
    std::mutex mutex_;
    std::uint8_t next_ = 1;
};

}  // namespace tovrel::platform::sim
