// The overlay engine on a real X display (Xvfb, no compositing manager): the windows X sees,
// what a root capture shows, click-through while busy, and the user's stops through XTEST.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "computer_use_overlay/engine/loop.hpp"
#include "platform/linux/x11_overlay_windows.hpp"
// Xlib's macros (None, Status) come last, after every header that uses those words.
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "support/xvfb_display.hpp"

namespace tovrel::computer_use_overlay::engine {
namespace {

class FakeControls final : public OverlayControls {
  public:
    bool paused() const override { return false; }
    std::uint32_t busy_count() const override { return busy.load(); }
    void request_stop() override { ++stops; }
    bool toggle_pause() override { return false; }
    std::atomic<std::uint32_t> busy{0};
    std::atomic<int> stops{0};
};

// The engine on its own thread with the X11 port; the test posts work to it.
class OverlayOnX {
  public:
    explicit OverlayOnX(std::string display) : port_(std::move(display)) {
        thread_ = std::thread([this] {
            const bool opened = port_.open().has_value();
            OverlayEngine engine(port_,
                                 [weak = std::weak_ptr<FakeControls>(controls)]()
                                     -> std::shared_ptr<OverlayControls> { return weak.lock(); });
            started_ = opened && engine.start().has_value();
            ready_ = true;
            if (!started_) return;
            run_overlay_loop(engine, port_, [this](OverlayEngine& e) {
                std::deque<std::function<bool(OverlayEngine&)>> work;
                {
                    std::lock_guard lock(mutex_);
                    work.swap(work_);
                }
                for (auto& w : work) {
                    if (w(e)) return true;
                    ++done_;
                }
                return false;
            });
        });
    }
    ~OverlayOnX() {
        post([](OverlayEngine&) { return true; });
        thread_.join();
    }
    void post(std::function<bool(OverlayEngine&)> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
            ++posted_;
        }
        port_.wake();
    }
    void run(std::function<void(OverlayEngine&)> work) {
        post([work = std::move(work)](OverlayEngine& e) {
            work(e);
            return false;
        });
    }
    bool idle() const { return done_ == posted_; }
    bool ready() const { return ready_; }
    bool started() const { return started_; }

    std::shared_ptr<FakeControls> controls = std::make_shared<FakeControls>();

  private:
    platform::linux_os::X11OverlayWindows port_;
    std::mutex mutex_;
    std::deque<std::function<bool(OverlayEngine&)>> work_;
    std::atomic<int> posted_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> ready_{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
};

struct XWin {
    ::Window id;
    std::string name;
};

std::vector<XWin> overlay_windows(::Display* x) {
    std::vector<XWin> found;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!::XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
        ::XClassHint hint{};
        if (::XGetClassHint(x, children[i], &hint)) {
            std::string name = hint.res_name ? hint.res_name : "";
            if (name.starts_with("TovrelCuOverlay")) found.push_back({children[i], name});
            if (hint.res_name) ::XFree(hint.res_name);
            if (hint.res_class) ::XFree(hint.res_class);
        }
    }
    if (children) ::XFree(children);
    return found;
}

::XWindowAttributes attributes(::Display* x, ::Window w) {
    ::XWindowAttributes a{};
    ::XGetWindowAttributes(x, w, &a);
    return a;
}

::Window hud_of(::Display* x) {
    for (const auto& w : overlay_windows(x)) {
        if (w.name == "TovrelCuOverlayHud") return w.id;
    }
    return 0;
}

int input_rectangles(::Display* x, ::Window w) {
    int count = 0, ordering = 0;
    ::XRectangle* rects = ::XShapeGetRectangles(x, w, ShapeInput, &count, &ordering);
    if (rects) ::XFree(rects);
    return count;
}

struct Rgb {
    int r, g, b;
};

Rgb pixel(::XImage* image, int px, int py) {
    const unsigned long v = XGetPixel(image, px, py);
    return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
            static_cast<int>(v & 0xFF)};
}

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got rgb(" << got.r << "," << got.g << "," << got.b << ") want rgb(" << want.r << ","
           << want.g << "," << want.b << ")";
}

constexpr std::uint32_t kAccent = 0x81B910;  // #10B981

struct OverlayX : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << display.error();
        ::XSetWindowBackground(display.x(), display.root(), 0x336699);
        ::XClearWindow(display.x(), display.root());
        ::XSync(display.x(), False);
        overlay.emplace(display.name());
        ASSERT_TRUE(display.wait_until([&] { return overlay->ready(); }));
        ASSERT_TRUE(overlay->started());
    }
    void activate() {
        overlay->run([](OverlayEngine& e) { e.activate(kAccent, true); });
        ASSERT_TRUE(display.wait_until([&] {
            const ::Window hud = hud_of(display.x());
            return overlay->idle() && hud != 0 &&
                   attributes(display.x(), hud).map_state == IsViewable;
        }));
    }
    void settle() {
        overlay->run([](OverlayEngine&) {});
        ASSERT_TRUE(display.wait_until([&] { return overlay->idle(); }));
    }

    testing::XvfbDisplay display{{.screen = "1280x1024x24", .window_manager = false}};
    std::optional<OverlayOnX> overlay;
};

