// The overlay engine on the simulated desktop with a manual clock: commands, the tick, the HUD's
// pointer handling and the keyboard's stop paths, driven call by call on the test's thread.

#include "computer_use_overlay/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.hpp"
#include "platform/sim/sim_overlay_windows.hpp"

namespace tovrel::computer_use_overlay::engine {
namespace {

using namespace std::chrono_literals;
using platform::OverlayEvent;
using Kind = platform::OverlayEvent::Kind;

// Plays the controller's side for the engine: tests set the pause flag and the busy count
// directly, and read back how many stops and toggles the engine asked for.
class FakeControls final : public OverlayControls {
  public:
    bool paused() const override { return paused_flag.load(); }
    std::uint32_t busy_count() const override { return busy.load(); }
    void request_stop() override { ++stops; }
    bool toggle_pause() override {
        ++toggles;
        // exchange returns the old flag, so its negation is the new state: a toggle from running
        // stores true, gets false back and returns true.
        return !paused_flag.exchange(!paused_flag.load());
    }
    std::atomic<bool> paused_flag{false};
    std::atomic<std::uint32_t> busy{0};
    std::atomic<int> stops{0};
    std::atomic<int> toggles{0};
};

struct Fixture : ::testing::Test {
    Fixture() {
        // The screen is set before the engine starts; the pixel positions expected in the tests
        // below are worked out for 1920 x 1080 at scale 1.
        port.set_screen(1920, 1080);
        EXPECT_TRUE(engine.start().has_value());
    }
    void advance(std::chrono::milliseconds d) { clock.advance(d); }
    // Ticks every 33 ms until `total` has passed, as the thread's timer would.
    TickResult run_for(std::chrono::milliseconds total) {
        const auto end = clock.now() + total;
        TickResult last = TickResult::Nothing;
        while (clock.now() < end) {
            // The last step is shortened so that the clock lands exactly on the end: 200 ms is six
            // ticks of 33 ms and one of 2 ms.
            clock.advance(std::min<std::chrono::nanoseconds>(kTickPeriod, end - clock.now()));
            last = engine.tick();
            // A result other than Nothing ends the run early, which leaves the clock short of the
            // full total.
            if (last != TickResult::Nothing) return last;
        }
        return last;
    }
    platform::sim::SimOverlayWindows::Window hud() const {
        // This is a copy of the window as it is now, so call hud() again after a change instead of
        // keeping the result.
        return *port.window(engine.state().hud_window);
    }
    void event(Kind kind, std::int32_t x = 0, std::int32_t y = 0) {
        engine.on_overlay_event(
            {.kind = kind, .window = engine.state().hud_window, .x = x, .y = y});
    }

