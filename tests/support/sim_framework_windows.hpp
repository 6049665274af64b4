#pragma once
// The simulated framework's windows on the simulated desktop: the desktop finds them by their
// native handle, reads their outer rectangle, and moves them as the user dragging them would, so
// that the framework reports the move as its own Moved event.

#include <optional>
#include <string>

#include "framework/sim/sim_backend.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace tovrel::testing {

class SimFrameworkWindows final : public platform::sim::SimWindowHost {
  public:
    /// `pid`: the process the framework's windows belong to (this one's).
    SimFrameworkWindows(framework::sim::SimBackend& backend, std::uint32_t pid)
        : backend_(backend), pid_(pid) {}

    std::optional<platform::sim::HostedWindow> hosted_window(
        platform::WindowHandle handle) override {
        const auto label = label_of(handle);
        if (!label) return std::nullopt;
        const auto snap = backend_.snapshot(*label);
        if (!snap) return std::nullopt;
        return platform::sim::HostedWindow{
            {snap->outer_position.x, snap->outer_position.y,
             static_cast<std::int32_t>(snap->outer_size.width),
             static_cast<std::int32_t>(snap->outer_size.height)},
            pid_,
            snap->visible,
            snap->minimized,
        };
    }

    void move_hosted_window(platform::WindowHandle handle,
                            platform::ScreenPoint position) override {
        const auto label = label_of(handle);
        if (!label) return;
        const auto snap = backend_.snapshot(*label);
        if (!snap) return;
        const double scale = snap->scale_factor > 0 ? snap->scale_factor : 1.0;
        (void)backend_.apply(
            *label, framework::window_op::SetPosition{{position.x / scale, position.y / scale}});
    }

  private:
    std::optional<std::string> label_of(platform::WindowHandle handle) const {
        for (const auto& label : backend_.window_labels()) {
            const auto state = backend_.window(label);
            if (state && state->native_handle == handle) return label;
        }
        return std::nullopt;
    }

    framework::sim::SimBackend& backend_;
    std::uint32_t pid_;
};

}  // namespace tovrel::testing
