#pragma once
// The focus on the simulated desktop: the test says which window has it.

#include <mutex>
#include <optional>

#include "platform/focus.hpp"

namespace tovrel::platform::sim {

class SimFocus final : public FocusPort {
  public:
    std::optional<FocusedWindow> focused_top_level() override {
        std::lock_guard lock(mutex_);
        ++queries_;
        if (move_at_ && queries_ > *move_at_) focused_ = moved_to_;
        return focused_;
    }
    /// From the query after the `queries`-th on, the focus is on `window`.
    void move_after(std::size_t queries, std::optional<FocusedWindow> window) {
        std::lock_guard lock(mutex_);
        move_at_ = queries;
        moved_to_ = window;
    }
    void set_focused(std::optional<FocusedWindow> window) {
        std::lock_guard lock(mutex_);
        focused_ = window;
    }
    std::size_t queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<FocusedWindow> focused_;
    std::size_t queries_ = 0;
    std::optional<std::size_t> move_at_;
    std::optional<FocusedWindow> moved_to_;
};

}  // namespace tovrel::platform::sim