    // Members are built in this order and destroyed in reverse, so the clock and the port outlive
    // the engine that uses them.
    runtime::ManualClock clock;
    platform::sim::SimOverlayWindows port{clock};
    std::shared_ptr<FakeControls> controls = std::make_shared<FakeControls>();
    // The engine gets a weak pointer, and the controls member is the one lasting owner. A test can
    // therefore make the controller vanish with controls.reset(), after which this callback
    // returns null.
    OverlayEngine engine{
        port, [weak = std::weak_ptr<FakeControls>(controls)]() -> std::shared_ptr<OverlayControls> {
            return weak.lock();
        }};
};

TEST_F(Fixture, ActivateShowsEdgesAndHudAndDeactivateHidesThem) {
    // The accent carries red in its low byte: 0x81B910 is the colour #10B981.
    engine.activate(0x81B910, true);
    const auto& s = engine.state();
    for (const auto& edge : s.edges) {
        const auto w = port.window(edge.window);
        EXPECT_TRUE(w->mapped);
        EXPECT_EQ(w->alpha, 220);
    }
    EXPECT_EQ(port.window(s.edges[1].window)->y, 1080 - 18);
    EXPECT_TRUE(hud().mapped);
    // A HUD 470 px wide, centred on 1920 px, starts at (1920 - 470) / 2 = 725.
    EXPECT_EQ(hud().x, 725);
    EXPECT_EQ(hud().y, 1080 - 54 - 24);
    EXPECT_FALSE(hud().click_through);
    EXPECT_TRUE(port.hotkey_grabbed());
    ASSERT_TRUE(s.next_tick.has_value());

    engine.deactivate();
    // This walks through all windows the port knows, so the pointer marker is covered along with
    // the edges and the HUD.
    for (auto id : port.windows()) EXPECT_FALSE(port.window(id)->mapped) << id;
    EXPECT_FALSE(port.hotkey_grabbed());
    EXPECT_FALSE(engine.state().next_tick.has_value());
}

TEST_F(Fixture, HudTextsAreDrawnInTheirRectanglesWithTheirStyles) {
    // The port logs texts in the order they are drawn. Taking the log's size before an action and
    // passing it here gives just the texts that the action drew.
    auto drawn_since = [&](std::size_t from) {
        std::vector<std::string> out;
        const auto texts = port.texts();
        for (std::size_t i = from; i < texts.size(); ++i) out.push_back(texts[i].text);
        return out;
    };
    const std::string hint =
        "Ctrl+Shift+. or Esc\u00D7"
        "2 to stop";
    engine.activate(0x81B910, true);
    EXPECT_EQ(drawn_since(0),
              (std::vector<std::string>{"Tovrel is controlling your PC", hint, "Pause", "Stop"}));
    const auto texts = port.texts();
    // Stop is drawn last, as the list above shows, so the log's last entry belongs to it.
    const auto& stop = texts.back();
    // The button is 72 px wide from x 384. Its text is inset by 22 px on the left and 6 px on the
    // right, which leaves 44 px from x 406.
    EXPECT_EQ(stop.rect, (platform::OverlayArea{384 + 22, 12, 72 - 28, 30}));
    EXPECT_TRUE(stop.style.centred);
    EXPECT_EQ(stop.style.weight, 700);

    // A repaint draws again only the texts that changed; the others are blended from the mask.
    std::size_t before = port.texts().size();
    // The spaces around the label are trimmed, and the hint behind it loses its "to stop". Title
    // and buttons keep their texts, so they are not drawn again.
    engine.set_label("  Clicking Save ");
    EXPECT_EQ(drawn_since(before), (std::vector<std::string>{"Clicking Save  \u00B7  Ctrl+Shift+. "
                                                             "or Esc\u00D7"
                                                             "2"}));
    before = port.texts().size();
    const int presents = hud().presents;
    run_for(200ms);
    // At least two presents are needed here, so the HUD must be animating on its ticks while the
    // text log stays the same size.
    EXPECT_GT(hud().presents, presents + 1);
    EXPECT_EQ(port.texts().size(), before);

    before = port.texts().size();
    engine.set_paused(true);
    // While paused, the plain hint takes the place of the label. Stop is missing from the list
    // because its text did not change.
    EXPECT_EQ(drawn_since(before),
              (std::vector<std::string>{"Paused \u2014 You have control", hint, "Resume"}));
}

TEST(OverlayEngineText, TheHudPictureDependsOnItsStateNotOnEarlierRepaints) {
    // At scale 1.1875 rounding makes the title's rectangle and the subtitle's share a row.
    for (float scale : {1.0f, 1.1875f}) {
        // Builds a new engine, sets the labels in turn and returns the final HUD pixels. Two label
        // histories that end alike must give the same bytes.
        auto hud_after = [scale](const std::vector<std::string>& labels) {
            runtime::ManualClock clock;
            platform::sim::SimOverlayWindows port{clock};
            port.set_screen(1920, 1080, scale);
            // Each text fills its whole rectangle in a grey of its own.
            port.set_text_renderer([](std::span<std::uint8_t> mask, std::int32_t width,
                                      std::int32_t, platform::OverlayArea rect,
                                      std::string_view text, const platform::OverlayTextStyle&) {
                // The grey follows the text's length in bytes, so stale pixels of a text with
                // another length stand out. The subtitle for "Clicking" has 36 bytes with its hint
                // and gets 40 + 36 * 3 = 148.
                const auto grey = static_cast<std::uint8_t>(40 + text.size() * 3);
                for (std::int32_t y = rect.y; y < rect.y + rect.height; ++y) {
                    for (std::int32_t x = rect.x; x < rect.x + rect.width; ++x) {
                        // The mask has four bytes per pixel and rows of the full width, so pixel
                        // (x, y) starts at (y * width + x) * 4.
                        std::fill_n(mask.begin() + (static_cast<std::ptrdiff_t>(y) * width + x) * 4,
                                    4, grey);
                    }
                }
            });
            // No controller is supplied, since this test neither ticks the engine nor clicks a
            // button.
            OverlayEngine engine(port, {});
            EXPECT_TRUE(engine.start().has_value());
            engine.activate(0x81B910, true);
            for (const auto& label : labels) engine.set_label(label);
            return port.window(engine.state().hud_window)->pixels;
        };
        // The first run replaces a subtitle that is already painted. If its rectangle were cleared
        // without redrawing what the title has in the shared row, the two pictures would differ.
        EXPECT_EQ(hud_after({"Clicking", "Typing into the search box"}),
                  hud_after({"Typing into the search box"}))
            << scale;
    }
}

TEST_F(Fixture, EscapePressedTwiceWithinTheWindowStops) {
    // Each step first moves the clock by `after`, then reports the key as down or up; `stops` is
    // the answer expected from that call.
    struct Step {
        std::chrono::milliseconds after;
        bool down;
        bool stops;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The limit includes 450 ms and runs from press to press. In the second case the press at 451
    // ms comes too late but opens a new pair, which the press at 561 ms completes. In the held
    // case the repeats at 30 and 60 ms are ignored, and the press at 120 ms after the release is
    // the second one.
    const Case cases[] = {
        {"450 ms apart", {{0ms, true, false}, {10ms, false, false}, {440ms, true, true}}},
        {"451 ms apart starts a new pair",
         {{0ms, true, false},
          {10ms, false, false},
          {441ms, true, false},
          {10ms, false, false},
          {100ms, true, true}}},
        {"held down counts once",
         {{0ms, true, false},
          {30ms, true, false},
          {30ms, true, false},
          {30ms, false, false},
          {30ms, true, true}}},
        {"a third press starts a pair",
         {{0ms, true, false},
          {5ms, false, false},
          {5ms, true, true},
          {5ms, false, false},
          {5ms, true, false},
          {5ms, false, false},
          {5ms, true, true}}},
    };
    for (const auto& c : cases) {
        // The cases end with the key still down, and the clock runs on between them. Deactivating
        // and activating must forget that key, or the next case's first press would pass for a
        // repeat.
        engine.activate(0x81B910, true);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            advance(c.steps[i].after);
            EXPECT_EQ(engine.on_escape_key(c.steps[i].down), c.steps[i].stops)
                << c.name << ", step " << i;
        }
        engine.deactivate();
    }
    // Inactive: nothing counts.
    EXPECT_FALSE(engine.on_escape_key(true));
    EXPECT_FALSE(engine.on_escape_key(false));
    EXPECT_FALSE(engine.on_escape_key(true));
}

TEST_F(Fixture, EscapePolledOnTheTickStopsWhenNoKeyEventsArrive) {
    engine.activate(0x81B910, true);
    port.set_escape_down(true);
    // Two ticks see the key down, the next two see it up, and the last sees it down again. The
    // presses are thus noticed 132 ms apart, well within the limit of 450 ms.
    EXPECT_EQ(run_for(66ms), TickResult::Nothing);
    port.set_escape_down(false);
    EXPECT_EQ(run_for(66ms), TickResult::Nothing);
    port.set_escape_down(true);
    EXPECT_EQ(run_for(33ms), TickResult::Stop);
}

TEST(OverlayEngineKeys, AKeyboardHookReplacesPollingWhileActive) {
    runtime::ManualClock clock;
    platform::sim::SimOverlayWindows port{clock};
    auto controls = std::make_shared<FakeControls>();
    // Counts the living hooks through a reference, so the test can see when the engine creates and
    // destroys one.
    struct Hook final : EscapeHook {
        explicit Hook(int& alive) : alive_(alive) { ++alive_; }
        ~Hook() override { --alive_; }
        int& alive_;
    };
    // Both variables are declared before the engine because its hook factory and the hooks refer
    // to them until the engine is gone.
    int alive = 0;
    bool refuse = true;
    OverlayEngine engine(
        port, [controls]() -> std::shared_ptr<OverlayControls> { return controls; },
        [&]() -> std::expected<std::unique_ptr<EscapeHook>, std::string> {
            if (refuse) return std::unexpected(std::string("XInput2 is missing"));
            return std::make_unique<Hook>(alive);
        });
    ASSERT_TRUE(engine.start().has_value());
    {
        log::ScopedCapture capture;
        // A refused hook does not fail the activation: the factory's message goes into the warning
        // and the engine falls back to polling.
        engine.activate(0x81B910, true);
        EXPECT_TRUE(
            capture.contains("Computer-use overlay: keyboard hook failed (XInput2 is "
                             "missing); falling back to XQueryKeymap polling for Esc"));
        EXPECT_FALSE(engine.state().key_hook);
    }
    refuse = false;
    // Activating again without `fresh` tries the hook once more, although the overlay is already
    // shown.
    engine.activate(0x81B910, false);
    EXPECT_TRUE(engine.state().key_hook);
    EXPECT_EQ(alive, 1);
    // With the hook in place a key held down as the tick sees it does not count.
    port.set_escape_down(true);
    // The ticks see the key down, up, down, up. Polling would count two presses 66 ms apart and
    // return Stop at the third tick.
    for (int i = 0; i < 4; ++i) {
        clock.advance(kTickPeriod);
        EXPECT_EQ(engine.tick(), TickResult::Nothing);
        port.set_escape_down(i % 2 == 1);
    }
    engine.deactivate();
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(engine.state().key_hook);
}

TEST_F(Fixture, RefusedHotkeyWarnsAndTheOtherStopsStillWork) {
    // The capture has to exist before activate, which is where the refused hotkey is logged.
    log::ScopedCapture capture;
    port.refuse_hotkey("XGrabKey(Ctrl+Shift+.) failed: BadAccess");
    engine.activate(0x81B910, true);
    EXPECT_TRUE(capture.contains("Computer-use overlay: XGrabKey(Ctrl+Shift+.) failed: BadAccess"));
    EXPECT_TRUE(hud().mapped);
    EXPECT_FALSE(engine.state().hotkey_registered);

    event(Kind::ButtonDown, 400, 20);
    event(Kind::ButtonUp, 400, 20);
    EXPECT_EQ(controls->stops, 1);
    engine.on_escape_key(true);
    engine.on_escape_key(false);
    // on_escape_key answers whether this press completes a pair, and the caller then passes the
    // stop on with stop_from_keyboard. Together they add one stop.
    ASSERT_TRUE(engine.on_escape_key(true));
    engine.stop_from_keyboard();
    EXPECT_EQ(controls->stops, 2);
}

TEST_F(Fixture, HotkeyStopsOnlyWhileActive) {
    event(Kind::StopHotkey);
    EXPECT_EQ(controls->stops, 0);
    engine.activate(0x81B910, true);
    event(Kind::StopHotkey);
    EXPECT_EQ(controls->stops, 1);
    // With the controller gone there is nobody to ask for a stop, so the hotkey makes the engine
    // request its own end.
    controls.reset();
    event(Kind::StopHotkey);
    EXPECT_TRUE(engine.quit_requested());
}

TEST_F(Fixture, RepeatedActivateKeepsPauseLabelAndClockUnlessFresh) {
    engine.activate(0x81B910, true);
    const auto started = engine.state().activation_clock;
    engine.set_label("Typing");
    engine.set_paused(true);
    controls->paused_flag = true;
    // The clock has to move here, or a fresh activation would record the same time and the last
    // check could not tell them apart.
    advance(500ms);
    engine.activate(0x0000FF, false);
    EXPECT_TRUE(engine.state().paused);
    EXPECT_EQ(engine.state().label, "Typing");
    EXPECT_EQ(engine.state().activation_clock, started);
    EXPECT_EQ(engine.state().accent, 0x0000FFu);

    // The controller's flag is still true at this point, so a fresh activation clears the engine's
    // pause whatever the controller says.
    engine.activate(0x0000FF, true);
    EXPECT_FALSE(engine.state().paused);
    EXPECT_FALSE(engine.state().label.has_value());
    EXPECT_NE(engine.state().activation_clock, started);
}

TEST_F(Fixture, PausedFrameTurnsAmber) {
    engine.activate(0x00FF00, true);
    const auto top = engine.state().edges[0].window;
    // Pixels are in BGRA order, so byte 2 is red. It is 0 for the pure green accent and high for
    // amber.
    auto red_of_first_pixel = [&] { return port.window(top)->pixels[2]; };
    EXPECT_EQ(red_of_first_pixel(), 0);
    engine.set_paused(true);
    EXPECT_GT(red_of_first_pixel(), 200);
}

TEST_F(Fixture, SetPointerWhileInactiveChangesNothing) {
    engine.set_pointer(100, 100, "Clicking");
    EXPECT_FALSE(engine.state().label.has_value());
    EXPECT_FALSE(engine.state().pointer.has_value());
    EXPECT_EQ(port.window(engine.state().marker_window)->presents, 0);
}

TEST_F(Fixture, BusyHudLetsClicksThroughUntil40MsAfterTheLastAction) {
    engine.activate(0x81B910, true);
    bool acked = false;
    controls->busy = 1;
    // The callback has run by the time set_busy returns; no tick is needed for it.
    engine.set_busy(true, [&] { acked = true; });
    EXPECT_TRUE(acked);
    EXPECT_TRUE(hud().click_through);

    engine.set_busy(false);
    // Two conditions hold the HUD click-through: the 40 ms since busy ended and the controller's
    // own busy count. At 39 ms the time holds it, at 40 ms only the count does, and the tick after
    // the count drops to 0 makes the HUD clickable.
    advance(39ms);
    engine.tick();
    EXPECT_TRUE(hud().click_through);
    advance(1ms);
    engine.tick();
    EXPECT_TRUE(hud().click_through) << "an action is still in progress";
    controls->busy = 0;
    engine.tick();
    EXPECT_FALSE(hud().click_through);

    // Busy ending while no session is shown makes the HUD clickable at once.
    engine.set_busy(true);
    engine.deactivate();
    EXPECT_FALSE(hud().click_through);
    engine.set_busy(true);
    // No tick is due while the overlay is hidden, so set_busy itself has to undo the click-through
    // without the 40 ms wait.
    engine.set_busy(false);
    EXPECT_FALSE(hud().click_through);
}

TEST_F(Fixture, BusyWhilePressedReleasesTheCaptureFirst) {
    engine.activate(0x81B910, true);
    event(Kind::ButtonDown, 400, 20);
    EXPECT_EQ(port.captured(), engine.state().hud_window);
    // The press is dropped together with the capture, so the release that follows finds no pressed
    // button and does not stop.
    engine.set_busy(true);
    EXPECT_EQ(port.captured(), 0u);
    EXPECT_EQ(engine.state().pressed, HudButton::None);
    event(Kind::ButtonUp, 400, 20);
    EXPECT_EQ(controls->stops, 0);
}

TEST_F(Fixture, HudPointerTable) {
    struct Ev {
        Kind kind;
        std::int32_t x;
        std::int32_t y;
    };
    // The counts are totals after all events of the case, and `hover` is the button under the
    // pointer at its end.
    struct Case {
        const char* name;
        std::vector<Ev> events;
        int toggles;
        int stops;
        HudButton hover;
    };
    // Pause/Resume spans x 292..375, Stop 384..455, both y 12..41.
    const Case cases[] = {
        {"press and release on Pause",
         {{Kind::ButtonDown, 300, 20}, {Kind::ButtonUp, 300, 20}},
         1,
         0,
         HudButton::Pause},
        {"press and release on Stop",
         {{Kind::ButtonDown, 455, 41}, {Kind::ButtonUp, 384, 12}},
         0,
         1,
         HudButton::Stop},
        {"Pause then Stop",
         {{Kind::ButtonDown, 300, 20}, {Kind::ButtonUp, 400, 20}},
         0,
         0,
         HudButton::Stop},
        {"right edge is outside",
         {{Kind::ButtonDown, 376, 20}, {Kind::ButtonUp, 376, 20}},
         0,
         0,
         HudButton::None},
        {"bottom edge is outside",
         {{Kind::ButtonDown, 400, 42}, {Kind::ButtonUp, 400, 42}},
         0,
         0,
         HudButton::None},
        {"capture lost clears pressed",
         {{Kind::ButtonDown, 400, 20}, {Kind::CaptureLost, 0, 0}, {Kind::ButtonUp, 400, 20}},
         0,
         0,
         HudButton::Stop},
        {"left the window",
         {{Kind::ButtonDown, 400, 20}, {Kind::PointerLeave, 0, 0}, {Kind::ButtonUp, 400, 20}},
         0,
         0,
         HudButton::Stop},
        {"hover follows moves", {{Kind::PointerMove, 300, 20}}, 0, 0, HudButton::Pause},
    };
    // All cases share this one activation, so each has to end with nothing pressed or captured.
    // The PointerLeave at the end of the loop clears the hover for the next case.
    engine.activate(0x81B910, true);
    for (const auto& c : cases) {
        controls->toggles = 0;
        controls->stops = 0;
        for (const Ev& e : c.events) event(e.kind, e.x, e.y);
        EXPECT_EQ(controls->toggles, c.toggles) << c.name;
        EXPECT_EQ(controls->stops, c.stops) << c.name;
        EXPECT_EQ(engine.state().hover, c.hover) << c.name;
        EXPECT_EQ(hud().hand_pointer, c.hover != HudButton::None) << c.name;
        EXPECT_EQ(engine.state().pressed, HudButton::None) << c.name;
        EXPECT_EQ(port.captured(), 0u) << c.name;
        event(Kind::PointerLeave);
        EXPECT_FALSE(hud().hand_pointer) << c.name;
    }
}

TEST_F(Fixture, ReleaseWhileInactiveRepaintsNothing) {
    engine.activate(0x81B910, true);
    event(Kind::ButtonDown, 400, 20);
    engine.deactivate();
    // The count is taken after deactivate, so only a repaint caused by the release could change
    // it.
    const int presents = hud().presents;
    event(Kind::ButtonUp, 400, 20);
    EXPECT_EQ(hud().presents, presents);
    EXPECT_EQ(controls->stops, 0);
}

TEST_F(Fixture, ClickAfterTheControllerIsGoneEndsTheThread) {
    engine.activate(0x81B910, true);
    event(Kind::ButtonDown, 400, 20);
    // The controller goes away between press and release. The release is what would use it, so
    // that is where the engine asks to quit.
    controls.reset();
    event(Kind::ButtonUp, 400, 20);
    EXPECT_TRUE(engine.quit_requested());
}

TEST_F(Fixture, TickReportsAGoneController) {
    engine.activate(0x81B910, true);
    advance(33ms);
    EXPECT_EQ(engine.tick(), TickResult::Nothing);
    controls.reset();
    // The clock has not moved since the last tick; a missing controller is reported without
    // waiting for time to pass.
    EXPECT_EQ(engine.tick(), TickResult::ControllerGone);
}

TEST_F(Fixture, MarkerAnimatesFadesAndHidesWithItsLabel) {
    engine.activate(0x81B910, true);
    engine.set_pointer(5, 5, "Clicking");
    const auto marker = engine.state().marker_window;
    EXPECT_TRUE(port.window(marker)->mapped);
    // A 64 px marker centred on x 5 would start at -27, so it is held at the screen's edge. The
    // second pointer does the same at the far corner.
    EXPECT_EQ(port.window(marker)->x, 0);
    EXPECT_EQ(port.window(marker)->width, 64);
    EXPECT_EQ(port.window(marker)->alpha, 255);
    EXPECT_EQ(engine.state().label, "Clicking");

    engine.set_pointer(1919, 1079, "Clicking");
    EXPECT_EQ(port.window(marker)->x, 1920 - 64);
    EXPECT_EQ(port.window(marker)->y, 1080 - 64);

    // Times count from the last set_pointer. The marker stays opaque up to 1250 ms, and a linear
    // fade over the next 250 ms leaves 255 * 1 / 250, about 1, at 1499 ms. At 1500 ms marker and
    // label go together.
    const std::pair<std::chrono::milliseconds, int> frames[] = {{1250ms, 255}, {1499ms, 1}};
    auto last = 0ms;
    for (auto [at, alpha] : frames) {
        advance(at - last);
        last = at;
        engine.tick();
        EXPECT_EQ(port.window(marker)->alpha, alpha) << at.count();
        EXPECT_TRUE(port.window(marker)->mapped);
    }
    advance(1ms);
    engine.tick();
    EXPECT_FALSE(port.window(marker)->mapped);
    EXPECT_FALSE(engine.state().label.has_value());
}

TEST_F(Fixture, GeometryFollowsTheScreenAndScale) {
    // The usual 18 px thickness is capped at half the height, 15 px. Top and bottom then cover all
    // 30 rows, and the side strips have no height left, so they get no surface and stay hidden.
    port.set_screen(100, 30);
    engine.activate(0x81B910, true);
    const auto& s = engine.state();
    EXPECT_EQ(s.edges[0].rect, (Rect{0, 0, 100, 15}));
    EXPECT_EQ(s.edges[1].rect, (Rect{0, 15, 100, 15}));
    EXPECT_FALSE(s.edges[2].surface.has_value());
    EXPECT_FALSE(port.window(s.edges[2].window)->mapped);
    EXPECT_FALSE(port.window(s.edges[3].window)->mapped);
    EXPECT_TRUE(port.window(s.edges[0].window)->mapped);

    port.set_screen(1920, 1080, 1.25f);
    engine.activate(0x81B910, false);
    // Sizes are rounded after scaling: 18 * 1.25 = 22.5 becomes 23, and the marker's 64 * 1.25 is
    // 80. The non-fresh activation reads the screen anew.
    EXPECT_EQ(s.edges[0].rect.height, 23);
    EXPECT_EQ(s.marker_surface->width, 80);
    EXPECT_EQ(s.title_font->pixel_size, 18);
    EXPECT_EQ(s.subtitle_font->pixel_size, 14);
    EXPECT_EQ(s.button_font->pixel_size, 15);
}

TEST_F(Fixture, WithoutPerPixelAlphaTheFrameDoesNotBreathe) {
    port.set_per_pixel_alpha(false);
    engine.activate(0x81B910, true);
    const auto top = engine.state().edges[0].window;
    const int presents = port.window(top)->presents;
    run_for(200ms);
    EXPECT_EQ(port.window(top)->presents, presents);

    port.set_per_pixel_alpha(true);
    engine.activate(0x81B910, false);
    run_for(200ms);
    // Activating may present the frame once by itself; more than one extra present proves that the
    // ticks repaint it.
    EXPECT_GT(port.window(top)->presents, presents + 1);
}

TEST(OverlayEngineStart, AFailedWindowTakesTheOthersWithIt) {
    runtime::ManualClock clock;
    platform::sim::SimOverlayWindows port{clock};
    port.fail_window_creation(5);
    OverlayEngine engine(port, {});
    ASSERT_FALSE(engine.start().has_value());
    // The port still lists destroyed windows. The size check below shows that this loop really
    // went over five of them.
    for (auto id : port.windows()) EXPECT_TRUE(port.window(id)->destroyed) << id;
    EXPECT_EQ(port.windows().size(), 5u);
}

}  // namespace
}  // namespace tovrel::computer_use_overlay::engine
