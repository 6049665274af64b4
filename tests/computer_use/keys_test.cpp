#include <gtest/gtest.h>

#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {
namespace {

using K = ComputerKey::Kind;

constexpr Modifiers kNone{};
constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kCtrl{.ctrl = true};
constexpr Modifiers kCtrlShift{.shift = true, .ctrl = true};

struct Parsed {
    std::string_view input;
    KeySpec spec;
};

TEST(ParseKeyCombination, ReadsModifiersAndOneKey) {
    const Parsed cases[] = {
        {"+", {kNone, ComputerKey::char_key('+')}},
        {"ctrl++", {kCtrl, ComputerKey::char_key('+')}},
        {" Ctrl + Shift + T ", {kCtrlShift, ComputerKey::char_key('t')}},
        {"ctrl+A", {kCtrl, ComputerKey::char_key('a')}},
        {"shift+ctrl", {kShift, ComputerKey::modifier_only(ModifierKey::Ctrl)}},
        {"win", {kNone, ComputerKey::modifier_only(ModifierKey::Super)}},
        {"F1", {kNone, ComputerKey::function_key(1)}},
        {"f01", {kNone, ComputerKey::function_key(1)}},
        {"f24", {kNone, ComputerKey::function_key(24)}},
        {"f00000000000000000001", {kNone, ComputerKey::function_key(1)}},
        {"f", {kNone, ComputerKey::char_key('f')}},
        {"control_l+c", {kCtrl, ComputerKey::char_key('c')}},
        {"?", {kNone, ComputerKey::char_key('?')}},
        {"Return", {kNone, ComputerKey::named(K::Return)}},
        {"kp_enter", {kNone, ComputerKey::named(K::Return)}},
        {"ISO_Left_Tab", {kNone, ComputerKey::named(K::Tab)}},
        {"alt+F4", {{.alt = true}, ComputerKey::function_key(4)}},
        {"super+shift+PAGE_DOWN", {{.shift = true, .meta = true}, ComputerKey::named(K::PageDown)}},
        {"cmd+option+shift+ctrl+Escape",
         {{.shift = true, .ctrl = true, .alt = true, .meta = true}, ComputerKey::named(K::Escape)}},
        {"ctrl+ctrl+kp_add", {kCtrl, ComputerKey::char_key('+')}},
        {"backslash", {kNone, ComputerKey::char_key('\\')}},
        {"\u00a0space\u3000", {kNone, ComputerKey::named(K::Space)}},
    };
    for (const auto& c : cases) {
        auto spec = parse_key_combination(c.input);
        ASSERT_TRUE(spec) << c.input << ": " << spec.error().text();
        EXPECT_EQ(*spec, c.spec) << c.input << " gave " << to_string(spec->key);
    }
}

struct RefusedKey {
    std::string_view input;
    std::string_view sentence;
};

TEST(ParseKeyCombination, RefusesWithTheSentenceThatNamesTheFault) {
    const RefusedKey cases[] = {
        {"", "empty key combination"},
        {"   ", "empty key combination"},
        {"++", "invalid key combination '++'"},
        {" ++ ", "invalid key combination ' ++ '"},
        {"ctrl+++", "unknown modifier '' in key combination 'ctrl+++'"},
        {"ctrl+", "invalid key combination 'ctrl+'"},
        {"+a", "invalid key combination '+a'"},
        {"ctrl+ +a", "invalid key combination 'ctrl+ +a'"},
        {"ctrl-c", "unknown key 'ctrl-c' in key combination 'ctrl-c'"},
        {"ctrl c", "unknown key 'ctrl c' in key combination 'ctrl c'"},
        {"F25", "function key out of range (F1-F24): 'F25'"},
        {"f0", "function key out of range (F1-F24): 'f0'"},
        {"ctrl+ F255 ", "function key out of range (F1-F24): 'F255'"},
        {"f256", "unknown key 'f256' in key combination 'f256'"},
        {"fx", "unknown key 'fx' in key combination 'fx'"},
        {"ctrl_l+c", "unknown modifier 'ctrl_l' in key combination 'ctrl_l+c'"},
        {"windows+c", "unknown modifier 'windows' in key combination 'windows+c'"},
        {"foo+a", "unknown modifier 'foo' in key combination 'foo+a'"},
        {" ctrl+ foo +a", "unknown modifier ' foo ' in key combination ' ctrl+ foo +a'"},
        {"é", "unknown key 'é' in key combination 'é'"},
        {"\x01", "unsupported key '\x01' in key combination '\x01'"},
        {"ctrl+\x7f", "unsupported key '\x7f' in key combination 'ctrl+\x7f'"},
    };
    for (const auto& c : cases) {
        auto spec = parse_key_combination(c.input);
        ASSERT_FALSE(spec) << c.input;
        EXPECT_EQ(spec.error(), ComputerUseError::backend(std::string(c.sentence))) << c.input;
    }
}

TEST(ParseKeyCombination, AnUnknownFunctionNumberIsNotReadAsOverflowingIntoRange) {
    // 280 wraps to 24 in 8 bits; it must be refused as unknown, not taken for F24.
    EXPECT_EQ(parse_key_combination("f280").error().message,
              "unknown key 'f280' in key combination 'f280'");
}

TEST(VirtualKeyFor, MapsEveryNamedKeyAndEveryCharacterOfTheGrammar) {
    struct Case {
        ComputerKey key;
        MappedKey mapped;
    };
    const Case named[] = {
        {ComputerKey::named(K::Return), {0x0D}},
        {ComputerKey::named(K::Tab), {0x09}},
        {ComputerKey::named(K::Escape), {0x1B}},
        {ComputerKey::named(K::BackSpace), {0x08}},
        {ComputerKey::named(K::Delete), {0x2E, true}},
        {ComputerKey::named(K::Space), {0x20}},
        {ComputerKey::named(K::Up), {0x26, true}},
        {ComputerKey::named(K::Down), {0x28, true}},
        {ComputerKey::named(K::Left), {0x25, true}},
        {ComputerKey::named(K::Right), {0x27, true}},
        {ComputerKey::named(K::Home), {0x24, true}},
        {ComputerKey::named(K::End), {0x23, true}},
        {ComputerKey::named(K::PageUp), {0x21, true}},
        {ComputerKey::named(K::PageDown), {0x22, true}},
        {ComputerKey::named(K::Insert), {0x2D, true}},
        {ComputerKey::named(K::PrintScreen), {0x2C, true}},
        {ComputerKey::named(K::CapsLock), {0x14}},
        {ComputerKey::function_key(1), {0x70}},
        {ComputerKey::function_key(24), {0x87}},
        {ComputerKey::modifier_only(ModifierKey::Shift), {0x10}},
        {ComputerKey::modifier_only(ModifierKey::Ctrl), {0x11}},
        {ComputerKey::modifier_only(ModifierKey::Alt), {0x12}},
        {ComputerKey::modifier_only(ModifierKey::Super), {0x5B, true}},
    };
    for (const auto& c : named) {
        EXPECT_EQ(virtual_key_for(c.key), c.mapped) << to_string(c.key);
    }

    // Every character the grammar can produce: '!'..'~' without the capitals.
    const std::string_view plain = "abcdefghijklmnopqrstuvwxyz0123456789;=,-./`[\\]'";
    const std::string_view shifted = ")!@#$%^&*(:+<_>?~{|}\"";
    const std::uint16_t plain_vk[] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A,
                                      0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54,
                                      0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x30, 0x31, 0x32, 0x33,
                                      0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xBA, 0xBB, 0xBC, 0xBD,
                                      0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE};
    const std::uint16_t shifted_vk[] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                                        0x37, 0x38, 0x39, 0xBA, 0xBB, 0xBC, 0xBD,
                                        0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE};
    ASSERT_EQ(plain.size(), std::size(plain_vk));
    ASSERT_EQ(shifted.size(), std::size(shifted_vk));
    ASSERT_EQ(plain.size() + shifted.size(), 94u - 26u);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(virtual_key_for(ComputerKey::char_key(plain[i])), (MappedKey{plain_vk[i]}))
            << plain[i];
    }
    for (std::size_t i = 0; i < shifted.size(); ++i) {
        EXPECT_EQ(virtual_key_for(ComputerKey::char_key(shifted[i])),
                  (MappedKey{shifted_vk[i], false, true}))
            << shifted[i];
    }
}

