/*
 * Turns down both window effect requests without looking at their arguments, and leaves one debug
 * line per object as the only trace.
 */
#include "platform/linux/linux_window_effects.hpp"

#include "base/log.hpp"

namespace tovrel::platform::linux_os {

void LinuxWindowEffects::note_absent() {
    // exchange returns the earlier value, so of several threads arriving at once only one sees
    // false and logs.
    if (noted_.exchange(true)) return;
    LOG_DEBUG("tovrel_lib::platform::window_effects",
              "X11 has no compositor window attributes or accents; windows keep their plain look");
}

std::expected<void, std::string> LinuxWindowEffects::set_attribute(std::uint64_t, WindowAttribute,
                                                                   std::uint32_t) {
    note_absent();
    return std::unexpected("window attributes are not available on X11");
}

bool LinuxWindowEffects::set_accent(std::uint64_t, const AccentPolicy&) {
    note_absent();
    return false;
}

}  // namespace tovrel::platform::linux_os
