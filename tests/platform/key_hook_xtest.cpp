// The X11 keyboard hook on a private display: keys sent through XTEST arrive as injected raw
// events named by their virtual keys, a keycode rebound to Control_R is right Control at once,
// timers tick until killed, and the quit handle ends the loop from another thread.

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <thread>

#include "base/runtime.hpp"
#include "platform/linux/x11_key_hook.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::platform::linux_os {
namespace {

using namespace std::chrono_literals;

// Each test puts the hook on a thread of its own and talks to it from the test's thread. Keys go
// in through a second X connection, and what the hook's handler is told comes back as records on a
// channel, in the order the handler was called. A one-shot channel hands back the quit handle once
// the hook is installed and set up, so no key is sent before that. A test then ends the loop
// through that handle and joins the thread before it reads how the loop ended.
struct Seen {
    // Tells which field below counts: `key` when false, `timer` when true. The other keeps its
    // default.
    bool is_tick = false;
    KeyEvent key;
    std::uint32_t timer = 0;
};

class Recorder final : public KeyHookHandler {
  public:
    Recorder(runtime::UnboundedSender<Seen> out, std::function<void(std::uint32_t)> tick)
        : out_(std::move(out)), tick_(std::move(tick)) {}
    void on_key(const KeyEvent& event) override { (void)out_.send(Seen{.key = event}); }
    void on_timer(std::uint32_t id) override {
        (void)out_.send(Seen{.is_tick = true, .key = {}, .timer = id});
        // Runs after the tick is sent, so a timer armed in here can only show up behind the tick
        // that armed it.
        if (tick_) tick_(id);
    }

  private:
    runtime::UnboundedSender<Seen> out_;
    std::function<void(std::uint32_t)> tick_;
};

using Setup = std::function<void(KeyHook&)>;
using Tick = std::function<void(KeyHook&, std::uint32_t)>;

// A hook installed and run on a thread of its own, as the program runs it.
struct RunningHook {
    // Returns once the hook is installed and `setup` has run, or after 10 s. A failed install and
    // a timeout both leave `quit` null, which is why the tests check it first.
    explicit RunningHook(const std::string& display, Setup setup = {}, Tick tick = {}) {
        auto [tx, rx] = runtime::UnboundedChannel<Seen>();
        seen = std::move(rx);
        auto [ready_tx, ready_rx] = runtime::OneShot<std::shared_ptr<KeyHookQuit>>();
        thread = std::jthread([display, setup, tick, out = std::move(tx),
                               ready = std::move(ready_tx), this]() mutable {
            auto hook = X11KeyHookPort(display).install();
            if (!hook) {
                // Answers at once, so that a refused install does not cost the constructor its
                // full 10 s wait.
                ready.send(nullptr);
                return;
            }
            // Runs on the hook's thread but before the ready message, so what `setup` writes can
            // be read as soon as the constructor returns.
            if (setup) setup(**hook);
            Recorder recorder(std::move(out), [&](std::uint32_t id) {
                if (tick) tick(**hook, id);
            });
            // Has to come before `run`, which blocks this thread until the loop ends.
            ready.send((*hook)->quit_handle());
            ended_by_quit = (*hook)->run(recorder);
        });
        quit = ready_rx.recv_for(10s).value_or(nullptr);
    }
    // The jthread member joins when it is destroyed, right after this body, and the loop does not
    // look at its stop token. Without the quit that join would never return.
    ~RunningHook() {
        if (quit) quit->quit();
    }

    std::optional<Seen> next() {
        auto got = seen.recv_for(10s);
        if (!got) return std::nullopt;
        return *got;
    }

