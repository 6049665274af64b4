/*
 * Turns key combinations written as text into a KeySpec, and a ComputerKey into the virtual key to
 * press. parse_key_combination cuts the text at '+', reads the leading pieces as modifiers and
 * hands the last one to resolve_key. virtual_key_for is a separate second step, and each key the
 * parser accepts has a mapping there. parse_click_modifiers shares the splitter but keeps its own
 * word list and has no failure path. Enum values double as table positions, so the enums in the
 * header and the tables here must keep the same order.
 */
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "computer_use/keys.hpp"

namespace tovrel::computer_use {

namespace {

using K = ComputerKey::Kind;

// One accepted spelling and the key it stands for; several spellings may share a key.
struct KeyName {
    std::string_view name;
    ComputerKey key;
};

// Built once, on the first call, and shared by reference afterwards. The names must be lower-case,
// because resolve_key compares them with lower-cased text and an entry with a capital would not
// match.
const std::vector<KeyName>& key_names() {
    static const std::vector<KeyName> names = [] {
        std::vector<KeyName> out;
        auto add = [&](std::initializer_list<std::string_view> words, ComputerKey key) {
            for (auto w : words) out.push_back({w, key});
        };
        add({"return", "enter", "kp_enter"}, ComputerKey::named(K::Return));
        add({"tab", "iso_left_tab"}, ComputerKey::named(K::Tab));
        add({"escape", "esc"}, ComputerKey::named(K::Escape));
        add({"backspace", "back_space"}, ComputerKey::named(K::BackSpace));
        add({"delete", "del"}, ComputerKey::named(K::Delete));
        add({"space"}, ComputerKey::named(K::Space));
        add({"up", "arrowup", "uparrow"}, ComputerKey::named(K::Up));
        add({"down", "arrowdown", "downarrow"}, ComputerKey::named(K::Down));
        add({"left", "arrowleft", "leftarrow"}, ComputerKey::named(K::Left));
        add({"right", "arrowright", "rightarrow"}, ComputerKey::named(K::Right));
        add({"home"}, ComputerKey::named(K::Home));
        add({"end"}, ComputerKey::named(K::End));
        add({"pageup", "page_up", "prior"}, ComputerKey::named(K::PageUp));
        add({"pagedown", "page_down", "next"}, ComputerKey::named(K::PageDown));
        add({"insert", "ins"}, ComputerKey::named(K::Insert));
        add({"print", "printscreen", "print_screen"}, ComputerKey::named(K::PrintScreen));
        add({"capslock", "caps_lock"}, ComputerKey::named(K::CapsLock));
        // Words for characters give the same key as the character itself: "ctrl+plus" and "ctrl++"
        // both end as Char('+'), the first without relying on the special handling of the
        // separator.
        add({"plus", "kp_add"}, ComputerKey::char_key('+'));
        add({"minus", "kp_subtract"}, ComputerKey::char_key('-'));
        add({"slash"}, ComputerKey::char_key('/'));
        add({"backslash"}, ComputerKey::char_key('\\'));
        add({"period"}, ComputerKey::char_key('.'));
        add({"comma"}, ComputerKey::char_key(','));
        add({"semicolon"}, ComputerKey::char_key(';'));
        add({"apostrophe"}, ComputerKey::char_key('\''));
        add({"grave"}, ComputerKey::char_key('`'));
        add({"bracketleft"}, ComputerKey::char_key('['));
        add({"bracketright"}, ComputerKey::char_key(']'));
        add({"equal"}, ComputerKey::char_key('='));
        return out;
    }();
    return names;
}

// Indexed by the numeric value of ComputerKey::Kind, so a new kind must be inserted at the same
// place in both lists.
constexpr std::array<std::string_view, 20> kKindNames{
    "Return", "Tab",         "Escape",   "BackSpace", "Delete", "Space",       "Up",
    "Down",   "Left",        "Right",    "Home",      "End",    "PageUp",      "PageDown",
    "Insert", "PrintScreen", "CapsLock", "Function",  "Char",   "ModifierOnly"};

// Indexed by ModifierKey, in the same order as the indices 0 to 3 of modifier_index.
constexpr std::array<std::string_view, 4> kModifierKeyNames{"Shift", "Ctrl", "Alt", "Super"};

ComputerUseError backend(std::string sentence) {
    return ComputerUseError::backend(std::move(sentence));
}

// Keeps empty pieces so that callers can detect them: "a++b" gives "a", "" and "b". Even empty
// text gives one piece, which is why the parser may call back() without a check. The pieces are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find('+', start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

void set_modifier(Modifiers& m, std::uint8_t index) {
    switch (index) {
        case 0:
            m.shift = true;
            break;
        case 1:
            m.ctrl = true;
            break;
        case 2:
            m.alt = true;
            break;
        case 3:
            m.meta = true;
            break;
        default:
            break;
    }
}

// Tries named keys, then modifier words, then function keys, then single characters. The text
// arrives trimmed; `input` is the whole combination and serves only the error sentences.
std::expected<ComputerKey, ComputerUseError> resolve_key(std::string_view key_text,
                                                         std::string_view input) {
    const std::string lower = text::ascii_lowercase(key_text);
    for (const auto& entry : key_names()) {
        if (entry.name == lower) return entry.key;
    }
    // A modifier in the last position is the key itself: "ctrl" alone gives ModifierOnly(Ctrl),
    // and "ctrl+shift" holds Ctrl and presses Shift. The cast relies on modifier_index and
    // ModifierKey using the same numbers.
    if (const auto m = modifier_index(lower); m < 4) {
        return ComputerKey::modifier_only(static_cast<ModifierKey>(m));
    }
    // The length check leaves a plain "f" to the single-character case below, and the digits-only
    // check leaves words such as "foo" to the final error.
    if (lower.size() > 1 && lower[0] == 'f' &&
        lower.find_first_not_of("0123456789", 1) == std::string::npos) {
        unsigned number = 0;
        for (char c : std::string_view(lower).substr(1)) {
            number = number * 10 + static_cast<unsigned>(c - '0');
            // Stopping here keeps a long run of digits from overflowing, since the value before
            // each multiplication is at most 255. It also picks the sentence: "f300" is an unknown
            // key, while "f25" gets as far as the range error.
            if (number > 255) {
                return std::unexpected(backend(
                    fmt::format("unknown key '{}' in key combination '{}'", key_text, input)));
            }
        }
        if (number < 1 || number > 24) {
            return std::unexpected(
                backend(fmt::format("function key out of range (F1-F24): '{}'", key_text)));
        }
        return ComputerKey::function_key(static_cast<std::uint8_t>(number));
    }
    // The size is in bytes, so a non-ASCII character, which takes two or more bytes in UTF-8,
    // skips this case and ends as an unknown key.
    if (key_text.size() == 1) {
        const auto c = static_cast<unsigned char>(key_text[0]);
        if (c < 0x21 || c > 0x7E) {
            return std::unexpected(backend(
                fmt::format("unsupported key '{}' in key combination '{}'", key_text, input)));
        }
        // Letters lose their case: "A" and "a" both give Char('a') with no Shift, so a capital
        // needs "shift+a". Other characters are unchanged by the lower-casing.
        return ComputerKey::char_key(static_cast<char32_t>(lower[0]));
    }
    return std::unexpected(
        backend(fmt::format("unknown key '{}' in key combination '{}'", key_text, input)));
}

}  // namespace

std::string to_string(const ComputerKey& key) {
    const auto name = kKindNames[static_cast<std::size_t>(key.kind)];
    switch (key.kind) {
        case K::Function:
            return fmt::format("{}({})", name, key.function);
        case K::Char: {
            std::string c;
            text::append_utf8(c, key.character);
            return fmt::format("{}('{}')", name, c);
        }
        case K::ModifierOnly:
            return fmt::format("{}({})", name,
                               kModifierKeyNames[static_cast<std::size_t>(key.modifier)]);
        default:
            return std::string(name);
    }
}

// Compares exactly, so callers lower-case and trim first. Left and right spellings share an index,
// so "control_r" gives 1 just like "ctrl" and the side is lost.
std::uint8_t modifier_index(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 20> kWords{{
        {"shift", 0},     {"shift_l", 0},   {"shift_r", 0}, {"ctrl", 1},   {"control", 1},
        {"control_l", 1}, {"control_r", 1}, {"alt", 2},     {"alt_l", 2},  {"alt_r", 2},
        {"option", 2},    {"meta", 3},      {"meta_l", 3},  {"meta_r", 3}, {"super", 3},
        {"super_l", 3},   {"super_r", 3},   {"win", 3},     {"cmd", 3},    {"command", 3},
    }};
    for (const auto& [w, index] : kWords) {
        if (w == word) return index;
    }
    return 4;
}

std::expected<KeySpec, ComputerUseError> parse_key_combination(std::string_view input) {
    const std::string_view trimmed = text::trim(input);
    if (trimmed.empty()) return std::unexpected(backend("empty key combination"));
    // Without this, a lone "+" would split into two empty pieces and be rejected.
    if (trimmed == "+") return KeySpec{{}, ComputerKey::char_key('+')};

    std::vector<std::string_view> modifier_pieces;
    std::string_view key_piece;
    // A doubled plus at the end means the plus key after a separator: "ctrl++" leaves "ctrl" as
    // the modifier part and "+" as the key. With "ctrl+++" the modifier part is "ctrl+", whose
    // empty second piece fails below as an unknown modifier.
    if (trimmed.ends_with("++")) {
        const auto before = trimmed.substr(0, trimmed.size() - 2);
        if (before.empty()) {
            return std::unexpected(backend(fmt::format("invalid key combination '{}'", input)));
        }
        modifier_pieces = split_plus(before);
        key_piece = "+";
    } else {
        auto pieces = split_plus(trimmed);
        // Rejects a missing piece anywhere, such as "ctrl+" or "+a", before any piece is
        // interpreted.
        for (auto piece : pieces) {
            if (text::trim(piece).empty()) {
                return std::unexpected(backend(fmt::format("invalid key combination '{}'", input)));
            }
        }
        key_piece = pieces.back();
        pieces.pop_back();
        modifier_pieces = std::move(pieces);
    }

    KeySpec spec;
    // Repeating a modifier just sets its flag again, so "ctrl+ctrl+c" equals "ctrl+c". An ordinary
    // key here is an error: "a+b" fails on 'a'.
    for (auto piece : modifier_pieces) {
        const auto index = modifier_index(text::ascii_lowercase(text::trim(piece)));
        if (index == 4) {
            return std::unexpected(backend(
                fmt::format("unknown modifier '{}' in key combination '{}'", piece, input)));
        }
        set_modifier(spec.modifiers, index);
    }
    auto key = resolve_key(text::trim(key_piece), input);
    if (!key) return std::unexpected(std::move(key.error()));
    spec.key = *key;
    return spec;
}

// Named, function and modifier keys are answered inside the switch; characters leave it and are
// looked up in the tables below.
std::expected<MappedKey, ComputerUseError> virtual_key_for(const ComputerKey& key) {
    switch (key.kind) {
        case K::Return:
            return MappedKey{0x0D};
        case K::Tab:
            return MappedKey{0x09};
        case K::Escape:
            return MappedKey{0x1B};
        case K::BackSpace:
            return MappedKey{0x08};
        // The extended flag on this key, the arrows and the other navigation keys tells them apart
        // from the numeric keypad keys that share their scan codes on Windows.
        case K::Delete:
            return MappedKey{0x2E, true};
        case K::Space:
            return MappedKey{0x20};
        case K::Up:
            return MappedKey{0x26, true};
        case K::Down:
            return MappedKey{0x28, true};
        case K::Left:
            return MappedKey{0x25, true};
        case K::Right:
            return MappedKey{0x27, true};
        case K::Home:
            return MappedKey{0x24, true};
        case K::End:
            return MappedKey{0x23, true};
        case K::PageUp:
            return MappedKey{0x21, true};
        case K::PageDown:
            return MappedKey{0x22, true};
        case K::Insert:
            return MappedKey{0x2D, true};
        case K::PrintScreen:
            return MappedKey{0x2C, true};
        case K::CapsLock:
            return MappedKey{0x14};
        case K::Function:
            if (key.function >= 1 && key.function <= 24) {
                // The Windows codes for F1 to F24 are consecutive: F1 gives 0x70 and F24 gives
                // 0x87.
                return MappedKey{static_cast<std::uint16_t>(0x6F + key.function)};
            }
            return std::unexpected(
                backend(fmt::format("unsupported key spec '{}'", to_string(key))));
        case K::ModifierOnly:
            switch (key.modifier) {
                case ModifierKey::Shift:
                    return MappedKey{0x10};
                case ModifierKey::Ctrl:
                    return MappedKey{0x11};
                case ModifierKey::Alt:
                    return MappedKey{0x12};
                case ModifierKey::Super:
                    return MappedKey{0x5B, true};
            }
            break;
        case K::Char:
            break;
    }
    const char32_t c = key.character;
    // Letter keys use the codes of the capitals, so 'c' becomes 0x43. Only lower-case letters
    // match; a Char holding 'C', which resolve_key does not produce, ends in the error below.
    if (c >= 'a' && c <= 'z') return MappedKey{static_cast<std::uint16_t>(c - 'a' + 0x41)};
    if (c >= '0' && c <= '9') return MappedKey{static_cast<std::uint16_t>(c)};
    // The US English punctuation keys: the unshifted and the shifted character of each.
    static constexpr std::array<std::tuple<char, char, std::uint16_t>, 11> kPunctuation{{
        {';', ':', 0xBA},
        {'=', '+', 0xBB},
        {',', '<', 0xBC},
        {'-', '_', 0xBD},
        {'.', '>', 0xBE},
        {'/', '?', 0xBF},
        {'`', '~', 0xC0},
        {'[', '{', 0xDB},
        {'\\', '|', 0xDC},
        {']', '}', 0xDD},
        {'\'', '"', 0xDE},
    }};
    // A shifted character maps to its base key plus needs_shift: '+' gives 0xBB with Shift, the
    // same key as '='.
    for (const auto& [plain, shifted, vk] : kPunctuation) {
        if (c == static_cast<char32_t>(plain)) return MappedKey{vk};
        if (c == static_cast<char32_t>(shifted)) return MappedKey{vk, false, true};
    }
    // The position of each character is the digit it shares a key with: '%' is at 5 and gives 0x35
    // with Shift.
    static constexpr std::string_view kShiftedDigits = ")!@#$%^&*(";
    // Checked before the narrowing to char, which could otherwise make a larger code point look
    // like a match: U+0121 would be cut to 0x21, the '!'.
    if (c < 0x80) {
        if (const auto at = kShiftedDigits.find(static_cast<char>(c)); at != std::string::npos) {
            return MappedKey{static_cast<std::uint16_t>(0x30 + at), false, true};
        }
    }
    std::string shown;
    text::append_utf8(shown, c);
    return std::unexpected(backend(fmt::format("unsupported key character '{}'", shown)));
}

// Accepts fewer words than modifier_index: sided forms such as "shift_l" are ignored here. Empty
// text splits into one empty piece that matches nothing, so the result has no modifiers, and
// "ctrl+foo+shift" still sets Ctrl and Shift.
Modifiers parse_click_modifiers(std::string_view input) {
    Modifiers m;
    for (auto piece : split_plus(input)) {
        const std::string word = text::ascii_lowercase(text::trim(piece));
        if (word == "shift") {
            m.shift = true;
        } else if (word == "ctrl" || word == "control") {
            m.ctrl = true;
        } else if (word == "alt" || word == "option") {
            m.alt = true;
        } else if (word == "meta" || word == "super" || word == "win" || word == "cmd" ||
                   word == "command") {
            m.meta = true;
        }
    }
    return m;
}

}  // namespace tovrel::computer_use
