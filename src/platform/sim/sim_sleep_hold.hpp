#pragma once
// A sleep-hold port that keeps count: how many holds are alive and how many were ever taken.
// A test can make the next take fail.

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/sleep_hold.hpp"

namespace tovrel::platform::sim {

class SimSleepHold final : public SleepHoldPort {
  public:
    std::expected<std::unique_ptr<SleepHold>, std::string> take_hold() override {
        {
            std::lock_guard lock(mutex_);
            if (fail_next_) {
                std::string error = std::move(*fail_next_);
                fail_next_.reset();
                return std::unexpected(std::move(error));
            }
        }
        taken_.fetch_add(1);
        return std::make_unique<Hold>(live_);
    }

    void fail_next(std::string error) {
        std::lock_guard lock(mutex_);
        fail_next_ = std::move(error);
    }
    /// Holds not yet destroyed.
    int live() const { return live_->load(); }
    /// Holds taken since the port was made.
    int taken() const { return taken_.load(); }

  private:
    class Hold final : public SleepHold {
      public:
        explicit Hold(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {
            live_->fetch_add(1);
        }
        ~Hold() override { live_->fetch_sub(1); }

      private:
        std::shared_ptr<std::atomic<int>> live_;
    };

    std::mutex mutex_;
    std::optional<std::string> fail_next_;
    std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> taken_{0};
};

}  // namespace tovrel::platform::sim
