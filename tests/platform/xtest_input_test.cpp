#include <gtest/gtest.h>

#include <cmath>

#include "computer_use/computer_use.hpp"
#include "platform/linux/xtest_input.hpp"

namespace tovrel::platform::linux_os {
namespace {

// The spread of pixels over 0..65535 that the actions use: first pixel 0, last 65535.
std::int32_t to_absolute(std::int32_t x, std::int32_t size) {
    if (size < 2) return 0;
    return static_cast<std::int32_t>(
        std::min(std::round(double(std::clamp(x, 0, size - 1)) * 65535.0 / (size - 1)), 65535.0));
}

TEST(AbsoluteToPixel, IsTheExactInverseForEveryColumn) {
    for (std::int32_t width : {1366, 1920, 3840, 1024, 2}) {
        for (std::int32_t x = 0; x < width; ++x) {
            ASSERT_EQ(absolute_to_pixel(to_absolute(x, width), width), x) << width;
        }
    }
    EXPECT_EQ(absolute_to_pixel(65535, 1), 0);
    EXPECT_EQ(absolute_to_pixel(-5, 1920), 0);
    EXPECT_EQ(absolute_to_pixel(70000, 1920), 1919);
}

TEST(KeysymForVirtualKey, EveryKeyTheGrammarMapsHasAKeysym) {
    using computer_use::ComputerKey;
    std::vector<ComputerKey> keys;
    for (int kind = 0; kind <= static_cast<int>(ComputerKey::Kind::CapsLock); ++kind) {
        keys.push_back(ComputerKey::named(static_cast<ComputerKey::Kind>(kind)));
    }
    for (std::uint8_t n = 1; n <= 24; ++n) keys.push_back(ComputerKey::function_key(n));
    for (char c = '!'; c <= '~'; ++c) {
        if (c < 'A' || c > 'Z') keys.push_back(ComputerKey::char_key(static_cast<char32_t>(c)));
    }
    for (auto m : {computer_use::ModifierKey::Shift, computer_use::ModifierKey::Ctrl,
                   computer_use::ModifierKey::Alt, computer_use::ModifierKey::Super}) {
        keys.push_back(ComputerKey::modifier_only(m));
    }
    for (const auto& key : keys) {
        auto mapped = computer_use::virtual_key_for(key);
        ASSERT_TRUE(mapped) << computer_use::to_string(key);
        EXPECT_NE(keysym_for_virtual_key(mapped->virtual_key), 0u) << computer_use::to_string(key);
    }
    const std::pair<std::uint16_t, std::uint32_t> spot[] = {
        {0x11, 0xFFE3}, {0x12, 0xFFE9}, {0x10, 0xFFE1}, {0x5B, 0xFFEB}, {0x54, 't'},
        {0x70, 0xFFBE}, {0x87, 0xFFD5}, {0xBF, '/'},    {0xDE, '\''},   {0x2E, 0xFFFF}};
    for (auto [vk, sym] : spot) EXPECT_EQ(keysym_for_virtual_key(vk), sym) << vk;
}

TEST(KeysymForCodePoint, Latin1IsItsOwnKeysymAndTheRestIsOffset) {
    const std::pair<char32_t, std::uint32_t> cases[] = {
        {U' ', 0x20},           {U'~', 0x7E},      {U'\u00a0', 0xA0},
        {U'é', 0xE9},           {U'ÿ', 0xFF},      {U'\u007f', 0x100007F},
        {U'\u0008', 0x1000008}, {U'✓', 0x1002713}, {U'😀', 0x101F600}};
    for (auto [cp, sym] : cases) EXPECT_EQ(keysym_for_code_point(cp), sym);
}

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
