// Esc presses reach the overlay from a keyboard hook on a thread of its own: only Escape, only
// from a keyboard, and the hook ends with the watch.

#include "computer_use_overlay/engine/escape_watch.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/sim/sim_key_hook.hpp"

namespace tovrel::computer_use_overlay::engine {
namespace {

TEST(EscapeWatch, HandsOnKeyboardEscapesOnlyAndEndsItsHook) {
    runtime::ManualClock clock;
    platform::sim::SimKeyHookPort keys(clock);
    std::mutex mutex;
    std::vector<bool> seen;
    auto watch = EscapeWatch::start(keys, [&](bool down) {
        std::lock_guard lock(mutex);
        seen.push_back(down);
    });
    ASSERT_TRUE(watch.has_value()) << watch.error();
    keys.press(platform::vk::kEscape);
    keys.release(platform::vk::kEscape);
    keys.press(platform::vk::kEscape, true);
    keys.release(platform::vk::kEscape, true);
    keys.press(0x41);
    keys.press(platform::vk::kEscape);
    ASSERT_TRUE(keys.wait_until_played());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
    }
    watch->reset();
    EXPECT_EQ(keys.ended_loops(), 1u);
}

TEST(EscapeWatch, ARefusedHookSaysWhy) {
    runtime::ManualClock clock;
    platform::sim::SimKeyHookPort keys(clock);
    keys.refuse_install("XInput2 is missing");
    auto watch = EscapeWatch::start(keys, [](bool) {});
    ASSERT_FALSE(watch.has_value());
    EXPECT_EQ(watch.error(), "XInput2 is missing");
}

}  // namespace
}  // namespace tovrel::computer_use_overlay::engine
