// Moving the side panel with the mouse. The full panel is handed to the window manager's own
// move; the pebble is moved by a short-lived thread that follows the cursor every 8 ms through
// the desktop port alone, so that it never waits for the main thread.

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

// The difference is taken in 64 bits, where it cannot overflow, and then clamped: -2147483648
// minus 1 stays -2147483648 instead of wrapping to a large positive position.
std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
    const std::int64_t d = std::int64_t{a} - b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        d, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The grab point keeps its place relative to the window when the window changes size.
std::int32_t rescaled_offset(std::int32_t offset, std::int32_t old_size, std::int32_t new_size) {
    // A grab at 30 in a window 60 wide is a share of 0.5, so at a width of 90 it becomes 45.
    // `old_size` must not be zero; the callers keep sizes at 1 or more.
    const double share = std::clamp(static_cast<double>(offset) / old_size, 0.0, 1.0);
    return std::clamp(saturate_round(share * new_size), 0, new_size);
}

}  // namespace

PebbleDrag::PebbleDrag(SidePanel& panel, platform::DesktopPort& desktop,
                       platform::WindowHandle handle, std::uint64_t generation)
    : panel_(panel), desktop_(desktop), handle_(handle), generation_(generation) {}

bool PebbleDrag::begin() {
    // No round follows a failed begin, so the drag flag is cleared here, whereas `end` leaves it
    // set for the tracking thread.
    const auto stop_here = [this] {
        panel_.flags().end_pebble_drag();
        panel_.tracking_wakes().wake();
        return false;
    };
    // The button may have been released, or the window closed, before this thread got to run.
    if (!desktop_.primary_button_down() || !desktop_.is_window(handle_)) return stop_here();
    const auto cursor = desktop_.cursor_position();
    const auto rect = desktop_.window_rect(handle_);
    if (!cursor || !rect) return stop_here();
    scale_seen_ = panel_.flags().snapshot().scale_permille;
    width_ = std::max(1, rect->width);
    height_ = std::max(1, rect->height);
    const std::int64_t dx = std::int64_t{cursor->x} - rect->left;
    const std::int64_t dy = std::int64_t{cursor->y} - rect->top;
    // A cursor outside the window, on either axis, grabs it by the centre: with a 60 by 60 window
    // and `dx` at 70, both offsets become 30, and the first round brings the centre under the
    // cursor.
    if (dx >= 0 && dx <= width_ && dy >= 0 && dy <= height_) {
        offset_x_ = static_cast<std::int32_t>(dx);
        offset_y_ = static_cast<std::int32_t>(dy);
    } else {
        offset_x_ = width_ / 2;
        offset_y_ = height_ / 2;
    }
    return true;
}

// The generation tells this drag from a later one on the same window, so a thread left over from
// an earlier drag stops instead of moving the window too.
bool PebbleDrag::still_ours() const {
    const PanelState now = panel_.flags().snapshot();
    return now.pebble_generation == generation_ && now.side_panel_hwnd == handle_ &&
           now.pebble_dragging && now.pebble_active && !now.radial_menu_open;
}

void PebbleDrag::end() const {
    // The drop itself is the tracking thread's: it finds `pebble_dragging` still set.
    LOG_DEBUG(kLogTarget, "Desktop Pebble direct drag ended");
    panel_.tracking_wakes().wake();
}

// One step of the drag; true means go on, false means the drag has ended and the tracking thread
// was woken.
bool PebbleDrag::round() {
    auto& g = panel_.flags();
    if (!still_ours() || !desktop_.primary_button_down() || !desktop_.is_window(handle_)) {
        end();
        return false;
    }
    // The window is measured again only after a scale change, and the grab point is rescaled with
    // the old size before the new size is stored.
    if (const std::uint32_t scale_now = g.snapshot().scale_permille; scale_now != scale_seen_) {
        if (const auto rect = desktop_.window_rect(handle_)) {
            const std::int32_t w = std::max(1, rect->width);
            const std::int32_t h = std::max(1, rect->height);
            if (w != width_ || h != height_) {
                offset_x_ = rescaled_offset(offset_x_, width_, w);
                offset_y_ = rescaled_offset(offset_y_, height_, h);
                width_ = w;
                height_ = h;
            }
            // Set only once the window could be measured; after a failed read the next round tries
            // again.
            scale_seen_ = scale_now;
        }
    }
    const auto cursor = desktop_.cursor_position();
    // An unreadable cursor skips this round without ending the drag.
    if (!cursor) return true;
    const platform::ScreenPoint target{saturating_sub(cursor->x, offset_x_),
                                       saturating_sub(cursor->y, offset_y_)};
    if (target == last_target_) return true;
    if (!still_ours()) return true;  // the next round ends the drag
    desktop_.move_window(handle_, target.x, target.y);
    // The state can change during the move; the centre is then not recorded for a drag that is
    // over.
    if (!still_ours()) {
        end();
        return false;
    }
    const double scale = thread_scale(g);
    // Far negative positions and windows above 96 logical units a side are not recorded as a
    // pebble centre, though the window has moved. For width 60, left edge 300 and scale 1.5, the
    // logical width is 40 and the centre's x is (30 + 300) / 1.5 = 220.
    if (target.x >= -29999 && target.y >= -29999 && width_ / scale <= 96 && height_ / scale <= 96) {
        const LogicalPoint c{(width_ / 2.0 + target.x) / scale, (height_ / 2.0 + target.y) / scale};
        if (c.x > -15000 && c.y > -15000) {
            note_pebble_center(g, c, cached_work_area(g));
            panel_.request_tracking_round(panel_.monotonic_ms());
        }
    }
    last_target_ = target;
    return true;
}

void run_pebble_drag_loop(SidePanel& panel, platform::DesktopPort& desktop,
                          platform::WindowHandle handle, std::uint64_t generation) {
    PebbleDrag drag(panel, desktop, handle, generation);
    if (!drag.begin()) return;
    while (drag.round()) (void)panel.clock().sleep_for(kDragStep);
}

void SidePanel::start_drag(const framework::AppHandle& app) {
    auto& g = flags_;
    const auto window = find_panel(app);
    if (!window) return;
    store_handle(*window);
    // Outside pebble mode, or with the radial menu open, the window manager does the move and no
    // thread is started.
    if (const PanelState now = g.snapshot(); !now.pebble_active || now.radial_menu_open) {
        g.user_moves_window();
        (void)window->start_dragging();
        return;
    }
    desktop_context::forget_raised_target(context_state_);
    // The flag must be set before the thread starts, since `still_ours` requires it in the first
    // round.
    g.begin_pebble_drag(monotonic_ms());
    LOG_DEBUG(kLogTarget, "Desktop Pebble drag started");
    wakes_.wake();

    const platform::WindowHandle handle = g.snapshot().side_panel_hwnd;
    // The thread takes its own share of the port, because the drag loop holds it only by
    // reference.
    const std::shared_ptr<platform::DesktopPort> desktop = env_.desktop;
    if (handle == 0 || !desktop) {
        g.end_pebble_drag();
        return;
    }
    const std::uint64_t generation = g.next_pebble_generation();
    try {
        // The handle keeps the application, and with it the panel, alive for the drag.
        std::thread([this, app, desktop, handle, generation] {
            // Thread names are cut to 15 bytes.
            ::pthread_setname_np(::pthread_self(), "tovrel-pebble-d");
            run_pebble_drag_loop(*this, *desktop, handle, generation);
        }).detach();
    } catch (const std::system_error&) {
        // No thread exists to finish the drag, so the flag is taken back here.
        g.end_pebble_drag();
    }
}

}  // namespace tovrel::window
