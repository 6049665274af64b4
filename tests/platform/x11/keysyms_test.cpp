/*
 * Key translation is checked in both directions: from the keys of the computer-use grammar through
 * virtual key codes to keysyms, from code points to keysyms, and from keysyms back to virtual
 * keys. The last tests join the backward step to a keyboard mapping, giving a virtual key for each
 * keycode that has one. Mappings are written out by hand, so no display is involved.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "computer_use/computer_use.hpp"
#include "platform/key_hook.hpp"
#include "platform/linux/x11_key_hook.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/keysyms.hpp"

namespace tovrel::platform::x11 {
namespace {

TEST(KeysymForVirtualKey, EveryKeyTheGrammarMapsHasAKeysym) {
    using computer_use::ComputerKey;
    std::vector<ComputerKey> keys;
    // Named keys are walked by number from 0 to `CapsLock`, so a kind numbered after it would not
    // be covered by this loop.
    for (int kind = 0; kind <= static_cast<int>(ComputerKey::Kind::CapsLock); ++kind) {
        keys.push_back(ComputerKey::named(static_cast<ComputerKey::Kind>(kind)));
    }
    for (std::uint8_t n = 1; n <= 24; ++n) keys.push_back(ComputerKey::function_key(n));
    // Capitals are skipped, which leaves 68 of the 94 printable characters after the space. The
    // counter ends at 127, which still fits a signed `char`.
    for (char c = '!'; c <= '~'; ++c) {
        if (c < 'A' || c > 'Z') keys.push_back(ComputerKey::char_key(static_cast<char32_t>(c)));
    }
    for (auto m : {computer_use::ModifierKey::Shift, computer_use::ModifierKey::Ctrl,
                   computer_use::ModifierKey::Alt, computer_use::ModifierKey::Super}) {
        keys.push_back(ComputerKey::modifier_only(m));
    }
    for (const auto& key : keys) {
        auto mapped = computer_use::virtual_key_for(key);
        // This has to stop the test on failure, because the next line dereferences `mapped`.
        ASSERT_TRUE(mapped) << computer_use::to_string(key);
        EXPECT_NE(keysym_for_virtual_key(mapped->virtual_key), 0u) << computer_use::to_string(key);
    }
    // The loop above proves only that a keysym exists; these pairs pin exact values. A letter's
    // virtual key gives the lower-case keysym, and function keys run in parallel: 0x70 + 23 = 0x87
    // and 0xFFBE + 23 = 0xFFD5.
    const std::pair<std::uint16_t, std::uint32_t> spot[] = {
        {0x11, 0xFFE3}, {0x12, 0xFFE9}, {0x10, 0xFFE1}, {0x5B, 0xFFEB}, {0x54, 't'},
        {0x70, 0xFFBE}, {0x87, 0xFFD5}, {0xBF, '/'},    {0xDE, '\''},   {0x2E, 0xFFFF}};
    for (auto [vk, sym] : spot) EXPECT_EQ(keysym_for_virtual_key(vk), sym) << vk;
}

TEST(KeysymForCodePoint, Latin1IsItsOwnKeysymAndTheRestIsOffset) {
    // The offset is 0x1000000, so U+2713 becomes 0x1002713. Control characters such as U+0008 and
    // U+007F take the offset too, although they lie below 0x100.
    const std::pair<char32_t, std::uint32_t> cases[] = {
        {U' ', 0x20},           {U'~', 0x7E},      {U'\u00a0', 0xA0},
        {U'é', 0xE9},           {U'ÿ', 0xFF},      {U'\u007f', 0x100007F},
        {U'\u0008', 0x1000008}, {U'✓', 0x1002713}, {U'😀', 0x101F600}};
    for (auto [cp, sym] : cases) EXPECT_EQ(keysym_for_code_point(cp), sym);
}

TEST(VirtualKeyForKeysym, SidedModifiersKeepTheirSideAndTheRestTurnsBack) {
    // The way back is not an exact inverse: virtual key 0x11 gives keysym 0xFFE3, which returns as
    // the left-sided 0xA2. 0xFFE7 and 0xFFE8 share their results with 0xFFEB and 0xFFEC, and 0
    // means that no virtual key fits.
    const std::pair<std::uint32_t, std::uint16_t> cases[] = {
        {0xFFE1, 0xA0}, {0xFFE2, 0xA1}, {0xFFE3, 0xA2}, {0xFFE4, 0xA3}, {0xFFE9, 0xA4},
        {0xFFEA, 0xA5}, {0xFFEB, 0x5B}, {0xFFEC, 0x5C}, {0xFFE7, 0x5B}, {0xFFE8, 0x5C},
        {'a', 0x41},    {'0', 0x30},    {0xFFBE, 0x70}, {0xFF1B, 0x1B}, {'/', 0xBF},
        {0xFFFF, 0x2E}, {0xE9, 0},      {0, 0},         {0x1002713, 0}};
    for (auto [sym, vk] : cases) EXPECT_EQ(virtual_key_for_keysym(sym), vk) << std::hex << sym;
}

// Keycodes 8..11, two columns each, the last row cut short by the server.
KeyboardMapping small_mapping() {
    // Four keycodes of two columns would need eight entries; only seven are given, so keycode 11
    // has a single one.
    return {.min_keycode = 8,
            .max_keycode = 11,
            .per_keycode = 2,
            .keysyms = {'a', 'A', 0, 0, keysym::kControlR, 0, '.'}};
}

TEST(KeyboardMapping, RowsAreCutToWhatTheServerListed) {
    const KeyboardMapping m = small_mapping();
    struct Case {
        std::uint8_t keycode;
        std::vector<std::uint32_t> row;
    };
    // Keycodes 7 and 12 lie just outside the mapping and must give an empty row rather than read
    // beyond the list.
    const Case cases[] = {{7, {}},     {8, {'a', 'A'}}, {9, {0, 0}}, {10, {keysym::kControlR, 0}},
                          {11, {'.'}}, {12, {}}};
    for (const auto& c : cases) {
        const auto row = m.row(c.keycode);
        EXPECT_EQ(std::vector<std::uint32_t>(row.begin(), row.end()), c.row) << int(c.keycode);
    }
    // 'A' sits in the second column, so the search has to look beyond the first. A result of 0
    // means not found, which is unambiguous because X keycodes start at 8.
    EXPECT_EQ(m.keycode_of('A'), 8);
    EXPECT_EQ(m.keycode_of('.'), 11);
    EXPECT_EQ(m.keycode_of(keysym::kControlR), 10);
    EXPECT_EQ(m.keycode_of('z'), 0);
}

TEST(VirtualKeysByKeycode, ControlAtAnyLevelElseTheFirstColumn) {
    const KeyboardMapping m{.min_keycode = 8,
                            .max_keycode = 13,
                            .per_keycode = 2,
                            .keysyms = {'a', 'A',                // a key
                                        'x', keysym::kControlL,  // Control on level 2
                                        keysym::kControlR, 0,    // right Control
                                        0xE9, 0,                 // no virtual key
                                        0, 0,                    // spare
                                        keysym::kShiftL, 0}};    // left Shift
    // Keycode 9 counts as Control although its first column is 'x'. Keycodes 11 and 12 have no
    // virtual key and are left out of the map, not entered as 0.
    const std::map<std::uint8_t, std::uint16_t> want{
        {8, 0x41}, {9, vk::kLeftControl}, {10, vk::kRightControl}, {13, 0xA0}};
    EXPECT_EQ(linux_os::virtual_keys_by_keycode(m), want);
    // The rows stop where the server's list does; no columns, no keys.
    KeyboardMapping cut = m;
    // Five entries fill the rows of keycodes 8 and 9 and leave keycode 10 with its first column
    // only. That partial row is dropped here even though it holds a Control keysym, whereas
    // `row()` hands out such a row shortened.
    cut.keysyms.resize(5);
    EXPECT_EQ(linux_os::virtual_keys_by_keycode(cut),
              (std::map<std::uint8_t, std::uint16_t>{{8, 0x41}, {9, vk::kLeftControl}}));
    cut.per_keycode = 0;
    EXPECT_TRUE(linux_os::virtual_keys_by_keycode(cut).empty());
}

}  // namespace
}  // namespace tovrel::platform::x11
