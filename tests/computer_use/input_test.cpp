#include <gtest/gtest.h>

#include <stdexcept>

#include "computer_use/computer_use.hpp"
#include "platform/sim/sim_input.hpp"

namespace tovrel::computer_use {
namespace {

using platform::MouseButton;
using platform::sim::SimInput;
using Calls = std::vector<std::vector<std::string>>;

const std::string kRefused(SimInput::kRefusal);

class SyntheticInput : public ::testing::Test {
  protected:
    // Whatever a case did, the desktop is left with nothing held down.
    void TearDown() override { EXPECT_TRUE(port.nothing_held()); }

    SimInput port;
};

TEST_F(SyntheticInput, SendInputsMakesOneCallAndReportsAPartialBatch) {
    EXPECT_TRUE(send_inputs(port, {}));
    EXPECT_TRUE(port.calls().empty());

    const InputEvent batch[] = {InputEvent::key_down(0x41), InputEvent::key_up(0x41),
                                InputEvent::key_down(0x42), InputEvent::key_up(0x42)};
    EXPECT_TRUE(send_inputs(port, batch));

    port.limit_next_call(3);
    auto partial = send_inputs(port, batch);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().text(), "permission denied: " + kRefused + " (3/4 events accepted)");

    // The 3 of 4 left B down: the batch meant to let it go, so it is let go of at once.
    EXPECT_EQ(port.described_calls().back(), std::vector<std::string>{"key up 0x42"});

    port.limit_next_call(0);
    EXPECT_EQ(send_inputs(port, batch).error(), ComputerUseError::permission_denied(kRefused));
    EXPECT_EQ(port.calls().size(), 4u);  // never a retry
}

TEST_F(SyntheticInput, ModifiersGoDownInTheirOrderAndComeUpInReverseOneCallEach) {
    {
        auto none = press_modifiers(port, {});
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->entries().empty());
    }
    EXPECT_TRUE(port.calls().empty());
    {
        auto held = press_modifiers(port, {.shift = true, .ctrl = true, .alt = true, .meta = true});
        ASSERT_TRUE(held);
        EXPECT_FALSE(port.nothing_held());
    }
    EXPECT_EQ(port.described_calls(), (Calls{{"key down 0x11"},
                                             {"key down 0x12"},
                                             {"key down 0x10"},
                                             {"key down 0x5B ext"},
                                             {"key up 0x5B ext"},
                                             {"key up 0x10"},
                                             {"key up 0x12"},
                                             {"key up 0x11"}}));
}

TEST_F(SyntheticInput, ARefusedModifierLetsGoOfTheOnesAlreadyDown) {
    port.refuse_events([](const InputEvent& e) { return e == InputEvent::key_down(0x12); });
    auto held = press_modifiers(port, {.shift = true, .ctrl = true, .alt = true});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), ComputerUseError::permission_denied(kRefused));
    EXPECT_EQ(port.described_calls(),
              (Calls{{"key down 0x11"}, {"key down 0x12"}, {"key up 0x11"}}));
}

TEST_F(SyntheticInput, AGuardReleasesOnlyWhenArmedAndARefusedReleaseIsIgnored) {
    { PressedKeyGuard unarmed(port, 0x41, false); }
    EXPECT_TRUE(port.calls().empty());

    const InputEvent down = InputEvent::key_down(0x26, true);
    ASSERT_TRUE(send_inputs(port, std::span(&down, 1)));
    {
        PressedKeyGuard armed(port, 0x26, true);
        armed.arm();
        PressedKeyGuard moved(std::move(armed));  // only the new owner releases
    }
    EXPECT_EQ(port.described_calls(), (Calls{{"key down 0x26 ext"}, {"key up 0x26 ext"}}));

    std::atomic<bool> left_held = true;
    const InputEvent press = InputEvent::button_down(MouseButton::Left);
    ASSERT_TRUE(send_inputs(port, std::span(&press, 1)));
    port.limit_next_call(0);
    {
        MouseButtonGuard refused(port, left_held);
        refused.arm();
    }
    EXPECT_TRUE(left_held.load());  // the driver's own release tries again
    {
        MouseButtonGuard accepted(port, left_held);
        accepted.arm();
    }
    EXPECT_FALSE(left_held.load());
    {
        MouseButtonGuard disarmed(port, left_held);
        disarmed.arm();
        disarmed.disarm();
    }
    EXPECT_EQ(port.calls().size(), 5u);
}

