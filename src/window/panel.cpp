// The side panel as one object: what the composition root hands it and what it keeps between
// calls. The framework holds it as managed state: the entry points and the window's callbacks
// find it through the application handle, and everything they call works on that panel.

#include <cmath>
#include <stdexcept>
#include <utility>

#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

// Throws from the constructor's initializer list, so a panel without a clock never comes into
// being. The result refers to the clock that env points to; nothing is copied.
runtime::Clock& required_clock(const WindowEnv& env) {
    if (env.clock == nullptr) throw std::invalid_argument("the side panel needs a clock");
    return *env.clock;
}

// The lanes are checked with the clock: a panel that cannot hand work off would have to make
// threads of its own that nobody waits for.
std::function<void(std::function<void()>)> required_blocking_lane(const WindowEnv& env) {
    // Both lanes are tested although just the blocking one is returned, because the other stays in
    // env_ for later use and an empty std::function would throw only when first called.
    if (!env.spawn || !env.spawn_blocking) {
        throw std::invalid_argument("the side panel needs its two task lanes");
    }
    return env.spawn_blocking;
}

}  // namespace

// The helpers read env_, not the parameter, which has already been moved from. Members are
// initialized in declaration order, so env_ must stay declared ahead of state_file_.
SidePanel::SidePanel(WindowEnv env)
    : env_(std::move(env)),
      state_file_(env_.data_root, required_clock(env_), required_blocking_lane(env_)) {}

ManagedSidePanel make_side_panel(WindowEnv env) {
    return ManagedSidePanel{std::make_shared<SidePanel>(std::move(env))};
}

// The destructor body runs before the members are destroyed, so tracking is stopped while the
// flags and the state file still exist.
SidePanel::~SidePanel() {
    stop_tracking();
}

// Milliseconds since the first call, which fixes the origin and itself returns 0. With a first
// call at clock time 5000 ms, a call at 5120 ms returns 120.
std::uint64_t SidePanel::monotonic_ms() {
    const auto now = clock().now();
    std::lock_guard lock(start_mutex_);
    if (!started_at_) started_at_ = now;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *started_at_).count());
}

// Returns a copy whose fields all belong to one moment, but which may be out of date as soon as
// the lock is gone. Decisions that must not race use the claim and take methods, which test and
// change under one lock.
PanelState PanelFlags::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void PanelFlags::set_window_handle(platform::WindowHandle handle) {
    std::lock_guard lock(mutex_);
    state_.side_panel_hwnd = handle;
}

void PanelFlags::set_scale_permille(std::uint32_t permille) {
    std::lock_guard lock(mutex_);
    state_.scale_permille = permille;
}

// Scale and area change under one lock, so no snapshot can fall between the two writes and pair
// the new scale with the old area.
void PanelFlags::note_work_area(const MonitorWorkArea& area) {
    std::lock_guard lock(mutex_);
    state_.scale_permille = scale_to_permille(area.scale);
    state_.monitor_work_area_cache = area;
}

// Returns the number before the increment: with the counter at 3 the caller gets 3 and 4 is left
// for the next. The pebble and push counters instead return the number after it.
std::uint64_t PanelFlags::next_window_generation() {
    std::lock_guard lock(mutex_);
    return state_.sidepanel_window_generation++;
}

// True for the one caller that finds the flag down; later callers get false until
// release_tracking_thread lowers it again.
bool PanelFlags::claim_tracking_thread() {
    std::lock_guard lock(mutex_);
    return !std::exchange(state_.tracking_thread_started, true);
}

void PanelFlags::release_tracking_thread() {
    std::lock_guard lock(mutex_);
    state_.tracking_thread_started = false;
}

void PanelFlags::set_applied_mode(SidepanelMode mode) {
    std::lock_guard lock(mutex_);
    state_.applied_sidepanel_mode = mode;
}

void PanelFlags::remember_own_position(LogicalPoint position) {
    std::lock_guard lock(mutex_);
    state_.own_position = position;
}

// Until the window is seen at this position or the user moves it, own_move treats every reported
// move as the panel's own.
void PanelFlags::place_new_window(LogicalPoint position) {
    std::lock_guard lock(mutex_);
    state_.own_position = position;
    state_.placement_pending = true;
}