    runtime::Receiver<Seen> seen;
    std::shared_ptr<KeyHookQuit> quit;
    std::atomic<bool> ended_by_quit{false};
    // Declared last so that it is destroyed, and thereby joined, first: the thread still writes
    // `ended_by_quit` through `this`.
    std::jthread thread;
};

// XTEST requests on a connection of the test's own, by keycode.
struct Faker {
    explicit Faker(const std::string& display) : conn(xcb_connect(display.c_str(), nullptr)) {}
    ~Faker() { xcb_disconnect(conn); }
    void key(std::uint8_t keycode, bool down) {
        xcb_test_fake_input(conn, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        // xcb only buffers the request; unflushed, the key would stay in this process and `next`
        // would run into its timeout.
        xcb_flush(conn);
    }
    xcb_connection_t* conn;
};

// Gives 0 when no key carries the keysym, so callers check for that. X keycodes end at 255, so the
// cast loses nothing.
std::uint8_t keycode_of(testing::XvfbDisplay& display, unsigned long keysym) {
    return static_cast<std::uint8_t>(::XKeysymToKeycode(display.x(), keysym));
}

TEST(X11KeyHook, XTestKeysArriveAsInjectedRawEventsNamedByVirtualKey) {
    testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    RunningHook hook(display.name());
    ASSERT_NE(hook.quit, nullptr);
    Faker faker(display.name());

    struct Case {
        unsigned long keysym;
        std::uint16_t vk;
    };
    // The virtual key names the key, not the character: 'c' is 0x63 as a keysym but 0x43, the
    // capital's code, as a virtual key.
    const Case cases[] = {{0xFFE4, vk::kRightControl},
                          {0xFFE3, vk::kLeftControl},
                          {'c', 0x43},
                          {0xFF1B, vk::kEscape},
                          {0xFFE1, 0xA0}};
    for (const auto& [keysym, expected] : cases) {
        const std::uint8_t keycode = keycode_of(display, keysym);
        ASSERT_NE(keycode, 0) << keysym;
        // Each press is released before the next case, so no Control is still held when 'c' is
        // sent.
        for (bool down : {true, false}) {
            faker.key(keycode, down);
            auto seen = hook.next();
            ASSERT_TRUE(seen.has_value()) << keysym;
            ASSERT_FALSE(seen->is_tick);
            EXPECT_EQ(seen->key, (KeyEvent{.key = expected, .down = down, .injected = true}))
                << std::hex << keysym << " " << seen->key.key;
        }
    }
    hook.quit->quit();
    // `ended_by_quit` is set only after `run` returns, so it must not be read before this join.
    hook.thread.join();
    EXPECT_TRUE(hook.ended_by_quit);
}

TEST(X11KeyHook, AKeycodeReboundToRightControlIsRightControlOnceTheKeymapChanges) {
    testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    RunningHook hook(display.name());
    ASSERT_NE(hook.quit, nullptr);
    Faker faker(display.name());
    // Looked up before the rebinding, after which this keycode no longer carries 'q'.
    const std::uint8_t keycode = keycode_of(display, 'q');
    ASSERT_NE(keycode, 0);

    faker.key(keycode, true);
    faker.key(keycode, false);
    // Both events are taken before the keymap changes, so they are certain to have been named by
    // the old one.
    for (int i = 0; i < 2; ++i) {
        auto seen = hook.next();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->key.key, 0x51);
    }

    ASSERT_EQ(
        display.run_tool({"xmodmap", "-e", "keycode " + std::to_string(keycode) + " = Control_R"}),
        0);
    // The hook reads the new keymap when the server announces it, before the next key.
    faker.key(keycode, true);
    faker.key(keycode, false);
    for (bool down : {true, false}) {
        auto seen = hook.next();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->key, (KeyEvent{.key = vk::kRightControl, .down = down, .injected = true}));
    }
}

TEST(X11KeyHook, TimersTickUntilKilledAndQuitEndsTheLoop) {
    testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    // Written on the hook's thread, so they are declared before `hook`, whose destructor joins
    // that thread while they still exist.
    std::uint32_t fast = 0, slow = 0, probe = 0;
    int fast_ticks = 0;
    // The fast timer is killed on its third tick and a probe of the same period armed; had the
    // kill failed, fast ticks would show up between the probe's.
    RunningHook hook(
        display.name(),
        [&](KeyHook& h) {
            fast = h.arm_timer(5ms);
            slow = h.arm_timer(1h);
        },
        [&](KeyHook& h, std::uint32_t id) {
            // The third tick is already recorded here, so exactly three fast ticks precede the
            // probe's. The second kill returns false because the id is no longer armed.
            if (id == fast && ++fast_ticks == 3) {
                EXPECT_TRUE(h.kill_timer(fast));
                EXPECT_FALSE(h.kill_timer(fast));
                probe = h.arm_timer(5ms);
            }
        });
    ASSERT_NE(hook.quit, nullptr);
    ASSERT_NE(fast, 0u);
    ASSERT_NE(slow, 0u);
    ASSERT_NE(fast, slow);
    std::vector<std::uint32_t> ticks;
    for (int i = 0; i < 6; ++i) {
        auto seen = hook.next();
        ASSERT_TRUE(seen.has_value());
        ASSERT_TRUE(seen->is_tick);
        ticks.push_back(seen->timer);
    }
    EXPECT_NE(probe, 0u);
    EXPECT_EQ(ticks, (std::vector{fast, fast, fast, probe, probe, probe}));
    hook.quit->quit();
    hook.thread.join();
    EXPECT_TRUE(hook.ended_by_quit);
}

TEST(X11KeyHook, WithoutADisplayInstallingIsRefused) {
    // The bad name shows up as an error value from `install`, not as an exception or a hook that
    // fails later.
    auto hook = X11KeyHookPort("unix:/nonexistent/display").install();
    ASSERT_FALSE(hook.has_value());
    EXPECT_EQ(hook.error(), "cannot connect to the X display");
}

}  // namespace
}  // namespace tovrel::platform::linux_os
