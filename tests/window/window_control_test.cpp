/*
 * Checks the mapping between window control values and their action words in both directions, and
 * that parsing is exact about case, spaces and punctuation.
 */
#include <gtest/gtest.h>

#include "window/internal.hpp"

namespace tovrel::window {
namespace {

TEST(WindowControlWords, EveryWordRoundTripsAndNearMissesAreUnknown) {
    // Relies on the values running from 0 without gaps and on PebbleStashRight being the last; a
    // value added after it is not covered until this bound moves.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(WindowControl::PebbleStashRight); ++i) {
        const auto control = static_cast<WindowControl>(i);
        EXPECT_EQ(parse_window_control_action(window_control_word(control)), control);
    }
    // A few against the sidecar's own spelling, so a shifted table cannot round-trip unseen.
    EXPECT_EQ(parse_window_control_action("close"), WindowControl::Close);
    EXPECT_EQ(parse_window_control_action("dock_left"), WindowControl::DockLeft);
    EXPECT_EQ(parse_window_control_action("push_toggle"), WindowControl::PushToggle);
    EXPECT_EQ(parse_window_control_action("pebble_gate_closed"), WindowControl::PebbleGateClosed);
    EXPECT_EQ(parse_window_control_action("pebble_stash_right"), WindowControl::PebbleStashRight);
    for (std::string_view miss :
         {"Close", "CLOSE", " close", "close ", "close\n", "dock-left", "", "pebble_stash"}) {
        EXPECT_FALSE(parse_window_control_action(miss)) << '"' << miss << '"';
    }
}

}  // namespace
}  // namespace tovrel::window
