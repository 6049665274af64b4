/*
 * Checks that an input port pointed at a display that does not exist reports itself unavailable,
 * takes zero events of a batch and explains the refusal in a fixed sentence.
 */
#include <gtest/gtest.h>

#include "platform/linux/xtest_input.hpp"

namespace tovrel::platform::linux_os {
namespace {

TEST(XTestInput, WithoutADisplayEveryBatchIsRefused) {
    XTestInput port("unix:/nonexistent/display");
    EXPECT_FALSE(port.available());
    const InputEvent key[] = {InputEvent::key_down(0x41), InputEvent::key_up(0x41)};
    EXPECT_EQ(port.send(key), 0u);
    EXPECT_EQ(port.refusal_sentence(),
              "the X server refused synthetic input (XTEST missing or the connection failed)");
}

}  // namespace
}  // namespace tovrel::platform::linux_os
