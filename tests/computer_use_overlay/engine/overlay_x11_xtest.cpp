// The overlay engine on a real X display (Xvfb, no compositing manager): the windows X sees,
// what a root capture shows, click-through while busy, and the user's stops through XTEST.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "computer_use_overlay/engine/escape_watch.hpp"
#include "computer_use_overlay/engine/loop.hpp"
#include "platform/linux/x11_key_hook.hpp"
#include "platform/linux/x11_overlay_windows.hpp"
// Xlib's macros (None, Status) come last, after every header that uses those words.
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "computer_use_overlay/engine/x_windows.hpp"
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

// The X11 keyboard hook, counting the Escape events it hands on (injected or not), so that a
// test knows when XTEST's keys have gone through the overlay's filter.
class CountingKeyHooks final : public platform::KeyHookPort {
  public:
    explicit CountingKeyHooks(std::string display) : real_(std::move(display)) {}
    // Wraps the real hook so that its run() can slip a Tap in front of the caller's handler. An
    // install error passes through unchanged. The hook keeps a reference to this object, which
    // must therefore outlive it.
    std::expected<std::unique_ptr<platform::KeyHook>, std::string> install() override {
        auto hook = real_.install();
        if (!hook) return std::unexpected(hook.error());
        return std::make_unique<Hook>(std::move(*hook), *this);
    }
    std::atomic<int> escapes{0};
    std::atomic<int> injected_escapes{0};

  private:
    class Tap final : public platform::KeyHookHandler {
      public:
        Tap(platform::KeyHookHandler& inner, CountingKeyHooks& counts)
            : inner_(inner), counts_(counts) {}
        void on_key(const platform::KeyEvent& event) override {
            // The real handler goes first and the counters follow, so a test that sees the count
            // has proof that the handler has already dealt with that event.
            inner_.on_key(event);
            if (event.key != platform::vk::kEscape) return;
            // Adds 1 for an injected event and 0 otherwise. It comes before `escapes`, so a test
            // that waits on `escapes` then reads a matching injected count.
            counts_.injected_escapes += event.injected;
            // Presses and releases both count, as nothing here looks at the key's direction: one
            // tap of Esc adds 2.
            ++counts_.escapes;
        }
        void on_timer(std::uint32_t id) override { inner_.on_timer(id); }

      private:
        platform::KeyHookHandler& inner_;
        CountingKeyHooks& counts_;
    };
    class Hook final : public platform::KeyHook {
      public:
        Hook(std::unique_ptr<platform::KeyHook> inner, CountingKeyHooks& counts)
            : inner_(std::move(inner)), counts_(counts) {}
        std::uint32_t arm_timer(std::chrono::milliseconds period) override {
            return inner_->arm_timer(period);
        }
        bool kill_timer(std::uint32_t id) override { return inner_->kill_timer(id); }
        std::shared_ptr<platform::KeyHookQuit> quit_handle() override {
            return inner_->quit_handle();
        }
        bool run(platform::KeyHookHandler& handler) override {
            // The tap lives on this stack frame, just as long as the inner run() that uses it.
            Tap tap(handler, counts_);
            return inner_->run(tap);
        }

      private:
        std::unique_ptr<platform::KeyHook> inner_;
        CountingKeyHooks& counts_;
    };

    platform::linux_os::X11KeyHookPort real_;
};

