#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "computer_use/computer_use.hpp"
#include "platform/sim/sim_input.hpp"

namespace tovrel::computer_use {
namespace {

using namespace std::chrono_literals;

TEST(EndSession, OnlyAMatchingSessionEndsAndEachEndRaisesTheGeneration) {
    const auto controller = new_computer_use_controller();
    controller.backend->left_button_held = true;

    end_session(controller, std::nullopt);  // nothing active
    EXPECT_EQ(controller.stop_generation->load(), 0u);
    EXPECT_TRUE(controller.backend->left_button_held.load());

    controller.overlay->begin_session("a");
    end_session(controller, "b");
    EXPECT_TRUE(controller.overlay->visible());
    EXPECT_EQ(controller.stop_generation->load(), 0u);

    end_session(controller, "a");
    EXPECT_FALSE(controller.overlay->visible());
    EXPECT_EQ(controller.stop_generation->load(), 1u);
    EXPECT_FALSE(controller.backend->left_button_held.load());
}

TEST(EndSession, ABusyPermitDefersTheButtonReleaseWithoutBlockingTheCaller) {
    const auto controller = new_computer_use_controller();
    controller.backend->left_button_held = true;
    controller.overlay->begin_session("a");
    auto action = controller.computer_use_permit->try_acquire();
    ASSERT_TRUE(action);

    end_session(controller, std::nullopt);  // returns although the permit is taken
    EXPECT_EQ(controller.stop_generation->load(), 1u);
    EXPECT_TRUE(controller.backend->left_button_held.load());

    action->release();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (controller.backend->left_button_held.load() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(controller.backend->left_button_held.load());
}

TEST(EndAnySession, LetsGoOfHeldInputAfterThePermitAndEvenWhenItsWaitRunsOut) {
    const auto controller = new_computer_use_controller();
    auto input = std::make_shared<platform::sim::SimInput>();
    controller.backend->input = input;
    const InputEvent down[] = {InputEvent::key_down(0x11),
                               InputEvent::button_down(platform::MouseButton::Left)};

    ASSERT_EQ(input->send(down), 2u);
    EXPECT_TRUE(end_any_session_and_release(controller, std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(input->nothing_held());

    ASSERT_EQ(input->send(down), 2u);
    auto action = controller.computer_use_permit->try_acquire();
    ASSERT_TRUE(action);
    EXPECT_FALSE(end_any_session_and_release(controller, std::chrono::steady_clock::now()));
    EXPECT_TRUE(input->nothing_held());
    EXPECT_EQ(input->release_all_calls(), 2u);
}

}  // namespace
}  // namespace tovrel::computer_use
