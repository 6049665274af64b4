#pragma once
#include <atomic>

#include "platform/window_effects.hpp"

namespace tovrel::platform::linux_os {

/// X11 has no compositor attributes or accents that a client sets on itself: the window keeps
/// the look the window manager gives it. Says so once, then does nothing.
class LinuxWindowEffects : public WindowEffects {
  public:
    std::expected<void, std::string> set_attribute(std::uint64_t window, WindowAttribute attribute,
                                                   std::uint32_t value) override;
    bool set_accent(std::uint64_t window, const AccentPolicy& policy) override;

  private:
    void note_absent();
    std::atomic<bool> noted_{false};
};

}  // namespace tovrel::platform::linux_os
