#pragma once
// The side panel with the pebble's desktop: a simulated desktop with a cursor and mouse buttons
// that shows the panel's simulated window by its handle, the panel created docked right on a
// 1920 x 1040 work area.

#include "base/process.hpp"
#include "panel_fixture.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/sim_framework_windows.hpp"
#include "window/pebble.hpp"

namespace tovrel::window::testing {

using framework::LogicalPosition;
using framework::LogicalSize;
using platform::ScreenPoint;

inline constexpr std::string_view kModeEvent = "tovrel:tauri-pebble-mode";

class PebbleTest : public PanelTest {
  protected:
    /// `other_effects`: what the panel's window effects go to instead of the recorded ones.
    explicit PebbleTest(std::shared_ptr<platform::WindowEffects> other_effects = nullptr) {
        panel_env().desktop = desktop;
        if (other_effects) panel_env().effects = std::move(other_effects);
        desktop->set_window_host(std::make_shared<tovrel::testing::SimFrameworkWindows>(
            *sim, process::current_process_id()));
        sim->set_monitors({monitor(0, 0, 1920, 1040)});
        create();
    }

    void control(WindowControl c) {
        on_main([h = handle(), c] { apply_window_control(h, c); });
    }
    void set_center(std::optional<LogicalPoint> centre) { store_pebble_center(flags(), centre); }
    std::optional<LogicalPoint> center() { return stored_pebble_center(flags()); }
    std::optional<std::optional<PebbleGeometry>> pending() {
        return flags().snapshot().pending_pebble_geometry;
    }
    /// The last form announced to the page.
    std::string last_mode_script() const {
        const auto all = panel().evaluated;
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->find(kModeEvent) != std::string::npos) return *it;
        }
        return "<none>";
    }

    std::shared_ptr<platform::sim::SimDesktop> desktop =
        std::make_shared<platform::sim::SimDesktop>();
};

}  // namespace tovrel::window::testing
