/*
 * Builds a ready desktop: simulated windows, simulated UI automation and a panel whose answers a
 * test sets through public fields. Constructing Desk puts the panel's own window on the desktop
 * and makes that window's thread the calling one. A test then adds other programs' windows with
 * add_app and changes the panel's fields to steer the code it runs.
 */
#pragma once
// A simulated desktop with the side panel shown as the pebble, for the context's tests.

#include <string>
#include <vector>

#include "desktop_context/desktop_context.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_ui_automation.hpp"

namespace tovrel::desktop_context::testing {

inline constexpr std::uint32_t kOwnPid = 4242;

class TestPanel final : public PebblePanel {
  public:
    WindowHandle handle = 900;
    std::uint32_t permille = 1000;
    bool gate = true;
    bool active = true;
    bool radial = false;
    // Starts true so that a call to clear_dragging leaves a visible change.
    bool dragging = true;
    std::vector<std::string> scripts;

    WindowHandle side_panel() const override { return handle; }
    std::uint32_t scale_permille() const override { return permille; }
    bool gate_open() const override { return gate; }
    bool pebble_active() const override { return active; }
    bool radial_menu_open() const override { return radial; }
    void clear_dragging() override { dragging = false; }
    void evaluate_script(const std::string& script) override { scripts.push_back(script); }
};

struct Desk {
    platform::sim::SimDesktop desktop;
    platform::sim::SimUiAutomation automation;
    TestPanel panel;

    Desk() {
        // The pebble: a 56 px disc window of this process, kept on top.
        platform::sim::SimWindow pebble;
        // Copied once, so changing panel.handle later does not renumber the simulated window.
        pebble.handle = panel.handle;
        pebble.title = "Tovrel";
        pebble.pid = kOwnPid;
        pebble.tid = 1;
        pebble.rect = {1000, 500, 56, 56};
        pebble.topmost = true;
        desktop.add_window(pebble);
        desktop.set_calling_thread(1);
    }

    void add_app(WindowHandle h, std::string title, std::uint32_t pid, platform::ScreenRect rect,
                 std::uint32_t tid = 0) {
        platform::sim::SimWindow w;
        w.handle = h;
        w.title = std::move(title);
        w.pid = pid;
        // A thread id of 0 means one thread named after the process: pid 300 without a tid gives
        // thread 300.
        w.tid = tid == 0 ? pid : tid;
        w.rect = rect;
        desktop.add_window(std::move(w));
    }
};

}  // namespace tovrel::desktop_context::testing
