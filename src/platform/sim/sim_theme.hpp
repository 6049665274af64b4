#pragma once
// A theme a test switches by hand.

#include <atomic>

#include "platform/theme.hpp"

namespace tovrel::platform::sim {

class SimTheme final : public ThemePort {
  public:
    bool prefers_dark() const override { return dark_.load(); }
    void set_dark(bool dark) { dark_.store(dark); }

  private:
    std::atomic<bool> dark_{false};
};

}  // namespace tovrel::platform::sim
