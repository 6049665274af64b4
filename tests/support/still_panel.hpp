#pragma once
// A pebble without a side panel window, always shown and never dragged: for the tools and
// benchmarks that take the desktop's context without a page to send it to.

#include "desktop_context/desktop_context.hpp"

namespace tovrel::testing {

class StillPanel final : public desktop_context::PebblePanel {
  public:
    platform::WindowHandle side_panel() const override { return 0; }
    std::uint32_t scale_permille() const override { return 1000; }
    bool gate_open() const override { return true; }
    bool pebble_active() const override { return true; }
    bool radial_menu_open() const override { return false; }
    void clear_dragging() override {}
    void evaluate_script(const std::string&) override {}
};

}  // namespace tovrel::testing