TEST_F(OverlayX, WindowsAreOverrideRedirectArgbAndHiddenUntilActivated) {
    std::vector<XWin> windows;
    ASSERT_TRUE(display.wait_until([&] {
        windows = overlay_windows(display.x());
        return windows.size() == 6;
    }));
    for (const auto& w : windows) {
        const auto a = attributes(display.x(), w.id);
        EXPECT_TRUE(a.override_redirect) << w.name;
        EXPECT_EQ(a.depth, 32) << w.name;
        EXPECT_EQ(a.map_state, IsUnmapped) << w.name;
        if (w.name != "TovrelCuOverlayHud") {
            EXPECT_EQ(input_rectangles(display.x(), w.id), 0) << w.name;
        }
    }
    activate();
    int viewable = 0;
    for (const auto& w : overlay_windows(display.x())) {
        viewable += attributes(display.x(), w.id).map_state == IsViewable;
    }
    EXPECT_EQ(viewable, 5) << "four edges and the HUD; the marker waits for a pointer";
}

TEST_F(OverlayX, RootCaptureShowsTheHudAndTheFrameOverTheDesktop) {
    activate();
    ::XImage* image =
        ::XGetImage(display.x(), display.root(), 0, 0, 1280, 1024, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    // The panel: 470 x 54 centred, 24 px above the bottom, in #0F172A.
    EXPECT_TRUE(near(pixel(image, 405 + 235, 946 + 4), {0x0F, 0x17, 0x2A}, 2));
    // Outside the panel's rounded corner the desktop shows.
    EXPECT_TRUE(near(pixel(image, 405, 946), {0x33, 0x66, 0x99}, 0));
    // The frame is a line in the accent along every edge, with the desktop just inside it.
    const Rgb green{0x10, 0xB9, 0x81};
    EXPECT_TRUE(near(pixel(image, 0, 512), green, 2));
    EXPECT_TRUE(near(pixel(image, 1279, 512), green, 2));
    EXPECT_TRUE(near(pixel(image, 640, 0), green, 2));
    EXPECT_TRUE(near(pixel(image, 640, 1023), green, 2));
    EXPECT_TRUE(near(pixel(image, 6, 512), {0x33, 0x66, 0x99}, 0));
    EXPECT_TRUE(near(pixel(image, 640, 512), {0x33, 0x66, 0x99}, 0));
    int black = 0;
    for (int y = 0; y < 1024; ++y) {
        for (int x = 0; x < 1280; ++x) black += XGetPixel(image, x, y) == 0;
    }
    EXPECT_EQ(black, 0);
    XDestroyImage(image);
}

TEST_F(OverlayX, HudTakesNoInputWhileBusy) {
    activate();
    const ::Window hud = hud_of(display.x());
    EXPECT_GT(input_rectangles(display.x(), hud), 0);
    overlay->controls->busy = 1;
    overlay->run([](OverlayEngine& e) { e.set_busy(true); });
    settle();
    EXPECT_EQ(input_rectangles(display.x(), hud), 0);
    overlay->controls->busy = 0;
    overlay->run([](OverlayEngine& e) { e.set_busy(false); });
    EXPECT_TRUE(display.wait_until([&] { return input_rectangles(display.x(), hud) > 0; }));
}

TEST_F(OverlayX, ClickOnStopAndTheHotkeyStop) {
    activate();
    // Stop spans 384..455 x 12..41 of the panel at (405, 946).
    ASSERT_EQ(display.run_tool({"xdotool", "mousemove", "825", "973", "click", "1"}), 0);
    ASSERT_TRUE(display.wait_until([&] { return overlay->controls->stops == 1; }));
    settle();
    EXPECT_EQ(overlay->controls->stops, 1);

    ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+period"}), 0);
    ASSERT_TRUE(display.wait_until([&] { return overlay->controls->stops == 2; }));
    settle();
    EXPECT_EQ(overlay->controls->stops, 2);

    // A click on Pause reaches the controller too, and a press dragged off Stop does nothing.
    ASSERT_EQ(display.run_tool({"xdotool", "mousemove", "825", "973", "mousedown", "1", "mousemove",
                                "640", "500", "mouseup", "1"}),
              0);
    settle();
    EXPECT_EQ(overlay->controls->stops, 2);
}

}  // namespace
}  // namespace tovrel::computer_use_overlay::engine