TEST(VirtualKeyFor, RefusesWhatTheGrammarNeverProduces) {
    const std::pair<ComputerKey, std::string_view> cases[] = {
        {ComputerKey::char_key('A'), "unsupported key character 'A'"},
        {ComputerKey::char_key(' '), "unsupported key character ' '"},
        {ComputerKey::char_key(U'é'), "unsupported key character 'é'"},
        {ComputerKey::function_key(0), "unsupported key spec 'Function(0)'"},
        {ComputerKey::function_key(25), "unsupported key spec 'Function(25)'"},
    };
    for (const auto& [key, sentence] : cases) {
        EXPECT_EQ(virtual_key_for(key).error(), ComputerUseError::backend(std::string(sentence)));
    }
}

TEST(ParseClickModifiers, ReadsOnlyThePlainWords) {
    const std::pair<std::string_view, Modifiers> cases[] = {
        {"Shift+CMD", {.shift = true, .meta = true}},
        {"ctrl shift", {}},
        {"shift_l", {}},
        {"", {}},
        {"+ control ++ OPTION +super", {.ctrl = true, .alt = true, .meta = true}},
        {"win+alt+unknown", {.alt = true, .meta = true}},
    };
    for (const auto& [text, modifiers] : cases) {
        EXPECT_EQ(parse_click_modifiers(text), modifiers) << text;
    }
}

}  // namespace
}  // namespace tovrel::computer_use
