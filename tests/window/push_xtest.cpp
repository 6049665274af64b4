// Push tiling on a real X desktop: the side panel docked right under openbox beside a dock that
// takes 40 pixels, and windows of the fixture program pushed beside it through the window
// manager.
#include <gtest/gtest.h>

#include "panel_on_x.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/window_fixture.hpp"
#include "window/internal.hpp"

namespace tovrel::window {
namespace {

using framework::testing::GtkApp;
using platform::ScreenRect;
using platform::WindowHandle;
using namespace std::chrono_literals;

// The X11 desktop, counting the moves asked of it.
class CountingDesktop final : public platform::DesktopPort {
  public:
    explicit CountingDesktop(const std::string& display) : x_(display) {}
    int moves() const { return moves_; }

    std::vector<platform::TopLevelWindow> top_level_windows() override {
        return x_.top_level_windows();
    }
    std::optional<platform::TopLevelWindow> top_level_window(WindowHandle w) override {
        return x_.top_level_window(w);
    }
    std::vector<platform::MonitorInfo> monitors() override { return x_.monitors(); }
    std::string window_title(WindowHandle w) override { return x_.window_title(w); }
    std::uint32_t window_pid(WindowHandle w) override { return x_.window_pid(w); }
    std::optional<ScreenRect> window_rect(WindowHandle w) override { return x_.window_rect(w); }
    bool is_window(WindowHandle w) override { return x_.is_window(w); }
    bool is_visible(WindowHandle w) override { return x_.is_visible(w); }
    bool is_minimized(WindowHandle w) override { return x_.is_minimized(w); }
    std::string process_image_path(std::uint32_t pid) override {
        return x_.process_image_path(pid);
    }
    WindowHandle foreground_window() override { return x_.foreground_window(); }
    std::optional<platform::ScreenPoint> cursor_position() override { return x_.cursor_position(); }
    std::optional<WindowHandle> find_main_taskbar() override { return x_.find_main_taskbar(); }
    void raise_without_focus(WindowHandle w) override { x_.raise_without_focus(w); }
    void activate(WindowHandle w) override { x_.activate(w); }
    void keep_topmost(WindowHandle w) override { x_.keep_topmost(w); }
    // The request is counted before it is forwarded, so one that fails or that the window manager
    // ignores still counts. move_window is passed on uncounted, so moves() tells only how often a
    // whole rectangle was asked for.
    std::expected<void, std::string> set_window_rect(WindowHandle w, ScreenRect r) override {
        ++moves_;
        return x_.set_window_rect(w, r);
    }
    bool is_maximized(WindowHandle w) override { return x_.is_maximized(w); }
    void restore(WindowHandle w) override { x_.restore(w); }
    std::optional<ScreenRect> visible_frame_bounds(WindowHandle w) override {
        return x_.visible_frame_bounds(w);
    }
    std::optional<ScreenRect> work_area_of(WindowHandle w) override { return x_.work_area_of(w); }
    bool primary_button_down() override { return x_.primary_button_down(); }
    void move_window(WindowHandle w, std::int32_t x, std::int32_t y) override {
        x_.move_window(w, x, y);
    }

  private:
    platform::linux_os::X11Desktop x_;
    // Atomic because relayouts run on the threads the fixture starts, while the test body reads
    // the count from another thread.
    std::atomic<int> moves_{0};
};

// Compares the four edges, not the sizes, each within 2 pixels. Against {0, 0, 860, 984}, a frame
// {2, 0, 860, 984} passes with its right edge at 862, but {2, 0, 861, 984} fails because 863 is 3
// away. The sums are made in 64 bits so that a far-off frame cannot overflow them.
bool near(const ScreenRect& a, const ScreenRect& b) {
    auto close = [](std::int64_t p, std::int64_t q) { return std::abs(p - q) <= 2; };
    return close(a.left, b.left) && close(a.top, b.top) &&
           close(std::int64_t{a.left} + a.width, std::int64_t{b.left} + b.width) &&
           close(std::int64_t{a.top} + a.height, std::int64_t{b.top} + b.height);
}

// Puts the counting desktop into the panel's environment and runs its blocking tasks on real
// threads that are kept, so that a test can wait for a relayout to end before it looks at the
// result.
class PushOnX : public window::testing::PanelOnGtk {
  protected:
    void SetUp() override {
        PanelOnGtk::SetUp();
        desktop = std::make_shared<CountingDesktop>(display.name());
        env.relay_session = std::make_shared<relay_session::RelaySessionRecord>(3847);
        env.desktop = desktop;
        // The task may be handed over from a thread other than the test's, hence the lock. The
        // closure holds a bare pointer to the fixture, so it must not be called once the fixture
        // is gone.
        env.spawn_blocking = [this](std::function<void()> task) {
            std::lock_guard lock(threads_mutex);
            threads.emplace_back(std::move(task));
        };
        flags().set_boot_pending(true);
    }
    // The threads are joined while everything they use still exists. Destroying a std::thread that
    // is still joinable would end the whole program.
    void TearDown() override {
        join();
        PanelOnGtk::TearDown();
    }

    /// Waits for the relayouts started so far.
    void join() {
        // The list is taken under the lock but joined outside it: a running task that starts
        // another needs the same mutex and would otherwise deadlock with this wait. Threads added
        // after the swap are left for the next call.
        std::vector<std::thread> started;
        {
            std::lock_guard lock(threads_mutex);
            started.swap(threads);
        }
        for (auto& t : started) t.join();
    }

