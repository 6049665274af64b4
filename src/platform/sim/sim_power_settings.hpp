#pragma once
// A power settings page that counts how often it was opened; a test can make the next opening
// fail.

#include <mutex>
#include <optional>

#include "platform/power_settings.hpp"

namespace tovrel::platform::sim {

class SimPowerSettings final : public PowerSettingsPort {
  public:
    std::expected<void, std::string> open() override {
        std::lock_guard lock(mutex_);
        if (fail_next_) {
            std::string error = std::move(*fail_next_);
            fail_next_.reset();
            return std::unexpected(std::move(error));
        }
        ++opened_;
        return {};
    }

    void fail_next(std::string error) {
        std::lock_guard lock(mutex_);
        fail_next_ = std::move(error);
    }
    int opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> fail_next_;
    int opened_ = 0;
};

}  // namespace tovrel::platform::sim
