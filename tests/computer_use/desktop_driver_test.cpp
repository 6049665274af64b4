/*
 * Drives the desktop operations against a simulated screen and input and compares the exact
 * sequence of events sent. Each inner list in an expected Calls value is one send, so the tests
 * also fix which events travel together. Timed operations run inside the fixture's on_clock, and
 * their times are counted from its start. Stops and pauses are injected through hooks that fire
 * after a given number of sends or stop checks, which puts each interruption at a known step. The
 * tests then check that held buttons and keys are let go.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "computer_use/execute.hpp"
#include "desktop_fixture.hpp"

namespace tovrel::computer_use {
namespace {

using namespace std::chrono_literals;
using platform::MouseButton;
using testing::Calls;
using testing::Desktop;

// Down and up travel in one send, so no stop check or wait can fall between them and leave the
// button pressed.
const std::vector<std::string> kLeftClick = {"button down left", "button up left"};

// A count of 0 still clicks once and 7 clicks three times, at 0, 30 and 60 ms: there is a gap
// between pairs but none after the last.
TEST(Click, PairsAre30MillisecondsApartAndTheCountIsClampedToOneToThree) {
    const struct {
        std::uint8_t count;
        std::vector<long> pair_times;
    } table[] = {{0, {0}}, {1, {0}}, {2, {0, 30}}, {3, {0, 30, 60}}, {7, {0, 30, 60}}};
    for (const auto& c : table) {
        Desktop d;
        auto clicked = d.on_clock([&] {
            return d.desktop().click_in_session(MouseButton::Left, c.count, 784, 441, {},
                                                d.token());
        });
        ASSERT_TRUE(clicked) << clicked.error().text();
        // The point is given in screenshot pixels and sent in screen pixels: 784,441 becomes
        // 960,540.
        Calls expected = {{d.move_to(960, 540)}};
        for (std::size_t i = 0; i < c.pair_times.size(); ++i) expected.push_back(kLeftClick);
        EXPECT_EQ(d.input->calls(), expected) << int(c.count);
        auto times = d.input->call_times_ms(d.start);
        times.erase(times.begin());  // the move
        EXPECT_EQ(times, c.pair_times) << int(c.count);
        // During a session the HUD lets the clicks through once, and takes them again after.
        EXPECT_EQ(d.sink->names(), (std::vector<std::string>{"SetBusy true", "SetBusy false"}));
    }
}

// The order of the text does not matter: "shift+ctrl" still presses 0x11 before 0x10. Each
// modifier is a send of its own, so one that was refused can be told from those already down.
TEST(Click, ModifiersGoDownCtrlFirstAndUpNewestFirst) {
    Desktop d;
    auto clicked = d.desktop().click_in_session(MouseButton::Right, 1, 0, 0,
                                                parse_click_modifiers("shift+ctrl"), d.token());
    ASSERT_TRUE(clicked);
    EXPECT_EQ(d.input->calls(), (Calls{{d.move_to(0, 0)},
                                       {"key down 0x11"},
                                       {"key down 0x10"},
                                       {"button down right", "button up right"},
                                       {"key up 0x10"},
                                       {"key up 0x11"}}));
}

TEST(Click, AStopInTheGapEndsItWithTheStopSentenceAndLetsGoOfTheModifiers) {
    Desktop d;
    d.input->after_call = [&](std::size_t calls) {
        // Send 1 is the move, 2 the alt key and 3 the first click, so the stop falls in the gap
        // before the second of three clicks.
        if (calls == 3) d.controller.overlay->request_stop();  // after the first click
    };
    std::vector<std::optional<std::string>> stops;
    // A stop asked for on the overlay reaches the controller through this handler, which ends the
    // session. It captures locals by reference, so it must not be called after the test returns.
    computer_use_overlay::set_stop_handler(
        *d.controller.overlay,
        std::make_shared<computer_use_overlay::StopHandler>([&](std::optional<std::string> id) {
            stops.push_back(id);
            end_session(d.controller, std::nullopt);
        }));
    auto clicked = d.on_clock([&] {
        return d.desktop().click_in_session(MouseButton::Left, 3, 1, 1,
                                            parse_click_modifiers("alt"), d.token());
    });
    ASSERT_FALSE(clicked);
    EXPECT_EQ(clicked.error().text(),
              "interrupted: Stopped by user. Tovrel ended desktop control immediately.");
    // One click of three went out, and alt still goes up although the operation failed.
    EXPECT_EQ(d.input->calls(),
              (Calls{{d.move_to(1, 1)}, {"key down 0x12"}, kLeftClick, {"key up 0x12"}}));
    EXPECT_EQ(stops, (std::vector<std::optional<std::string>>{"thread-1"}));
    // The HUD's busy state is taken back even on the failing path, after the session has been
    // deactivated.
    EXPECT_EQ(d.sink->names(),
              (std::vector<std::string>{"SetBusy true", "Deactivate", "SetBusy false"}));
    EXPECT_TRUE(d.input->sim.nothing_held());
}

TEST(Drag, PressesAtTheStartMovesInTenStepsAndReleasesAtTheEnd) {
    Desktop d({1366, 768});  // screenshot and screen pixels agree
    auto dragged =
        d.on_clock([&] { return d.desktop().drag_in_session(100, 100, 200, 150, {}, d.token()); });
    ASSERT_TRUE(dragged) << dragged.error().text();
    Calls expected = {{d.move_to(100, 100)}, {"button down left"}};
    std::vector<std::string> overlay = {"SetBusy true", "SetPointer 100,100 Dragging..."};
    // Step k covers k tenths of the way: x is 100 + 100k/10 and y is 100 + 50k/10, so step 3 is at
    // 130,115 and step 10 lands exactly on 200,150.
    for (int k = 1; k <= 10; ++k) {
        expected.push_back({d.move_to(100 + 10 * k, 100 + 5 * k)});
        overlay.push_back("SetPointer " + std::to_string(100 + 10 * k) + "," +
                          std::to_string(100 + 5 * k) + " Dragging...");
    }
    expected.push_back({"button up left"});
    overlay.push_back("SetBusy false");
    EXPECT_EQ(d.input->calls(), expected);
    EXPECT_EQ(d.sink->names(), overlay);
    const auto times = d.input->call_times_ms(d.start);
    // Sends 0 and 1 are the move and the press, so index 2 is the first step and index 11 the
    // tenth. The wait of 12 ms comes before each step, which gives 12 and 120.
    EXPECT_EQ(times[2], 12);
    EXPECT_EQ(times[11], 120);
    EXPECT_FALSE(d.desktop().left_button_held.load());
}

TEST(Drag, APauseAfterTheThirdStepReleasesTheButtonThenTheModifiers) {
    Desktop d({1366, 768});
    d.input->after_call = [&](std::size_t calls) {
        // move, shift, press, then three steps
        if (calls == 6) set_session_paused(d.controller, true);
    };
    auto dragged = d.on_clock([&] {
        return d.desktop().drag_in_session(100, 100, 200, 150, parse_click_modifiers("shift"),
                                           d.token());
    });
    ASSERT_FALSE(dragged);
    EXPECT_EQ(dragged.error().text(),
              "interrupted: Paused by user. Click Resume on the Tovrel bar to continue.");
    const auto calls = d.input->calls();
    // Six sends before the pause and two releases after it: a seventh step would make nine.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[5], (std::vector<std::string>{d.move_to(130, 115)}));
    EXPECT_EQ(calls[6], (std::vector<std::string>{"button up left"}));
    EXPECT_EQ(calls[7], (std::vector<std::string>{"key up 0x10"}));
    EXPECT_FALSE(d.desktop().left_button_held.load());
}

TEST(Drag, ARefusedPressSendsNoReleaseAndLeavesTheButtonUnheld) {
    Desktop d;
    // Refuses presses of a button only, so the move and the ctrl key before it still succeed.
    d.input->sim.refuse_events(
        [](const InputEvent& e) { return e.kind == InputEvent::Kind::ButtonDown; });
    auto dragged =
        d.desktop().drag_in_session(1, 1, 5, 5, parse_click_modifiers("ctrl"), d.token());
    ASSERT_FALSE(dragged);
    EXPECT_EQ(dragged.error().kind, ComputerUseError::Kind::PermissionDenied);
    // The recorder lists the refused press as well, as it notes what was sent and not what was
    // accepted. No button release follows, but ctrl, which did go down, is let go.
    EXPECT_EQ(d.input->calls(),
              (Calls{{d.move_to(1, 1)}, {"key down 0x11"}, {"button down left"}, {"key up 0x11"}}));
    EXPECT_FALSE(d.desktop().left_button_held.load());
}

// One notch is 120, negative for down and left: 3 notches down are -360. An amount of 0 still
// sends its one event, and 10000 gives 1200000, well within a 32-bit integer.
TEST(Scroll, AllNotchesGoInOneWheelEventSignedByDirection) {
    const struct {
        ScrollDirection direction;
        std::uint32_t amount;
        std::string event;
    } table[] = {
        {ScrollDirection::Down, 3, "wheel -360"},  {ScrollDirection::Up, 3, "wheel 360"},
        {ScrollDirection::Left, 3, "hwheel -360"}, {ScrollDirection::Right, 2, "hwheel 240"},
        {ScrollDirection::Up, 0, "wheel 0"},       {ScrollDirection::Down, 10000, "wheel -1200000"},
    };
    for (const auto& c : table) {
        Desktop d;
        ASSERT_TRUE(d.desktop().scroll(0, 0, c.direction, c.amount, {}));
        EXPECT_EQ(d.input->calls(), (Calls{{d.move_to(0, 0)}, {c.event}})) << c.event;
    }
    // The limit is a check of its own and includes 10000. The drive-level scroll above is called
    // without it.
    EXPECT_TRUE(validate_scroll_amount(10000));
    EXPECT_EQ(validate_scroll_amount(10001).error().text(),
              "backend error: invalid scroll_amount 10001: maximum is 10000");
}

TEST(TypeText, TabsAndLineEndsAreKeysAndTheRestIsTyped) {
    Desktop d;
    // The pair \r\n counts as one line end and gives a single Enter, just as the lone \n at the
    // end does.
    ASSERT_TRUE(d.desktop().type_in_session("a\tb\r\nc\n", d.token()));
    const std::vector<std::string> tab = {"key down 0x09", "key up 0x09"};
    const std::vector<std::string> enter = {"key down 0x0D", "key up 0x0D"};
    // Characters other than tabs and line ends go out as code units, not as keys: 'a' is 0x61 and
    // is recorded as U+0061.
    auto unit = [](char c) {
        const std::string hex = fmt::format("U+{:04X}", int(c));
        return std::vector<std::string>{"unit down " + hex, "unit up " + hex};
    };
    EXPECT_EQ(d.input->calls(), (Calls{unit('a'), tab, unit('b'), enter, unit('c'), enter}));
}

TEST(TypeText, AStopOrPauseEndsTheTypingBetweenTwoCharactersAndNothingFollows) {
    struct Case {
        std::string name;
        std::function<void(Desktop&)> interrupt;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"session end", [](Desktop& d) { raise_stop_generation(d.controller); }, kStoppedByUser},
        {"stop from the overlay", [](Desktop& d) { d.controller.overlay->request_stop(); },
         kStoppedByUser},
        {"pause", [](Desktop& d) { set_session_paused(d.controller, true); }, kPausedByUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        // Needed by the overlay case, where request_stop ends the session through this handler;
        // the other two cases act on the controller directly.
        computer_use_overlay::set_stop_handler(
            *d.controller.overlay,
            std::make_shared<computer_use_overlay::StopHandler>(
                [&](std::optional<std::string>) { end_session(d.controller, std::nullopt); }));
        std::size_t asked = 0;
        // Runs just before the stop state is read, so the interruption made at the 300th question
        // is seen by that same question.
        d.input->before_stop_asked = [&] {
            if (++asked == 300) c.interrupt(d);
        };
        auto typed = d.desktop().type_in_session(std::string(2000, 'x'), d.token());
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error(), ComputerUseError::interrupted(std::string(c.sentence)));
        const auto calls = d.input->sim.calls();
        // The 2000 characters start out as one batch, and the stop is asked about inside it. The
        // batch breaks off part way and no further one is sent.
        ASSERT_EQ(calls.size(), 1u);  // no later batch
        // The question comes before each character, so the 300th stops the 300th character and 299
        // were typed, each as a down and an up: 598 events. Since the count is even, no character
        // is left half typed.
        EXPECT_EQ(calls[0].accepted, 2u * 299);
        EXPECT_TRUE(d.input->sim.nothing_held());
    }
}

// In "shift+a" the shift is named by the caller; in "!" it is added because the character needs it
// on key 0x31. Both end in the same three sends: shift down, the key's pair, shift up.
TEST(Key, ModifiersAndTheShiftACharacterNeedsWrapTheKey) {
    Desktop d;
    ASSERT_TRUE(d.desktop().key("shift+a"));
    ASSERT_TRUE(d.desktop().key("!"));
    EXPECT_EQ(d.input->calls(), (Calls{{"key down 0x10"},
                                       {"key down 0x41", "key up 0x41"},
                                       {"key up 0x10"},
                                       {"key down 0x10"},
                                       {"key down 0x31", "key up 0x31"},
                                       {"key up 0x10"}}));
    // A combination that ends in + has a modifier but no key, and is an error instead of a bare
    // press of ctrl.
    EXPECT_EQ(d.desktop().key("ctrl+").error().kind, ComputerUseError::Kind::Backend);
}

TEST(HoldKey, AStopDuringTheHoldLetsGoOfTheKeyAndTheModifiers) {
    Desktop d;
    d.input->after_call = [&](std::size_t calls) {
        // The second send is the press of x itself, so the stop comes at the very start of the
        // hold.
        if (calls == 2) raise_stop_generation(d.controller);
    };
    auto held =
        d.on_clock([&] { return d.desktop().hold_key_in_session("ctrl+x", 10s, d.token()); });
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(),
              "interrupted: Stopped by user. Tovrel ended desktop control immediately.");
    EXPECT_EQ(d.input->calls(),
              (Calls{{"key down 0x11"}, {"key down 0x58"}, {"key up 0x58"}, {"key up 0x11"}}));
    // The hold was asked for 10 seconds but ends within 30 ms of the fixture's clock, so the wait
    // watches for a stop instead of sleeping through.
    EXPECT_LT(d.clock.now() - d.start, 30ms);
}

TEST(LeftButton, DownHoldsItAcrossActionsUpAlwaysReleasesAndAPauseLetsGo) {
    Desktop d;
    ASSERT_TRUE(d.desktop().left_mouse_up(0, 0));  // releases though nothing was pressed
    EXPECT_EQ(d.input->calls().back(), (std::vector<std::string>{"button up left"}));
    // The flag outlives the action on purpose of its contract: the button stays down until a later
    // up, a pause or the end of the session.
    ASSERT_TRUE(d.desktop().left_mouse_down(784, 441));
    EXPECT_TRUE(d.desktop().left_button_held.load());
    EXPECT_EQ(d.input->calls().back(), (std::vector<std::string>{"button down left"}));
    d.controller.overlay->toggle_pause();
    EXPECT_EQ(d.input->calls().back(), (std::vector<std::string>{"button up left"}));
    EXPECT_FALSE(d.desktop().left_button_held.load());
    const auto count = d.input->calls().size();
    // Goes by the flag, unlike left_mouse_up, which sends its release whether or not a press was
    // recorded.
    d.desktop().release_left_button_now();  // nothing held: nothing sent
    EXPECT_EQ(d.input->calls().size(), count);
}

TEST(Display, WithoutAScreenEveryReadFailsAndNothingIsSent) {
    Desktop d;
    // A size of 0 by 0 is how the simulated screen says that there is no display.
    d.screen->set_size({0, 0});
    const std::string unavailable =
        "display unavailable: Windows desktop display is unavailable (session may be locked or "
        "headless)";
    EXPECT_EQ(d.desktop().display_size().error().text(), unavailable);
    // The two size and point helpers have no error to return: one answers with an empty size, the
    // other with no point.
    EXPECT_EQ(d.desktop().screenshot_size(), (Size{0, 0}));
    EXPECT_EQ(d.desktop().cursor_position().error().text(), unavailable);
    EXPECT_EQ(d.desktop().mouse_move(1, 1).error().text(), unavailable);
    EXPECT_EQ(d.desktop().screenshot_to_screen(1, 1), std::nullopt);
    EXPECT_TRUE(d.input->calls().empty());

    d.screen->set_size({1920, 1080});
    // The reason given by the system is added in brackets after the general sentence, so both can
    // be read in the answer.
    d.screen->fail_cursor("GetCursorPos: Access is denied. (os error 5)");
    EXPECT_EQ(d.desktop().cursor_position().error().text(),
              "display unavailable: Windows desktop display is unavailable (session may be locked "
              "or headless) (GetCursorPos: Access is denied. (os error 5))");
    d.screen->fail_cursor(std::nullopt);
    // The last pixel of the screen must map to a pixel inside the screenshot. At the scale that
    // ties 960,540 to 784,441, x is 1919 * 784 / 960 = 1567.18 and y is 1079 * 441 / 540 = 881.18,
    // which give 1567,881.
    d.screen->set_cursor({1919, 1079});
    EXPECT_EQ(d.desktop().cursor_position(), (Point{1567, 881}));
}

}  // namespace
}  // namespace tovrel::computer_use
