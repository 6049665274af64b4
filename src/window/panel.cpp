// The side panel as one object: what the composition root hands it and what it keeps between
// calls. The framework holds it as managed state, so every window event, command and thread
// reaches the same panel through the application handle.

#include <stdexcept>

#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

runtime::Clock& required_clock(const WindowEnv& env) {
    if (env.clock == nullptr) throw std::invalid_argument("the side panel needs a clock");
    return *env.clock;
}

// The lanes are checked with the clock: a panel that cannot hand work off would have to make
// threads of its own that nobody waits for.
std::function<void(std::function<void()>)> required_blocking_lane(const WindowEnv& env) {
    if (!env.spawn || !env.spawn_blocking) {
        throw std::invalid_argument("the side panel needs its two task lanes");
    }
    return env.spawn_blocking;
}

}  // namespace

SidePanel::SidePanel(WindowEnv env)
    : env_(std::move(env)),
      state_file_(env_.data_root, required_clock(env_), required_blocking_lane(env_)) {}

SidePanel::~SidePanel() {
    stop_tracking();
}

std::uint64_t SidePanel::monotonic_ms() {
    const auto now = clock().now();
    std::lock_guard lock(start_mutex_);
    if (!started_at_) started_at_ = now;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *started_at_).count());
}

void PanelFlags::enter_pebble(SidepanelMode applied) {
    pebble_active = true;
    pebble_stash_side = StashSide::NoSide;
    radial_menu_open = false;
    pebble_dragging = false;
    pebble_generation.fetch_add(1);
    applied_sidepanel_mode = applied;
    pebble_away_from_dock = applied == SidepanelMode::Floating;
}

void PanelFlags::begin_radial_menu() {
    pebble_active = true;
    pebble_dragging = false;
    pebble_generation.fetch_add(1);
}

void PanelFlags::stash_pebble(bool left) {
    const StashSide side = left ? StashSide::Left : StashSide::Right;
    pebble_active = true;
    pebble_stash_side = side;
    radial_menu_open = false;
    pebble_dragging = false;
    pebble_generation.fetch_add(1);
    const StashSide docked = docked_side(applied_sidepanel_mode);
    pebble_away_from_dock = docked == StashSide::NoSide || docked != side;
}

bool PanelFlags::leave_pebble() {
    pebble_active = false;
    pebble_stash_side = StashSide::NoSide;
    radial_menu_open = false;
    pebble_dragging = false;
    pebble_generation.fetch_add(1);
    return pebble_away_from_dock.exchange(false);
}

bool PanelFlags::leave_pebble_if_shown() {
    if (!pebble_active.exchange(false)) return false;
    (void)leave_pebble();
    return true;
}

void PanelFlags::close_pebble_gate() {
    pebble_gate_open = false;
    radial_menu_open = false;
    pebble_dragging = false;
    pebble_away_from_dock = false;
    pebble_generation.fetch_add(1);
    std::lock_guard lock(pebble_geometry_mutex);
    pending_pebble_geometry.reset();
}

void PanelFlags::begin_pebble_drag(std::uint64_t now_ms) {
    drag_started_at_ms = now_ms;
    pebble_dragging = true;
}

void PanelFlags::forget_window() {
    side_panel_hwnd = 0;
    pebble_dragging = false;
    pebble_generation.fetch_add(1);
}

SidePanel& side_panel(const framework::AppHandle& app) {
    return *app.state<ManagedSidePanel>().panel;
}

void TrackingWakes::wake() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    if (waiting_) waiting_->request_stop();
}

void TrackingWakes::wait(runtime::Clock& clock, runtime::SteadyTime deadline,
                         const std::stop_token& stop) {
    std::stop_source woken;
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(pending_, false)) return;
        waiting_ = woken;
    }
    // The sleep ends at the deadline, at a wake or at the owner's stop, on whatever clock the
    // panel was given.
    {
        const std::stop_callback forward(stop, [woken]() mutable { woken.request_stop(); });
        (void)clock.sleep_until(deadline, woken.get_token());
    }
    std::lock_guard lock(mutex_);
    waiting_.reset();
    pending_ = false;
}

}  // namespace tovrel::window