bool PanelFlags::own_move(LogicalPoint reported) {
    std::lock_guard lock(mutex_);
    const auto& own = state_.own_position;
    // A difference of up to 1 on each axis still counts as the same place. With an own position of
    // (100, 50), a report of (101, 49) matches and ends the pending placement; (102, 50) does not,
    // and is then the panel's own only while a placement is pending.
    if (own && std::abs(own->x - reported.x) <= 1 && std::abs(own->y - reported.y) <= 1) {
        state_.placement_pending = false;
        return true;
    }
    return state_.placement_pending;
}

void PanelFlags::user_moves_window() {
    std::lock_guard lock(mutex_);
    state_.placement_pending = false;
}

void PanelFlags::set_boot_pending(bool pending) {
    std::lock_guard lock(mutex_);
    state_.sidepanel_boot_pending = pending;
}

bool PanelFlags::take_boot_pending() {
    std::lock_guard lock(mutex_);
    // Reading and clearing in one step means that each raised flag is handed to a single caller.
    return std::exchange(state_.sidepanel_boot_pending, false);
}

void PanelFlags::set_navigation_failed(bool failed) {
    std::lock_guard lock(mutex_);
    state_.sidepanel_navigation_failed = failed;
}

bool PanelFlags::take_navigation_failed() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_.sidepanel_navigation_failed, false);
}

void PanelFlags::open_pebble_gate() {
    std::lock_guard lock(mutex_);
    state_.pebble_gate_open = true;
}

// Leaves pebble_active alone, since set_pebble_gate reads it afterwards to decide whether to
// restore the panel. Clearing pebble_away_from_dock here makes that restore keep the saved mode
// instead of switching to floating. The new generation lets work that holds the earlier number
// find out that it is stale.
void PanelFlags::close_pebble_gate() {
    std::lock_guard lock(mutex_);
    PanelState& s = state_;
    s.pebble_gate_open = false;
    s.radial_menu_open = false;
    s.pebble_dragging = false;
    s.pebble_away_from_dock = false;
    ++s.pebble_generation;
    s.pending_pebble_geometry.reset();
}

void PanelFlags::enter_pebble(SidepanelMode applied) {
    std::lock_guard lock(mutex_);
    PanelState& s = state_;
    s.pebble_active = true;
    s.pebble_stash_side = StashSide::NoSide;
    s.radial_menu_open = false;
    s.pebble_dragging = false;
    ++s.pebble_generation;
    s.applied_sidepanel_mode = applied;
    // A docked panel starts out as a pebble still at its dock; only a floating one counts as away
    // from the beginning.
    s.pebble_away_from_dock = applied == SidepanelMode::Floating;
}

// The stash side is kept, so that a menu opened from an edge tab can go back to that tab. The menu
// does not count as open until radial_menu_shown is called.
void PanelFlags::begin_radial_menu() {
    std::lock_guard lock(mutex_);
    state_.pebble_active = true;
    state_.pebble_dragging = false;
    ++state_.pebble_generation;
}

void PanelFlags::radial_menu_shown(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    state_.radial_opened_at_ms = now_ms;
    state_.radial_menu_open = true;
}

StashSide PanelFlags::end_radial_menu() {
    std::lock_guard lock(mutex_);
    state_.radial_menu_open = false;
    if (state_.pebble_stash_side == StashSide::NoSide) state_.pebble_active = true;
    // Tells the caller where to return: a side means the tab at that edge, NoSide means the free
    // disc.
    return state_.pebble_stash_side;
}

void PanelFlags::stash_pebble(bool left) {
    std::lock_guard lock(mutex_);
    PanelState& s = state_;
    const StashSide side = left ? StashSide::Left : StashSide::Right;
    s.pebble_active = true;
    s.pebble_stash_side = side;
    s.radial_menu_open = false;
    s.pebble_dragging = false;
    ++s.pebble_generation;
    const StashSide docked = docked_side(s.applied_sidepanel_mode);
    // Docked left and stashed left gives false; docked left and stashed right gives true, and so
    // does a floating panel at either edge.
    s.pebble_away_from_dock = docked == StashSide::NoSide || docked != side;
}

namespace {

// The caller must already hold the mutex. The result is the away flag as it was, cleared on the
// way out, so a second call in a row returns false.
bool leave_pebble_locked(PanelState& s) {
    s.pebble_active = false;
    s.pebble_stash_side = StashSide::NoSide;
    s.radial_menu_open = false;
    s.pebble_dragging = false;
    ++s.pebble_generation;
    return std::exchange(s.pebble_away_from_dock, false);
}

}  // namespace

