// Dictated text typed on the simulated input in short stretches, with the clipboard as the way
// out when the system takes a stretch only in part or the focus moves.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_input.hpp"
#include "text_injector/text_injector.hpp"

namespace tovrel::text_injector {
namespace {

using platform::InputEvent;

// Counts events, not units: a unit is one down and one up, so a full stretch of 8 units shows as
// 16.
std::vector<std::size_t> call_sizes(const platform::sim::SimInput& input) {
    std::vector<std::size_t> out;
    for (const auto& call : input.calls()) out.push_back(call.events.size());
    return out;
}

TEST(InjectDictatedText, OneCallPerStretchOf8UnitsWithPairsKeptWhole) {
    // The event counts in the table and in the tests below are worked out for stretches of 8;
    // another length has to stop the build here.
    static_assert(kDictationStretchUnits == 8);
    const std::string emoji = "\U0001F600";
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::size_t> calls;
    };
    // After 7 units the emoji's two halves would end at 9, past the limit, so the first call
    // carries 7 units (14 events) and the second the whole pair (4). After 24 units the three full
    // stretches are already out and the pair goes alone.
    const Case cases[] = {
        {"empty", "", {}},
        {"8 units", std::string(8, 'a'), {16}},
        {"9 units", std::string(9, 'a'), {16, 2}},
        {"7 units and an emoji", std::string(7, 'a') + emoji, {14, 4}},
        {"24 units and an emoji", std::string(24, 'a') + emoji, {16, 16, 16, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::sim::SimInput input;
        platform::sim::SimClipboard clipboard;
        EXPECT_EQ(inject_dictated_text(input, clipboard, c.text), InjectOutcome::Typed);
        EXPECT_EQ(call_sizes(input), c.calls);
        // Text typed in full must leave the user's clipboard untouched.
        EXPECT_TRUE(clipboard.texts().empty());
        EXPECT_TRUE(input.nothing_held());
    }

    // Each unit goes down and up in turn; the emoji as its two halves.
    platform::sim::SimInput input;
    platform::sim::SimClipboard clipboard;
    // The accented letter is two bytes of UTF-8 but one UTF-16 unit; with the emoji's two that
    // makes 3 units, hence 6 events in one call.
    ASSERT_EQ(inject_dictated_text(input, clipboard, "\u00e9" + emoji), InjectOutcome::Typed);
    ASSERT_EQ(input.calls().size(), 1u);
    EXPECT_EQ(
        input.calls()[0].events,
        (std::vector<InputEvent>{InputEvent::unit_down(0xE9), InputEvent::unit_up(0xE9),
                                 InputEvent::unit_down(0xD83D), InputEvent::unit_up(0xD83D),
                                 InputEvent::unit_down(0xDE00), InputEvent::unit_up(0xDE00)}));
}

TEST(InjectDictatedText, ARefusedStretchPutsTheWholeTextOnTheClipboardAndSendsNoMore) {
    log::ScopedCapture capture;
    platform::sim::SimInput input;
    platform::sim::SimClipboard clipboard;
    const std::string text = std::string(12, 'a') + std::string(12, 'b');  // 3 stretches
    // The limits are used up in order: the first call gets all its 16 events through, the second
    // only 5 of 16. Five events are down, up, down, up, down, so the third unit is left held and
    // needs the single release that follows.
    input.limit_next_call(16);
    input.limit_next_call(5);
    EXPECT_EQ(inject_dictated_text(input, clipboard, text), InjectOutcome::Clipboard);
    // The two stretches and the release of the unit the refused one left down.
    EXPECT_EQ(call_sizes(input), (std::vector<std::size_t>{16, 16, 1}));
    EXPECT_TRUE(input.nothing_held());
    // The whole text, with the 8 units already typed: after a partial stretch the clipboard does
    // not start from where typing stopped.
    EXPECT_EQ(clipboard.texts(), std::vector<std::string>{text});
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib::text_injector::win_impl: Voice dictation: SendInput injected 5/16 "
        "events \u2014 falling back to clipboard"));
}

TEST(InjectDictatedText, TheFocusIsAskedBeforeEveryStretchAndTheUntypedRestGoesToTheClipboard) {
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";  // 5 stretches
    // The 36 characters make four stretches of 8 and one of 4, so these are a move before anything
    // is typed, one after the first stretch, and one before the last.
    for (std::size_t moves_at : {1u, 2u, 5u}) {
        SCOPED_TRACE(moves_at);
        platform::sim::SimInput input;
        platform::sim::SimClipboard clipboard;
        std::size_t asked = 0;
        const auto moved = [&] {
            // Each look comes after every earlier stretch went out whole.
            EXPECT_EQ(input.calls().size(), asked);
            // Counts this look and reports a move on look number moves_at; the comparison above
            // needs the count from before it.
            return ++asked == moves_at;
        };
        EXPECT_EQ(inject_dictated_text(input, clipboard, text, moved), InjectOutcome::Clipboard);
        // With moves_at 2, one stretch of 8 went out, so the clipboard must hold the text from
        // "89abc" on.
        const std::size_t typed = (moves_at - 1) * kDictationStretchUnits;
        EXPECT_EQ(call_sizes(input), std::vector<std::size_t>(moves_at - 1, 16));
        EXPECT_EQ(clipboard.texts(), std::vector<std::string>{text.substr(typed)});
    }
}

TEST(InjectDictatedText, AClipboardThatRefusesTooFails) {
    log::ScopedCapture capture;
    platform::sim::SimInput input;
    platform::sim::SimClipboard clipboard;
    // No event gets through, so the text has to take the clipboard way, and the refusal set next
    // closes that too.
    input.limit_next_call(0);
    clipboard.refuse("the clipboard is owned by another program");
    EXPECT_EQ(inject_dictated_text(input, clipboard, "hello"), InjectOutcome::Failed);
    EXPECT_TRUE(capture.contains(
        "ERROR tovrel_lib::text_injector::win_impl: Voice dictation: clipboard fallback failed: "
        "the clipboard is owned by another program"));
}

}  // namespace
}  // namespace tovrel::text_injector
