// The side panel's process-wide values and what the composition root hands it.

#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

// Keeps values that live as long as the process behind accessor functions, and measures elapsed
// time against one of them. The environment is replaced whole under a lock and handed out as a
// shared pointer, so a reader keeps the one it took even if another is configured meanwhile. The
// millisecond counter takes its clock from that environment, and the test reset clears the
// counter's start together with the panel's values.
struct EnvSlot {
    std::mutex mutex;
    std::shared_ptr<const WindowEnv> env = std::make_shared<const WindowEnv>();
};

EnvSlot& env_slot() {
    // Never destroyed: window events may still arrive while the process ends.
    static auto* slot = new EnvSlot();
    return *slot;
}

// The start stays empty until the first reading, which then defines zero.
struct MonotonicStart {
    std::mutex mutex;
    std::optional<runtime::SteadyTime> start;
};

MonotonicStart& monotonic_start() {
    static auto* start = new MonotonicStart();
    return *start;
}

}  // namespace

void configure(WindowEnv env) {
    auto& slot = env_slot();
    std::lock_guard lock(slot.mutex);
    slot.env = std::make_shared<const WindowEnv>(std::move(env));
}

// Only the pointer is copied under the lock; the environment itself is const and is read without
// it.
std::shared_ptr<const WindowEnv> env() {
    auto& slot = env_slot();
    std::lock_guard lock(slot.mutex);
    return slot.env;
}

SidepanelGlobals& globals() {
    static auto* values = new SidepanelGlobals();
    return *values;
}

// Not atomic as a whole: values are cleared one after another, so a concurrent reader could see a
// mixture. The configured environment is left in place.
void reset_globals_for_tests() {
    forget_unsaved_sidepanel_state_for_tests();
    stop_tracking_thread_for_tests();
    auto& g = globals();
    g.side_panel_hwnd = 0;
    g.scale_permille = 0;
    g.sidepanel_window_generation = 0;
    g.tracking_thread_started = false;
    g.applied_sidepanel_mode = SidepanelMode::Floating;
    {
        // The inner scope releases this mutex before the next one is taken, so the reset never
        // holds two of these locks together.
        std::lock_guard lock(g.work_area_mutex);
        g.monitor_work_area_cache.reset();
    }
    g.sidepanel_boot_pending = false;
    g.sidepanel_navigation_failed = false;
    g.pebble_gate_open = false;
    g.pebble_active = false;
    g.radial_menu_open = false;
    g.pebble_dragging = false;
    g.pebble_away_from_dock = false;
    g.pebble_stash_side = StashSide::NoSide;
    g.pebble_generation = 0;
    g.radial_opened_at_ms = 0;
    {
        std::lock_guard lock(g.pebble_center_mutex);
        g.pebble_center.reset();
    }
    {
        std::lock_guard lock(g.pebble_geometry_mutex);
        g.pending_pebble_geometry.reset();
    }
    g.drag_started_at_ms = 0;
    g.last_tracking_wake_ms = 0;
    g.push_generation = 0;
    g.last_external_window = 0;
    {
        std::lock_guard lock(g.own_position_mutex);
        g.own_position.reset();
    }
    cached_push_enabled() = false;
    auto& start = monotonic_start();
    std::lock_guard lock(start.mutex);
    start.start.reset();
}

// The reference stays valid until the process ends, because the globals are never destroyed.
std::atomic<bool>& boot_page_pending() {
    return globals().sidepanel_boot_pending;
}

std::atomic<bool>& last_navigation_failed() {
    return globals().sidepanel_navigation_failed;
}

std::uint64_t monotonic_ms() {
    // Holding this pointer keeps the environment alive through the call, even if configure
    // replaces it.
    const auto configured = env();
    const runtime::Clock& clock =
        configured->clock != nullptr ? *configured->clock : runtime::SystemClock::instance();
    const auto now = clock.now();
    auto& start = monotonic_start();
    std::lock_guard lock(start.mutex);
    // The first call after start-up or a reset stores its own reading and so returns 0.
    if (!start.start) start.start = now;
    const auto elapsed = now - *start.start;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace tovrel::window