bool PanelFlags::leave_pebble() {
    std::lock_guard lock(mutex_);
    return leave_pebble_locked(state_);
}

// Test and change share one lock, so of two racing callers just one sees true. The result says
// whether a pebble was shown, not whether it was away from its dock.
bool PanelFlags::leave_pebble_if_shown() {
    std::lock_guard lock(mutex_);
    if (!state_.pebble_active) return false;
    (void)leave_pebble_locked(state_);
    return true;
}

void PanelFlags::begin_pebble_drag(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    state_.drag_started_at_ms = now_ms;
    state_.pebble_dragging = true;
}

std::uint64_t PanelFlags::next_pebble_generation() {
    std::lock_guard lock(mutex_);
    return ++state_.pebble_generation;
}

void PanelFlags::end_pebble_drag() {
    std::lock_guard lock(mutex_);
    state_.pebble_dragging = false;
}

void PanelFlags::set_pebble_center(std::optional<LogicalPoint> centre) {
    std::lock_guard lock(mutex_);
    state_.pebble_center = centre;
}

void PanelFlags::note_pebble_center(LogicalPoint centre,
                                    const std::optional<MonitorWorkArea>& area) {
    std::lock_guard lock(mutex_);
    state_.pebble_center = centre;
    // Without a work area the dock cannot be judged, so the away flag keeps its last value while
    // the centre is still updated.
    if (!area) return;
    state_.pebble_away_from_dock =
        pebble_away_from_dock(centre.x, area->x, area->width, state_.applied_sidepanel_mode);
}

void PanelFlags::set_pending_geometry(std::optional<PebbleGeometry> geometry) {
    std::lock_guard lock(mutex_);
    // The field is an optional inside an optional. Storing an empty geometry here still marks
    // something as pending, namely that there is no geometry; only a reset or a take leaves
    // nothing pending.
    state_.pending_pebble_geometry = geometry;
}

void PanelFlags::clear_pending_geometry() {
    std::lock_guard lock(mutex_);
    state_.pending_pebble_geometry.reset();
}

std::optional<std::optional<PebbleGeometry>> PanelFlags::take_pending_geometry() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_.pending_pebble_geometry, std::nullopt);
}

bool PanelFlags::claim_tracking_wake(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    const std::uint64_t last = state_.last_tracking_wake_ms;
    // Wakes less than 80 ms apart are refused: after one at 1000, a claim at 1079 fails and one at
    // 1080 succeeds. A last time of 0 means no wake yet. A time earlier than the last counts as a
    // gap of 0, because the unsigned subtraction would otherwise wrap to a huge value.
    if (last != 0 && (now_ms > last ? now_ms - last : 0) < 80) return false;
    state_.last_tracking_wake_ms = now_ms;
    return true;
}

// A handle of 0 stands for no window. The generation moves on so that a drag begun on the old
// window no longer holds the current number.
void PanelFlags::forget_window() {
    std::lock_guard lock(mutex_);
    state_.side_panel_hwnd = 0;
    state_.pebble_dragging = false;
    ++state_.pebble_generation;
}

std::uint64_t PanelFlags::next_push_generation() {
    std::lock_guard lock(mutex_);
    return ++state_.push_generation;
}

void PanelFlags::set_last_external_window(platform::WindowHandle handle) {
    std::lock_guard lock(mutex_);
    state_.last_external_window = handle;
}

SidePanel& side_panel(const framework::AppHandle& app) {
    return *app.state<ManagedSidePanel>().panel;
}

// The pending mark is set even when nobody is waiting, so a wake that comes between two waits
// makes the next one return at once. Several wakes before that merge into one.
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
        // Copies of a stop_source share one stop state, so wake() can end this sleep through the
        // copy. Publishing it under the lock that checked pending_ leaves no gap in which a wake
        // is lost. There is one slot, so only one thread may wait at a time.
        waiting_ = woken;
    }
    // The sleep ends at the deadline, at a wake or at the owner's stop, on whatever clock the
    // panel was given.
    {
        // If the owner has already stopped, the callback runs during this construction and the
        // sleep is given a token that is already stopped.
        const std::stop_callback forward(stop, [woken]() mutable { woken.request_stop(); });
        (void)clock.sleep_until(deadline, woken.get_token());
    }
    std::lock_guard lock(mutex_);
    waiting_.reset();
    // A wake during the sleep also set the mark; returning now answers it, and leaving it up would
    // cause a second, empty return.
    pending_ = false;
}

}  // namespace tovrel::window