TEST_F(SyntheticInput, AnActionThatThrowsWhileHoldingLeavesNothingDown) {
    std::atomic<bool> left_held = false;
    auto hold_and_fail = [&] {
        auto modifiers = press_modifiers(port, {.ctrl = true, .meta = true});
        ASSERT_TRUE(modifiers);
        PressedKeyGuard key(port, 0x54, false);
        const InputEvent down = InputEvent::key_down(0x54);
        ASSERT_TRUE(send_inputs(port, std::span(&down, 1)));
        key.arm();
        MouseButtonGuard button(port, left_held);
        const InputEvent press = InputEvent::button_down(MouseButton::Left);
        ASSERT_TRUE(send_inputs(port, std::span(&press, 1)));
        left_held = true;
        button.arm();
        throw std::runtime_error("the action failed half-way");
    };
    EXPECT_THROW(hold_and_fail(), std::runtime_error);
    EXPECT_FALSE(left_held.load());
    // Unwinding runs the guards newest first: the button, the key, then the modifiers.
    const auto calls = port.described_calls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(std::vector(calls.end() - 4, calls.end()),
              (Calls{{"button up left"}, {"key up 0x54"}, {"key up 0x5B ext"}, {"key up 0x11"}}));
}

std::size_t records(const SimInput& port, std::size_t call) {
    return port.calls().at(call).events.size();
}

TEST_F(SyntheticInput, TypingSendsEachUnitDownThenUpInBatchesOf512Units) {
    EXPECT_TRUE(type_unicode_text(port, ""));
    EXPECT_TRUE(port.calls().empty());

    ASSERT_TRUE(type_unicode_text(port, std::string(512, 'x')));
    ASSERT_EQ(port.calls().size(), 1u);
    EXPECT_EQ(records(port, 0), 1024u);

    ASSERT_TRUE(type_unicode_text(port, std::string(513, 'x')));
    ASSERT_EQ(port.calls().size(), 3u);
    EXPECT_EQ(records(port, 1), 1024u);
    EXPECT_EQ(records(port, 2), 2u);

    ASSERT_TRUE(type_unicode_text(port, std::string(511, 'x') + "\U0001F600"));
    ASSERT_EQ(port.calls().size(), 5u);
    EXPECT_EQ(records(port, 3), 1022u);
    EXPECT_EQ(port.described_calls()[4],
              (std::vector<std::string>{"unit down U+D83D", "unit up U+D83D", "unit down U+DE00",
                                        "unit up U+DE00"}));
}

TEST_F(SyntheticInput, ControlCharactersAreTypedAsUnitsNotKeys) {
    ASSERT_TRUE(type_unicode_text(port, "a\bé\x1b"));
    EXPECT_EQ(
        port.described_calls(),
        (Calls{{"unit down U+0061", "unit up U+0061", "unit down U+0008", "unit up U+0008",
                "unit down U+00E9", "unit up U+00E9", "unit down U+001B", "unit up U+001B"}}));
}

TEST_F(SyntheticInput, ARefusedBatchEndsTheRunAndLaterBatchesAreNeverSent) {
    port.limit_next_call(1024);
    port.limit_next_call(7);
    auto typed = type_unicode_text(port, std::string(1100, 'x'));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(), "permission denied: " + kRefused + " (7/1024 events accepted)");
    // The 7th event was a unit down: its release follows; no later batch is sent.
    ASSERT_EQ(port.calls().size(), 3u);
    EXPECT_EQ(port.described_calls()[2], std::vector<std::string>{"unit up U+0078"});
}

}  // namespace
}  // namespace tovrel::computer_use
