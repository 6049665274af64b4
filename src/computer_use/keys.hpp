#pragma once
// Key combinations as the agent writes them ('ctrl+shift+t', 'Return', 'alt+F4'), the virtual
// keys they press on a US English layout, and the looser modifier words of clicks and scrolls.
// Pure computation: nothing here sends input.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "computer_use/error.hpp"

namespace tovrel::computer_use {

/// The modifier keys an action holds down around its key or click.
struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class ModifierKey : std::uint8_t { Shift, Ctrl, Alt, Super };

struct ComputerKey {
    enum class Kind : std::uint8_t {
        Return,
        Tab,
        Escape,
        BackSpace,
        Delete,
        Space,
        Up,
        Down,
        Left,
        Right,
        Home,
        End,
        PageUp,
        PageDown,
        Insert,
        PrintScreen,
        CapsLock,
        Function,
        Char,
        ModifierOnly,
    };

    Kind kind = Kind::Return;
    std::uint8_t function = 0;                  // Function: the key's number
    char32_t character = 0;                     // Char
    ModifierKey modifier = ModifierKey::Shift;  // ModifierOnly

    static ComputerKey named(Kind kind) { return {kind}; }
    static ComputerKey function_key(std::uint8_t n) { return {Kind::Function, n}; }
    static ComputerKey char_key(char32_t c) { return {Kind::Char, 0, c}; }
    static ComputerKey modifier_only(ModifierKey m) { return {Kind::ModifierOnly, 0, 0, m}; }

    friend bool operator==(const ComputerKey&, const ComputerKey&) = default;
};

/// "Return", "Function(25)", "Char('a')", "ModifierOnly(Super)".
std::string to_string(const ComputerKey& key);

struct KeySpec {
    Modifiers modifiers;
    ComputerKey key;
    friend bool operator==(const KeySpec&, const KeySpec&) = default;
};

struct MappedKey {
    std::uint16_t virtual_key = 0;
    bool extended = false;
    /// The character sits on its key's shifted level, so Shift is held around it.
    bool needs_shift = false;
    friend bool operator==(const MappedKey&, const MappedKey&) = default;
};

/// Parses a combination; a failure is ComputerUseError::Backend with the sentence that names
/// the fault.
std::expected<KeySpec, ComputerUseError> parse_key_combination(std::string_view text);

/// 0 shift, 1 ctrl, 2 alt, 3 meta, 4 not a modifier word. The word is trimmed and lower-case.
std::uint8_t modifier_index(std::string_view word);

std::expected<MappedKey, ComputerUseError> virtual_key_for(const ComputerKey& key);

/// The modifier words of a click, drag or scroll; unknown words are ignored.
Modifiers parse_click_modifiers(std::string_view text);

}  // namespace tovrel::computer_use
