// Dictated text typed on the simulated input, with the clipboard as the way out when the
// system takes a batch only in part.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_input.hpp"
#include "text_injector/text_injector.hpp"

namespace tovrel::text_injector {
namespace {

using platform::InputEvent;

std::vector<std::size_t> call_sizes(const platform::sim::SimInput& input) {
    std::vector<std::size_t> out;
    for (const auto& call : input.calls()) out.push_back(call.events.size());
    return out;
}

TEST(InjectDictatedText, OneCallPerBatchOf512UnitsWithPairsKeptWhole) {
    const std::string emoji = "\U0001F600";
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::size_t> calls;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"512 units", std::string(512, 'a'), {1024}},
        {"513 units", std::string(513, 'a'), {1024, 2}},
        {"511 units and an emoji", std::string(511, 'a') + emoji, {1022, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::sim::SimInput input;
        platform::sim::SimClipboard clipboard;
        EXPECT_EQ(inject_dictated_text(input, clipboard, c.text), InjectOutcome::Typed);
        EXPECT_EQ(call_sizes(input), c.calls);
        EXPECT_TRUE(clipboard.texts().empty());
        EXPECT_TRUE(input.nothing_held());
    }

    // Each unit goes down and up in turn; the emoji as its two halves.
    platform::sim::SimInput input;
    platform::sim::SimClipboard clipboard;
    ASSERT_EQ(inject_dictated_text(input, clipboard, "\u00e9" + emoji), InjectOutcome::Typed);
    ASSERT_EQ(input.calls().size(), 1u);
    EXPECT_EQ(
        input.calls()[0].events,
        (std::vector<InputEvent>{InputEvent::unit_down(0xE9), InputEvent::unit_up(0xE9),
                                 InputEvent::unit_down(0xD83D), InputEvent::unit_up(0xD83D),
                                 InputEvent::unit_down(0xDE00), InputEvent::unit_up(0xDE00)}));
}

TEST(InjectDictatedText, ARefusedBatchPutsTheWholeTextOnTheClipboardAndSendsNoMore) {
    log::ScopedCapture capture;
    platform::sim::SimInput input;
    platform::sim::SimClipboard clipboard;
    const std::string text = std::string(600, 'a') + std::string(600, 'b');  // 3 batches
    input.limit_next_call(1024);
    input.limit_next_call(300);
    EXPECT_EQ(inject_dictated_text(input, clipboard, text), InjectOutcome::Clipboard);
    EXPECT_EQ(call_sizes(input), (std::vector<std::size_t>{1024, 1024}));
    EXPECT_EQ(clipboard.texts(), std::vector<std::string>{text});
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib::text_injector::win_impl: Voice dictation: SendInput injected 300/1024 "
        "events \u2014 falling back to clipboard"));
}

TEST(InjectDictatedText, AClipboardThatRefusesTooFails) {
    log::ScopedCapture capture;
    platform::sim::SimInput input;
    platform::sim::SimClipboard clipboard;
    input.limit_next_call(0);
    clipboard.refuse("the clipboard is owned by another program");
    EXPECT_EQ(inject_dictated_text(input, clipboard, "hello"), InjectOutcome::Failed);
    EXPECT_TRUE(capture.contains(
        "ERROR tovrel_lib::text_injector::win_impl: Voice dictation: clipboard fallback failed: "
        "the clipboard is owned by another program"));
}

}  // namespace
}  // namespace tovrel::text_injector
