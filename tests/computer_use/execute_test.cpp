/*
 * Checks what a desktop action answers and what it leaves behind, at two levels. The first tests
 * call execute_action directly on the simulated Desktop and compare the summary or error, the
 * overlay label and the recorded input. The later ones go through run_action, which adds the
 * permit, the stop generation and the handling of exceptions, mostly with real threads and a real
 * clock. There the order of steps matters: a test takes the permit or blocks the input port, waits
 * until the other thread is known to be queued or inside the call, and only then stops, pauses or
 * lets go.
 */
#include <gtest/gtest.h>

#include <latch>

#include "computer_use/execute.hpp"
#include "desktop_fixture.hpp"
#include "platform/sim/sim_input.hpp"

namespace tovrel::computer_use {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::Desktop;

// A failed decode is recorded with EXPECT, so the test carries on with a default action instead of
// dereferencing an empty result.
ComputerAction decoded(const nlohmann::json& json) {
    auto action = decode_computer_action(json);
    EXPECT_TRUE(action) << json.dump();
    return action ? *action : ComputerAction{};
}

TEST(ExecuteAction, EachVariantShowsItsLabelChecksInOrderAndSummarises) {
    using J = nlohmann::json;
    // Rows sit on both sides of each limit: a 30 s hold passes and 30.5 is refused, a scroll of
    // 10000 passes and 10001 is refused, and x = 1568 is already outside a display 1568 wide. Rows
    // with two faults fix the order of the checks: scrolling by 10001 at y = -6 must complain
    // about the coordinates, not the amount.
    const struct {
        J action;
        std::string label;
        // The typed text counts as 6 because characters are code points: h, é, l, l, o and the
        // emoji, though they take 10 bytes in UTF-8.
        std::string answer;  // the summary, or the error's text after "!"
        // False for the refused rows as well, which proves that a refusal comes before any input
        // is sent.
        bool sends_input;
    } table[] = {
        {{{"action", "screenshot"}},
         "Capturing screen...",
         "Screenshot captured (1568x882px).",
         false},
        {{{"action", "cursor_position"}}, "Checking cursor...", "Cursor at (784, 441)", false},
        {{{"action", "key"}, {"text", "ctrl+ c"}},
         "Pressing key...",
         "Pressed key 'ctrl+ c'.",
         true},
        {{{"action", "hold_key"}, {"text", "a"}, {"duration", 30}},
         "Pressing key...",
         "Held key 'a' for 30s.",
         true},
        {{{"action", "hold_key"}, {"text", "a"}, {"duration", 30.5}},
         "Pressing key...",
         "!backend error: invalid duration 30.5: must be finite and between 0 and 30 seconds",
         false},
        {{{"action", "hold_key"}, {"text", "ctrl+"}, {"duration", -1}},
         "Pressing key...",
         "!",
         false},
        {{{"action", "type"}, {"text", "h\xC3\xA9llo\xF0\x9F\x98\x80"}},
         "Typing...",
         "Typed 6 character(s).",
         true},
        {{{"action", "mouse_move"}, {"coordinate", {-3, 4}}},
         "Moving cursor...",
         "!coordinates (-3, 4) are outside display bounds (1568x882)",
         false},
        {{{"action", "mouse_move"}, {"coordinate", {784, 441}}},
         "Moving cursor...",
         "Moved cursor to (784, 441).",
         true},
        {{{"action", "left_click"}, {"coordinate", {1568, 0}}},
         "Clicking...",
         "!coordinates (1568, 0) are outside display bounds (1568x882)",
         false},
        {{{"action", "left_click"}, {"coordinate", {1, 2}}, {"text", "shift"}},
         "Clicking...",
         "Clicked left at (1, 2).",
         true},
        {{{"action", "right_click"}, {"coordinate", {1, 2}}},
         "Clicking...",
         "Clicked right at (1, 2).",
         true},
        {{{"action", "middle_click"}, {"coordinate", {1, 2}}, {"text", nullptr}},
         "Clicking...",
         "Clicked middle at (1, 2).",
         true},
        {{{"action", "double_click"}, {"coordinate", {1, 2}}},
         "Double-clicking...",
         "Double-clicked at (1, 2).",
         true},
        {{{"action", "triple_click"}, {"coordinate", {1, 2}}},
         "Double-clicking...",
         "Triple-clicked at (1, 2).",
         true},
        {{{"action", "left_click_drag"}, {"start_coordinate", {1, 2}}, {"coordinate", {3, 4}}},
         "Dragging...",
         "Dragged from (1, 2) to (3, 4).",
         true},
        {{{"action", "left_click_drag"}, {"start_coordinate", {1, 2}}, {"coordinate", {3, 900}}},
         "Dragging...",
         "!coordinates (3, 900) are outside display bounds (1568x882)",
         false},
        {{{"action", "left_mouse_down"}, {"coordinate", {5, 6}}},
         "Clicking...",
         "Pressed left mouse button at (5, 6).",
         true},
        {{{"action", "left_mouse_up"}, {"coordinate", {5, 6}}},
         "Clicking...",
         "Released left mouse button at (5, 6).",
         true},
        {{{"action", "scroll"},
          {"coordinate", {5, 6}},
          {"scroll_direction", "down"},
          {"scroll_amount", 10000}},
         "Scrolling...",
         "Scrolled down by 10000 at (5, 6).",
         true},
        {{{"action", "scroll"},
          {"coordinate", {5, 6}},
          {"scroll_direction", "left"},
          {"scroll_amount", 10001}},
         "Scrolling...",
         "!backend error: invalid scroll_amount 10001: maximum is 10000",
         false},
        {{{"action", "scroll"},
          {"coordinate", {5, -6}},
          {"scroll_direction", "up"},
          {"scroll_amount", 10001}},
         "Scrolling...",
         "!coordinates (5, -6) are outside display bounds (1568x882)",
         false},
        {{{"action", "wait"}, {"duration", 0.25}}, "Waiting...", "Waited 0.25s.", false},
        {{{"action", "zoom"}, {"region", {0, 0, 10, 10}}},
         "Capturing screen...",
         "!action not supported on this backend: zoom",
         false},
    };
    for (const auto& c : table) {
        // A new desktop for each row, so recorded calls, held keys and the label cannot carry over
        // from the row before.
        Desktop d;
        // Screen pixels, while actions speak in screenshot pixels. On the 1920x1080 screen, 960 *
        // 1568 / 1920 = 784 and 540 * 882 / 1080 = 441, the position the cursor_position row
        // expects.
        d.screen->set_cursor({960, 540});
        const auto action = decoded(c.action);
        auto outcome = d.on_clock([&] { return execute_action(action, d.controller, d.token()); });
        const std::string got = outcome ? outcome->output : "!" + outcome.error().text();
        if (c.answer == "!") {
            // A malformed combination is refused before the duration is looked at.
            EXPECT_EQ(outcome.error().kind, ComputerUseError::Kind::Backend) << got;
            // The row has both a bad combination, "ctrl+", and a bad duration, -1. Its exact
            // wording is left open; the error only must not mention the duration.
            EXPECT_EQ(got.find("duration"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.answer) << c.action.dump();
        }
        // Checked for refused rows too, so the label has to be set before the action's arguments
        // are judged.
        EXPECT_EQ(d.controller.overlay->label(), c.label) << c.action.dump();
        EXPECT_EQ(!d.input->calls().empty(), c.sends_input) << c.action.dump();
        // Only keys are checked here: the left_mouse_down row is meant to leave its button
        // pressed.
        EXPECT_TRUE(d.input->sim.held().keys().empty()) << c.action.dump();
        const bool screenshot = c.action["action"] == "screenshot";
        // The outcome is tested first because a refused row has no value whose image could be
        // read.
        EXPECT_EQ(outcome && outcome->image.has_value(), screenshot) << c.action.dump();
    }
}

TEST(ExecuteAction, WhilePausedOnlyTheObservingActionsRunAndTheLabelStays) {
    Desktop d;
    // A label no action uses, so any change made by the refused click would show.
    d.controller.overlay->set_label("before");
    set_session_paused(d.controller, true);
    auto click = execute_action(decoded({{"action", "left_click"}, {"coordinate", {1, 1}}}),
                                d.controller, d.token());
    ASSERT_FALSE(click);
    EXPECT_EQ(click.error().text(),
              "interrupted: Paused by user. Click Resume on the Tovrel bar to continue.");
    EXPECT_EQ(d.controller.overlay->label(), "before");
    EXPECT_TRUE(d.input->calls().empty());
    // The session is still paused here; looking at the screen or the cursor does not need a
    // resume.
    EXPECT_TRUE(execute_action(decoded({{"action", "screenshot"}}), d.controller, d.token()));
    EXPECT_TRUE(execute_action(decoded({{"action", "cursor_position"}}), d.controller, d.token()));
}

TEST(ExecuteAction, WithoutADisplayAPointerActionFailsBeforeAnyInput) {
    Desktop d;
    // A zero size stands for a missing display. The click's own coordinates are harmless, so the
    // error can only come from the display.
    d.screen->set_size({0, 0});
    auto click = execute_action(decoded({{"action", "left_click"}, {"coordinate", {1, 1}}}),
                                d.controller, d.token());
    ASSERT_FALSE(click);
    EXPECT_EQ(click.error().kind, ComputerUseError::Kind::DisplayUnavailable);
    EXPECT_TRUE(d.input->calls().empty());
}

// The runner with real threads: an action that blocks in the input port until the test lets
// it go stands for one that is running when the user acts.
struct BlockingInput final : platform::InputPort {
    std::uint32_t send(std::span<const InputEvent> batch) override {
        // The exchange disarms the block as it is taken, so one call waits and later ones pass
        // straight through. The wait comes before the batch is forwarded, so the simulation
        // records nothing until the test lets go.
        if (block_next.exchange(false)) {
            entered.count_down();
            release.wait();
        }
        return sim.send(batch);
    }
    void release_all_held() override { sim.release_all_held(); }
    std::string refusal_sentence() const override { return sim.refusal_sentence(); }

    platform::sim::SimInput sim;
    std::atomic<bool> block_next{false};
    // A latch cannot be reset, so block_next may be armed only once for each BlockingInput.
    std::latch entered{1};
    std::latch release{1};
};

// The controller is built from the clock, pool and input, so they must stay declared above it;
// members are also destroyed in reverse, which ends the controller first.
struct Runner {
    runtime::SystemClock clock;
    runtime::TaskPool pool;
    std::shared_ptr<BlockingInput> input = std::make_shared<BlockingInput>();
    ComputerUseController controller{
        clock, pool, {input, std::make_shared<platform::sim::SimScreen>()}};
};

const std::string kStopped =
    "interrupted: Stopped by user. Tovrel ended desktop control immediately.";

TEST(RunAction, AStopBeforeTheRunAnswersStoppedWithoutThePermitOrInput) {
    Runner r;
    // Read before the stop is raised, so the run below starts with a generation that is already
    // out of date.
    const auto generation = r.controller.stop_generation->load();
    raise_stop_generation(r.controller);
    auto held = r.controller.computer_use_permit->try_acquire();  // would block a permit taker
    const auto result = run_action(
        r.controller, decoded({{"action", "mouse_move"}, {"coordinate", {1, 1}}}), generation);
    EXPECT_EQ(result.error, kStopped);
    EXPECT_FALSE(result.output);
    EXPECT_TRUE(r.input->sim.calls().empty());

    // Once the exit has begun nothing runs either, whatever the generation.
    held.reset();
    // The permit is free again and the generation is current, so the final argument is the only
    // reason left to answer stopped.
    const auto late =
        run_action(r.controller, decoded({{"action", "mouse_move"}, {"coordinate", {1, 1}}}),
                   r.controller.stop_generation->load(), true);
    EXPECT_EQ(late.error, kStopped);
    EXPECT_TRUE(r.input->sim.calls().empty());
}

TEST(RunAction, QueuedDuringAStopItGivesThePermitBackAtOnce) {
    Runner r;
    auto held = r.controller.computer_use_permit->try_acquire();
    ASSERT_TRUE(held);
    ActionResult result;
    std::thread waiting([&] {
        // The generation is read on this thread before it queues. Waiting for it to appear in the
        // permit's queue therefore ensures it holds the value from before the stop.
        result =
            run_action(r.controller, decoded({{"action", "left_click"}, {"coordinate", {1, 1}}}),
                       r.controller.stop_generation->load());
    });
    // Bounds the wait, so a run that never queues makes the test fail rather than spin forever.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (r.controller.computer_use_permit->waiting() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The stop must come before the permit is freed; the other way round, the queued click could
    // take the permit and run with a generation still current.
    raise_stop_generation(r.controller);
    held.reset();
    // The result is a plain variable written by the thread, so it may be read only after the join.
    waiting.join();
    EXPECT_EQ(result.error, kStopped);
    EXPECT_TRUE(r.input->sim.calls().empty());
    EXPECT_EQ(r.controller.computer_use_permit->available(), 1u);
}

TEST(RunAction, APauseDuringAnActionLetsGoOfTheButtonBeforeTheNextActionsInput) {
    Runner r;
    const auto gen = [&] { return r.controller.stop_generation->load(); };
    auto down = run_action(r.controller,
                           decoded({{"action", "left_mouse_down"}, {"coordinate", {1, 1}}}), gen());
    ASSERT_TRUE(down.output) << *down.error;
    ASSERT_TRUE(r.controller.desktop->left_button_held.load());

    // Armed only after the button went down, so that the typing is the call that blocks.
    r.input->block_next = true;
    ActionResult typed;
    std::thread running([&] {
        typed = run_action(r.controller, decoded({{"action", "type"}, {"text", "ab"}}), gen());
    });
    // From here the typing is known to be inside the input port with the permit taken, so the
    // pause lands in the middle of an action.
    r.input->entered.wait();
    r.controller.overlay->toggle_pause();  // the permit is taken: the release must wait
    EXPECT_TRUE(r.controller.desktop->left_button_held.load());
    r.input->release.count_down();
    running.join();
    // Read without polling: the button must already be released by the time the paused run has
    // returned.
    EXPECT_FALSE(r.controller.desktop->left_button_held.load());

    // The second toggle resumes the session; a paused one would refuse the move.
    r.controller.overlay->toggle_pause();
    auto moved = run_action(r.controller,
                            decoded({{"action", "mouse_move"}, {"coordinate", {9, 9}}}), gen());
    ASSERT_TRUE(moved.output);
    const auto calls = r.input->sim.described_calls();
    std::size_t up = 0, last_move = 0, ups = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == std::vector<std::string>{"button up left"}) {
            up = i;
            ++ups;
        }
        if (calls[i][0].starts_with("move")) last_move = i;
    }
    // The count also gives the next check its meaning: with no release at all, the index would
    // stay 0 and still compare as earlier than the move.
    EXPECT_EQ(ups, 1u);
    EXPECT_LT(up, last_move);
    EXPECT_TRUE(r.input->sim.held().buttons().empty());
}

