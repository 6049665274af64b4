#pragma once
// The clipboard on the simulated desktop: it keeps every text it was given, or refuses them all
// when the test says so.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"

namespace tovrel::platform::sim {

class SimClipboard final : public ClipboardPort {
  public:
    std::expected<void, std::string> set_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
        texts_.emplace_back(text);
        return {};
    }
    /// Every later `set_text` fails with `reason`; none makes it work again.
    void refuse(std::optional<std::string> reason) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(reason);
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> refusal_;
    std::vector<std::string> texts_;
};

}  // namespace tovrel::platform::sim