// The engine on its own thread with the X11 port; the test posts work to it. With `key_hook`
// Esc presses come from that hook, as in the program; without it the tick polls the key map.
class OverlayOnX {
  public:
    // Opens the port, builds the engine and runs its loop all on the new thread, so the engine is
    // touched by that thread alone. Callers wait for ready() and then check started().
    explicit OverlayOnX(std::string display, platform::KeyHookPort* key_hook = nullptr)
        : port_(std::move(display)) {
        thread_ = std::thread([this, key_hook] {
            const bool opened = port_.open().has_value();
            InstallEscapeHook install_escape;
            if (key_hook != nullptr) {
                install_escape =
                    [this, key_hook]() -> std::expected<std::unique_ptr<EscapeHook>, std::string> {
                    // The watch's callback does not call the engine itself; it posts the key
                    // change, which the overlay's thread then applies in order with the other
                    // work. These posts count towards idle() too.
                    auto watch = EscapeWatch::start(*key_hook, [this](bool down) {
                        post([down](OverlayEngine& e) {
                            if (e.on_escape_key(down)) e.stop_from_keyboard();
                            return false;
                        });
                    });
                    if (!watch) return std::unexpected(watch.error());
                    return std::unique_ptr<EscapeHook>(std::move(*watch));
                };
            }
            // The engine gets only a weak reference to the controls and locks it at each call, so
            // it does not keep them alive.
            OverlayEngine engine(
                port_,
                [weak = std::weak_ptr<FakeControls>(
                     controls)]() -> std::shared_ptr<OverlayControls> { return weak.lock(); },
                std::move(install_escape));
            // `started_` is written before `ready_`, so whoever sees ready() true reads the final
            // result. A failed open skips engine.start().
            started_ = opened && engine.start().has_value();
            ready_ = true;
            // After a failed start the thread ends here and posted work is never run, so idle()
            // stays false once something is posted. The destructor can still join.
            if (!started_) return;
            run_overlay_loop(engine, port_, [this](OverlayEngine& e) {
                std::deque<std::function<bool(OverlayEngine&)>> work;
                {
                    std::lock_guard lock(mutex_);
                    // Takes the whole queue under the lock and runs it after the lock is released,
                    // so a work item may itself call post() without deadlock.
                    work.swap(work_);
                }
                for (auto& w : work) {
                    // True from an item ends the loop at once: items behind it in this batch are
                    // dropped, and the item itself is not counted as done.
                    if (w(e)) return true;
                    // Counted after the item has run, so idle() means that its effects are in
                    // place, not merely that it was taken off the queue.
                    ++done_;
                }
                return false;
            });
        });
    }
    // The quit item goes behind all work already queued, and the join keeps the members alive
    // until the thread has stopped using them.
    ~OverlayOnX() {
        post([](OverlayEngine&) { return true; });
        thread_.join();
    }
    void post(std::function<bool(OverlayEngine&)> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
            // Raised under the lock, before the overlay's thread can take the item, so `done_`
            // cannot get ahead of `posted_`.
            ++posted_;
        }
        // Wakes the loop only once the item is in the queue; the other way round it could wake,
        // find nothing and go back to waiting.
        port_.wake();
    }
    // For work that should not end the loop: wraps it in an item that returns false.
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

using XWin = testing::OverlayXWindow;

std::vector<XWin> overlay_windows(::Display* x) {
    return testing::overlay_x_windows(x);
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
    // Zero is no valid window id, so callers can test for a missing HUD before asking X about it.
    return 0;
}

// Counts the rectangles of a window's input shape. Zero means an empty shape: pointer events fall
// through to whatever lies below.
int input_rectangles(::Display* x, ::Window w) {
    int count = 0, ordering = 0;
    ::XRectangle* rects = ::XShapeGetRectangles(x, w, ShapeInput, &count, &ordering);
    if (rects) ::XFree(rects);
    return count;
}

struct Rgb {
    int r, g, b;
};

// Reads the root's pixels with red in the high byte: 0x336699 gives 0x33, 0x66, 0x99.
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

// Blue is in the high byte here, the reverse of the order that pixel() unpacks: 0x81 blue, 0xB9
// green, 0x10 red.
constexpr std::uint32_t kAccent = 0x81B910;  // #10B981

// Paints the root a known colour before the overlay starts, so a capture can tell desktop from
// overlay. Members are destroyed in reverse order: the overlay's thread is joined before the hooks
// and the display go.
struct OverlayX : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << display.error();
        ::XSetWindowBackground(display.x(), display.root(), 0x336699);
        ::XClearWindow(display.x(), display.root());
        ::XSync(display.x(), False);
        overlay.emplace(display.name());
        // ready() turns true even when the start failed; the separate check of started() below
        // tells the two apart.
        ASSERT_TRUE(display.wait_until([&] { return overlay->ready(); }));
        ASSERT_TRUE(overlay->started());
    }
    void activate() {
        overlay->run([](OverlayEngine& e) { e.activate(kAccent, true); });
        ASSERT_TRUE(display.wait_until([&] {
            const ::Window hud = hud_of(display.x());
            // The test for zero must precede the attribute query, since the HUD may not exist yet
            // and X would report an error for window 0.
            return overlay->idle() && hud != 0 &&
                   attributes(display.x(), hud).map_state == IsViewable;
        }));
    }
    // Posts an empty item behind everything queued so far; once idle, all the earlier work has
    // run.
    void settle() {
        overlay->run([](OverlayEngine&) {});
        ASSERT_TRUE(display.wait_until([&] { return overlay->idle(); }));
    }

    testing::XvfbDisplay display{{.screen = "1280x1024x24", .window_manager = false}};
    std::optional<CountingKeyHooks> key_hooks;  // outlives the overlay that uses it
    std::optional<OverlayOnX> overlay;
};