TEST(RunAction, TwoQuickSessionEndsReleaseTheButtonOnce) {
    Runner r;
    // Sets the flag without pressing anything, so the release is the only input the port should
    // ever record.
    r.controller.desktop->left_button_held = true;
    auto held = r.controller.computer_use_permit->try_acquire();
    r.controller.overlay->begin_session("a");
    EXPECT_TRUE(end_session(r.controller, std::nullopt));
    EXPECT_TRUE(end_session(r.controller, std::nullopt));
    auto& permit = *r.controller.computer_use_permit;
    // Polls for up to 10 s, then asks once more, so the answer reflects the state at the end
    // rather than the timeout.
    const auto until = [](auto ready) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return ready();
    };
    // Both releases must be queued before the permit is freed, otherwise the first could finish
    // before the second had joined it. An empty queue alone would not show they are done, since
    // the last task may still hold the permit; hence the check for a free one afterwards.
    ASSERT_TRUE(until([&] { return permit.waiting() == 2; }));
    held.reset();
    // The tasks get the permit in turn; the first finds a later end and does nothing.
    ASSERT_TRUE(until([&] { return permit.waiting() == 0 && permit.available() == 1; }));
    EXPECT_FALSE(r.controller.desktop->left_button_held.load());
    EXPECT_EQ(r.input->sim.described_calls(), (Calls{{"button up left"}}));
}

TEST(RunAction, AnExceptionInsideTheActionBecomesItsErrorAndTheGuardsLetGo) {
    Desktop d;
    // TimedInput looks at a batch's first event and throws before the simulation sees it, so the
    // button press itself is never recorded. The "ctrl" in the action gives the click a modifier
    // that has to be let go.
    d.input->throw_on = [](const InputEvent& e) { return e.kind == InputEvent::Kind::ButtonDown; };
    const auto result = run_action(
        d.controller, decoded({{"action", "left_click"}, {"coordinate", {1, 1}}, {"text", "ctrl"}}),
        d.controller.stop_generation->load());
    EXPECT_EQ(result.error, "backend error: boom");
    EXPECT_FALSE(result.output);
    // After the throw, nothing may stay behind: no key or button down, the permit back, and the
    // overlay no longer counted as busy.
    EXPECT_TRUE(d.input->sim.nothing_held());
    EXPECT_EQ(d.controller.computer_use_permit->available(), 1u);
    EXPECT_EQ(d.controller.overlay->busy_count(), 0u);
}

}  // namespace
}  // namespace tovrel::computer_use
