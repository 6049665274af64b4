/*
 * Checks what the program does on its exit events and when the overlay asks for a stop. The first
 * test only builds the program; the others start it and then act on its state. Results are read
 * from the captured log lines and from that state: the stop flags, the overlay, the held button
 * and a counter that rises each time computer use is ended.
 */
#include <gtest/gtest.h>

#include "lib/setup_fixture.hpp"

namespace tovrel::lib {
namespace {

using RunEvents = testing::ProgramFixture;

// Counts lines, not occurrences: a line holding the text twice counts once.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(needle) != std::string::npos;
    }));
}

constexpr std::string_view kExitLine =
    "INFO tovrel_lib: App exit requested \u2014 stopping sidecar gracefully";
TEST_F(RunEvents, BeforeSetupTheExitEventsDoNothing) {
    build();
    auto app_handle = handle();
    for (auto event : {framework::RunEvent::exit_requested(0), framework::RunEvent::exit()}) {
        on_run_event(app_handle, event);
        EXPECT_FALSE(event.exit_prevented());
    }
    EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(RunEvents, TheTwoExitEventsStopTheSidecarOnceAndThenEndComputerUse) {
    start();
    // The this-> is needed, because in its own initializer the plain name already means the new
    // variable.
    const auto state = this->state();
    auto& controller = *state->computer_use_controller;
    controller.overlay->begin_session("s1");
    controller.desktop->left_button_held = true;

    EXPECT_EQ(running->stop(0), 0);
    const auto all = lines();
    EXPECT_EQ(count_lines(all, kExitLine), 1u);
    EXPECT_TRUE(state->stop_requested.load());
    EXPECT_TRUE(state->exit_begun.load());
    // The second event found the exit begun and only ended the session (whichever is active:
    // none by then, which still counts).
    EXPECT_FALSE(controller.overlay->visible());
    // One for each exit event; the single overlay stop in the last test leaves 1.
    EXPECT_EQ(controller.stop_generation->load(), 2u);
    EXPECT_FALSE(controller.desktop->left_button_held.load());
}

TEST_F(RunEvents, TheExitStopsOnceAlsoWhenAnotherStopIsUnderWay) {
    start();
    const auto state = this->state();
    // If the exit took this flag as its own once-only mark, the count below would be 0 instead of
    // 1.
    state->stop_requested = true;  // as a server restart or the tray's Quit leaves it
    EXPECT_EQ(running->stop(0), 0);
    EXPECT_EQ(count_lines(lines(), kExitLine), 1u);
    EXPECT_TRUE(state->stop_requested.load());
}

TEST_F(RunEvents, TheOverlayStopEndsTheSessionThroughTheHandlerSetupInstalled) {
    start();
    const auto state = this->state();
    auto& controller = *state->computer_use_controller;
    controller.overlay->begin_session("thread-7");
    controller.overlay->request_stop();
    // Checked without waiting, so the line must be logged by the time request_stop returns; the
    // failed send may be logged later and is waited for.
    EXPECT_TRUE(capture->contains(
        "INFO tovrel_lib: Computer-use stop requested by user; ending session and sending global "
        "CANCEL_RUN thread_id=Some(\"thread-7\")"));
    EXPECT_FALSE(controller.overlay->visible());
    EXPECT_EQ(controller.stop_generation->load(), 1u);
    // The CANCEL_RUN goes through the sidecar's send, which finds no sidecar running.
    EXPECT_TRUE(wait_for_line(
        "ERROR tovrel_lib: Failed to send IPC command to the sidecar: sidecar is not running"));
}

}  // namespace
}  // namespace tovrel::lib