    // A failed ASSERT here leaves only this helper. The failure is recorded, but the caller goes
    // on to its next statement.
    void on_main(const framework::AppHandle& app, std::function<void()> fn) {
        ASSERT_TRUE(app.run_on_main_wait(std::move(fn), 10s));
    }
    /// push_toggle twice when push is on already: a fresh relayout.
    void push_toggle(const framework::AppHandle& app) {
        on_main(app, [&] { apply_window_control(app, WindowControl::PushToggle); });
    }

    std::shared_ptr<CountingDesktop> desktop;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
};

TEST_F(PushOnX, TheWorkWindowIsPushedBesideTheDockedPanel) {
    tovrel::testing::WindowFixture dock(WINDOW_FIXTURE_EXE, display.name(), R"([
        {"title": "Dock", "type": "dock", "strut": [0, 0, 0, 40], "x": 0, "y": 984,
         "width": 1280, "height": 40}])");
    ASSERT_TRUE(dock.ok());
    // The window manager takes in the dock's strut some time after the dock appears. Element 3 is
    // the height of the first work area: 1024 - 40 = 984. Starting the panel earlier could dock it
    // over the full screen height.
    ASSERT_TRUE(display.wait_until([&] {
        auto area = display.long_property(display.root(), "_NET_WORKAREA");
        return area.size() >= 4 && area[3] == 984;
    }));
    const int code = run_with_panel({}, [&](const framework::AppHandle& app) {
        on_main(app, [&] { show_or_create_sidepanel(app, 3847); });
        const auto panel = display.wait_for_window({.title = "Tovrel", .class_name = ""}, 20s);
        ASSERT_TRUE(panel);
        // Docked right over the full work-area height.
        ASSERT_TRUE(display.wait_until([&] {
            return desktop->window_rect(*panel) == ScreenRect{1280 - 420, 0, 420, 984};
        })) << "the panel did not dock";
        const ScreenRect beside{0, 0, 1280 - 420, 984};
        // The panel itself reserves no space: the work area stays 1280 wide, and the 860 pixels
        // left for the pushed window come from subtracting the panel's 420.
        EXPECT_EQ(desktop->work_area_of(*panel), (ScreenRect{0, 0, 1280, 984}));

        // kept_its_size marks a window that cannot take the free space, for which the number of
        // attempts is checked instead of the final frame.
        struct Case {
            const char* name;
            const char* window;
            bool maximized;
            bool kept_its_size;
        };
        // The free space is 860 wide, so the window with a minimum width of 1000 can never fit.
        const Case cases[] = {
            {"client-side shadows of 7 px",
             R"([{"title": "Shadowed", "gtk_frame_extents": [7, 7, 0, 7], "x": 300, "y": 200,
                  "width": 500, "height": 400}])",
             false, false},
            {"maximised", R"([{"title": "Big", "maximized": true}])", true, false},
            {"a minimum width of 1000",
             R"([{"title": "Wide", "min_size": [1000, 100], "x": 100, "y": 100, "width": 1000,
                  "height": 300}])",
             false, true},
        };
        // Push stays on from one case to the next, so every case after the first must switch it
        // off before switching it on again.
        bool push_on = false;
        for (const Case& c : cases) {
            tovrel::testing::WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(), c.window);
            ASSERT_TRUE(fixture.ok()) << c.name;
            const WindowHandle w = fixture.windows()[0];
            ASSERT_TRUE(display.wait_until([&] {
                return desktop->is_visible(w) && desktop->is_maximized(w) == c.maximized;
            })) << c.name;
            // Taken before the toggles, so a move made while switching push off would be counted
            // against the limits below too.
            const int moves_before = desktop->moves();
            if (push_on) push_toggle(app);  // off
            push_toggle(app);               // on: a relayout
            push_on = true;
            // The count is final only when the relayout threads have ended.
            join();
            if (c.kept_its_size) {
                // Tried once, then once more, then left as the window wants it.
                EXPECT_EQ(desktop->moves(), moves_before + 2) << c.name;
                const auto r = desktop->window_rect(w);
                ASSERT_TRUE(r) << c.name;
                EXPECT_GE(r->width, 1000) << c.name;
                continue;
            }
            // A maximised window's frame changes as it is restored, so its first move may miss
            // and take the one retry.
            EXPECT_GE(desktop->moves(), moves_before + 1) << c.name;
            // A single move for the shadowed window means its margins were already allowed for in
            // the first request, not corrected by a retry.
            EXPECT_LE(desktop->moves(), moves_before + (c.maximized ? 2 : 1)) << c.name;
            std::optional<ScreenRect> visible;
            // The window manager applies a move in its own time, hence the wait. The visible frame
            // leaves out the shadows: to show 860 x 984 at 0, 0, the shadowed window itself must
            // be 874 x 991 at -7, 0. The tolerance of 2 is too small to hide a forgotten margin of
            // 7.
            EXPECT_TRUE(display.wait_until([&] {
                visible = desktop->visible_frame_bounds(w);
                return visible && near(*visible, beside);
            })) << c.name
                << ": "
                << (visible
                        ? std::to_string(visible->left) + "," + std::to_string(visible->top) + " " +
                              std::to_string(visible->width) + "x" + std::to_string(visible->height)
                        : "unreadable");
            EXPECT_FALSE(desktop->is_maximized(w)) << c.name;
        }
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tovrel::window
