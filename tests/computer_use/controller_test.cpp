/*
 * Checks how a desktop session ends or pauses and what then becomes of a held left button and
 * other held input. The tests share a pattern: set the held flag or send presses, begin a session
 * on the overlay, then end or pause it and look at the stop generation, the flag and the simulated
 * input. The permit decides the path. When it is free the release happens within the call; when an
 * action holds it, the release is left to the pool and follows once the permit is given back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "computer_use/computer_use.hpp"
#include "platform/sim/sim_input.hpp"

namespace tovrel::computer_use {
namespace {

using namespace std::chrono_literals;

// Ids are compared with the white space around them removed, so " a\t" ends the session "a". A
// refusal needs an id on both sides that is not blank and differs from the other; the remaining
// pairings count as ended.
TEST(EndSessionIfCurrent, OnlyTwoDifferentNonBlankIdsKeepTheSession) {
    using Id = std::optional<std::string>;
    const struct {
        // With two entries the second begin meets a running session: {"a", "c"} leaves "c"
        // current, so ending "a" is refused.
        std::vector<Id> begun;  // the sessions begun, in order; none: no session
        Id given;
        bool ended;
    } table[] = {
        {{}, std::nullopt, true},  // nothing active still counts as ended
        {{}, "a", true},
        {{"a"}, "b", false},
        {{"a"}, " a\t", true},
        {{" a "}, "a", true},
        {{"a"}, "  ", true},  // a blank id is no id
        {{"a"}, std::nullopt, true},
        {{std::nullopt}, "b", true},  // a session without an id ends for any id
        {{"  "}, "b", true},
        {{"a", std::nullopt}, "b", false},  // a refresh without an id keeps "a"
        {{"a", "c"}, "a", false},
    };
    runtime::ManualClock clock;
    for (const auto& c : table) {
        // A new overlay for each row, so no session is carried over from the row before.
        computer_use_overlay::OverlayController overlay(std::make_shared<std::atomic<bool>>(),
                                                        clock);
        for (const auto& id : c.begun) overlay.begin_session(id);
        // Taken before the end, because a row without a session also reports ended although
        // nothing was visible.
        const bool was_visible = overlay.visible();
        EXPECT_EQ(overlay.end_session_if_current(c.given), c.ended)
            << ::testing::PrintToString(c.begun) << " / " << ::testing::PrintToString(c.given);
        EXPECT_EQ(overlay.visible(), was_visible && !c.ended);
        if (c.ended) {
            EXPECT_EQ(overlay.current_session(), std::nullopt);
        }
    }
}

TEST(EndSession, OnlyAnEndedSessionRaisesTheGenerationAndReleasesTheButton) {
    runtime::ManualClock clock;
    runtime::TaskPool pool;
    // Const, yet its state changes below: the parts are reached through pointers, and constness
    // stops at the pointer.
    const ComputerUseController controller(clock, pool);
    controller.desktop->left_button_held = true;
    controller.overlay->begin_session("a");
    // The wrong id must leave all of it alone: session, generation and button.
    EXPECT_FALSE(end_session(controller, "b"));
    EXPECT_TRUE(controller.overlay->visible());
    EXPECT_EQ(controller.stop_generation->load(), 0u);
    EXPECT_TRUE(controller.desktop->left_button_held.load());

    EXPECT_TRUE(end_session(controller, "a"));
    EXPECT_FALSE(controller.overlay->visible());
    EXPECT_EQ(controller.stop_generation->load(), 1u);
    EXPECT_FALSE(controller.desktop->left_button_held.load());

    // With nothing active an end without an id still ends "the session" and raises again.
    EXPECT_TRUE(end_session(controller, std::nullopt));
    EXPECT_EQ(controller.stop_generation->load(), 2u);
}

TEST(EndSession, ABusyPermitDefersTheButtonReleaseWithoutBlockingTheCaller) {
    runtime::ManualClock clock;
    runtime::TaskPool pool;
    const ComputerUseController controller(clock, pool);
    controller.desktop->left_button_held = true;
    controller.overlay->begin_session("a");
    // Stands in for a running action; while it is held, the release may not touch the button.
    auto action = controller.computer_use_permit->try_acquire();
    ASSERT_TRUE(action);

    end_session(controller, std::nullopt);  // returns although the permit is taken
    // The generation rises at once even though the release has to wait, so a running action can
    // learn of the stop before it gives the permit back.
    EXPECT_EQ(controller.stop_generation->load(), 1u);
    EXPECT_TRUE(controller.desktop->left_button_held.load());

    action->release();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The release comes from a pool thread, so the flag is polled. The deadline only ends the
    // loop; the check after it tells success from running out of time.
    while (controller.desktop->left_button_held.load() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(controller.desktop->left_button_held.load());
}

TEST(PauseHandler, APauseLetsGoOfTheHeldButtonOnceAndAResumeSendsNothing) {
    runtime::ManualClock clock;
    runtime::TaskPool pool;
    auto input = std::make_shared<platform::sim::SimInput>();
    const ComputerUseController controller(clock, pool, {.input = input});
    controller.desktop->left_button_held = true;
    controller.overlay->begin_session("a");

    // toggle_pause returns the new state: true for paused, false for resumed.
    EXPECT_TRUE(controller.overlay->toggle_pause());
    EXPECT_EQ(input->described_calls(),
              (std::vector<std::vector<std::string>>{{"button up left"}}));
    EXPECT_FALSE(controller.desktop->left_button_held.load());
    EXPECT_FALSE(controller.overlay->toggle_pause());
    EXPECT_EQ(input->calls().size(), 1u);

    // A refused release keeps the flag, so the next pause tries again.
    controller.desktop->left_button_held = true;
    // The next send accepts none of its events, so the button counts as still down.
    input->limit_next_call(0);
    controller.overlay->toggle_pause();
    EXPECT_TRUE(controller.desktop->left_button_held.load());
    // This one resumes and sends nothing; the pause after it is what retries the release.
    controller.overlay->toggle_pause();
    controller.overlay->toggle_pause();
    EXPECT_FALSE(controller.desktop->left_button_held.load());
}

TEST(PauseHandler, WhileAnActionRunsTheReleaseWaitsForThePermitAndForgetsAResume) {
    for (const bool resumed : {false, true}) {
        runtime::ManualClock clock;
        runtime::TaskPool pool;
        auto input = std::make_shared<platform::sim::SimInput>();
        const ComputerUseController controller(clock, pool, {.input = input});
        controller.desktop->left_button_held = true;
        controller.overlay->begin_session("a");
        auto action = controller.computer_use_permit->try_acquire();
        ASSERT_TRUE(action);
        controller.overlay->toggle_pause();
        EXPECT_TRUE(input->calls().empty());
        if (resumed) controller.overlay->toggle_pause();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The release task must be in line before the permit is given back. Otherwise the loop
        // below could take the permit first and check before the task had run.
        while (controller.computer_use_permit->waiting() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
        action->release();  // handed straight to the release task, which is in line
        // Getting the permit here shows that the release task has had it and is done.
        while (!controller.computer_use_permit->try_acquire()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
        // If the user resumed in the meantime, the task leaves the button held and sends nothing;
        // if not, it sends one release.
        EXPECT_EQ(controller.desktop->left_button_held.load(), resumed) << resumed;
        EXPECT_EQ(input->calls().size(), resumed ? 0u : 1u);
    }
}

TEST(EndAnySession, LetsGoOfHeldInputAfterThePermitAndEvenWhenItsWaitRunsOut) {
    runtime::ManualClock clock;
    runtime::TaskPool pool;
    auto input = std::make_shared<platform::sim::SimInput>();
    const ComputerUseController controller(clock, pool, {.input = input});
    const InputEvent down[] = {InputEvent::key_down(0x11),
                               InputEvent::button_down(platform::MouseButton::Left)};

    ASSERT_EQ(input->send(down), 2u);
    // An empty stop token can never ask to stop, so the wait for the permit cannot be cut short.
    EXPECT_TRUE(end_any_session_and_release(controller, {}));
    EXPECT_TRUE(input->nothing_held());
    // The port is closed as the process ends: nothing more goes out through it.
    EXPECT_TRUE(input->closed());
    EXPECT_EQ(input->send(down), 0u);

    // A new input is needed because the first one is closed and accepts nothing more.
    input = std::make_shared<platform::sim::SimInput>();
    const ComputerUseController busy(clock, pool, {.input = input});
    ASSERT_EQ(input->send(down), 2u);
    auto action = busy.computer_use_permit->try_acquire();
    ASSERT_TRUE(action);
    std::stop_source given_up;
    // Requested before the call, so the wait for the permit is given up. The result is then false,
    // but held input is still released and the port closed.
    given_up.request_stop();
    EXPECT_FALSE(end_any_session_and_release(busy, given_up.get_token()));
    EXPECT_TRUE(input->nothing_held());
    EXPECT_TRUE(input->closed());
}

}  // namespace
}  // namespace tovrel::computer_use