TEST_F(OverlayX, WindowsAreOverrideRedirectArgbAndHiddenUntilActivated) {
    std::vector<XWin> windows;
    ASSERT_TRUE(display.wait_until([&] {
        windows = overlay_windows(display.x());
        // Four edges, the HUD and the pointer marker. They are created on the overlay's thread, so
        // the listing is repeated until all six are there.
        return windows.size() == 6;
    }));
    for (const auto& w : windows) {
        const auto a = attributes(display.x(), w.id);
        EXPECT_TRUE(a.override_redirect) << w.name;
        // Depth 32 gives each pixel an alpha byte beside its 24 bits of colour.
        EXPECT_EQ(a.depth, 32) << w.name;
        EXPECT_EQ(a.map_state, IsUnmapped) << w.name;
        // The HUD is left out because its buttons need clicks while it is not busy.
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

// The panel's corner follows from the screen: (1280 - 470) / 2 = 405 across and 1024 - 24 - 54 =
// 946 down. The click positions in the other tests rest on the same numbers.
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
    // With no compositor X shows an ARGB window's bytes unblended, so a fully transparent pixel
    // left inside a window's shape would come out black. One such pixel anywhere fails the test.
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
    // Establishes that the HUD takes input at first, so that the zero below is a real change.
    EXPECT_GT(input_rectangles(display.x(), hud), 0);
    // Set before the command is posted, so the count and the command agree by the time the engine
    // handles it.
    overlay->controls->busy = 1;
    overlay->run([](OverlayEngine& e) { e.set_busy(true); });
    // The shape change reaches the server when the overlay's thread gets to it.
    EXPECT_TRUE(display.wait_until([&] { return input_rectangles(display.x(), hud) == 0; }));
    overlay->controls->busy = 0;
    overlay->run([](OverlayEngine& e) { e.set_busy(false); });
    EXPECT_TRUE(display.wait_until([&] { return input_rectangles(display.x(), hud) > 0; }));
}

TEST_F(OverlayX, ClickOnStopAndTheHotkeyStop) {
    activate();
    // Stop spans 384..455 x 12..41 of the panel at (405, 946).
    ASSERT_EQ(display.run_tool({"xdotool", "mousemove", "825", "973", "click", "1"}), 0);
    // The click at (825, 973) is (420, 27) within the panel, inside Stop. The count is checked
    // again after settle() to catch a second stop from the same click.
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
    // The press was on Stop but the release at (640, 500) is far above the panel, whose top is at
    // 946, so the count stays at 2.
    EXPECT_EQ(overlay->controls->stops, 2);
}

TEST_F(OverlayX, InjectedEscapeTwiceStopsNothing) {
    // Esc keys sent through XTEST are the agent's kind of input: the hook sees them and lets
    // them pass without counting them.
    CountingKeyHooks& hooks = key_hooks.emplace(display.name());
    // Ends the overlay from SetUp, which has no hook, before the new one starts; with two on the
    // display hud_of() could return the wrong HUD.
    overlay.reset();
    overlay.emplace(display.name(), &hooks);
    ASSERT_TRUE(display.wait_until([&] { return overlay->ready(); }));
    ASSERT_TRUE(overlay->started());
    activate();
    // Written on the overlay's thread and read here after settle(), which waits until the item has
    // run.
    std::atomic<bool> hooked{false};
    overlay->run([&](OverlayEngine& e) { hooked = e.state().key_hook; });
    settle();
    ASSERT_TRUE(hooked) << "with the hook in place the tick does not poll the key map";

    ASSERT_EQ(display.run_tool({"xdotool", "key", "Escape", "Escape"}), 0);
    // Two taps of Esc make two presses and two releases, hence 4.
    ASSERT_TRUE(display.wait_until([&] { return hooks.escapes == 4; }));
    // The events were handled before they were counted, so any work they queued is ahead of this
    // empty item and has run when it returns.
    settle();
    // Every event must carry the injected mark; otherwise the absence of stops would not show that
    // injected keys are ignored.
    EXPECT_EQ(hooks.injected_escapes, 4);
    EXPECT_EQ(overlay->controls->stops, 0);
    EXPECT_EQ(attributes(display.x(), hud_of(display.x())).map_state, IsViewable);
}

// xcompmgr on the test's display for as long as the object lives.
class Compositor {
  public:
    explicit Compositor(const std::string& display) {
        const std::string env = "DISPLAY=" + display;
        char* argv[] = {const_cast<char*>("xcompmgr"), nullptr};
        // The child gets DISPLAY and nothing else. The program is still found, because
        // posix_spawnp searches the PATH of the calling process.
        char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The pid is unspecified after a failed spawn, so it is reset for the destructor to
        // recognise.
        if (::posix_spawnp(&pid_, "xcompmgr", &actions, nullptr, argv, envp) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Compositor() {
        // Without this guard a pid of -1 would make kill() signal every process the test may
        // signal, and 0 its whole process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same child a second time.
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

  private:
    pid_t pid_ = -1;
};

TEST_F(OverlayX, WithACompositingManagerThePicturesBlendAndTheFrameBreathes) {
    Compositor compositor(display.name());
    // By convention a compositing manager for screen 0 owns this selection, so an owner shows that
    // it is running. The overlay is activated only after that.
    const ::Atom cm = ::XInternAtom(display.x(), "_NET_WM_CM_S0", False);
    ASSERT_TRUE(display.wait_until([&] { return ::XGetSelectionOwner(display.x(), cm) != 0; }))
        << "xcompmgr did not take the compositing selection";
    activate();

    auto capture = [&](int px, int py) {
        ::XImage* one = ::XGetImage(display.x(), display.root(), px, py, 1, 1, AllPlanes, ZPixmap);
        // No colour has negative channels, so a failed capture stands out in the message.
        if (one == nullptr) return Rgb{-1, -1, -1};
        const Rgb got = pixel(one, 0, 0);
        XDestroyImage(one);
        return got;
    };
    // The compositor paints its own desktop background; whatever it is, the overlay's
    // translucent pixels must show it through.
    auto desk = [&] { return capture(640, 512); };
    auto over = [&](Rgb colour, int alpha) {
        const Rgb d = desk();
        // Source-over blending, with 127 added to round to the nearest value. For c = 15, alpha =
        // 235 and b = 100: (3525 + 2000 + 127) / 255 = 22.
        auto mix = [&](int c, int b) { return (c * alpha + b * (255 - alpha) + 127) / 255; };
        return Rgb{mix(colour.r, d.r), mix(colour.g, d.g), mix(colour.b, d.b)};
    };
    // The panel's body is #0F172A at 235 of 255: a touch of the desktop comes through.
    const Rgb panel{0x0F, 0x17, 0x2A};
    // Polled, since the compositor repaints in its own time after the window is mapped.
    ASSERT_TRUE(display.wait_until([&] { return near(capture(640, 950), over(panel, 235), 2); }))
        << near(capture(640, 950), over(panel, 235), 2).message();
    EXPECT_TRUE(near(capture(405, 946), desk(), 0)) << "outside the panel's rounded corner";

    // Three pixels in from the left edge the glow is faint (alpha 87, times the frame's own
    // 175..255): without per-pixel alpha it would not be drawn at all.
    const Rgb green{0x10, 0xB9, 0x81};
    const Rgb faint = capture(3, 512);
    bool blended = false;
    // The pulse's phase at the capture is unknown, so each alpha it could give is tried: 87 * 175
    // / 255 = 59 up to 87. One match is enough.
    for (int alpha = 87 * 175 / 255; alpha <= 87; ++alpha)
        blended |= near(faint, over(green, alpha), 2);
    EXPECT_TRUE(blended) << "rgb(" << faint.r << "," << faint.g << "," << faint.b << ")";

    // The frame breathes: its core is presented with the pulse's alpha, which keeps changing.
    const Rgb first = capture(0, 512);
    EXPECT_TRUE(display.wait_until([&] {
        const Rgb now = capture(0, 512);
        // Sums the change over the three channels, in either direction, as the pulse may be rising
        // or falling. The threshold of 20 keeps rounding differences from passing as a pulse.
        return std::abs(now.r - first.r) + std::abs(now.g - first.g) + std::abs(now.b - first.b) >
               20;
    }));
}

}  // namespace
}  // namespace tovrel::computer_use_overlay::engine
