#include "platform/x11/keysyms.hpp"

#include <iterator>
#include <map>
#include <utility>

namespace tovrel::platform::x11 {

namespace {

// The keys outside the letter, digit and function-key ranges, by virtual key.
constexpr std::pair<std::uint16_t, std::uint32_t> kNamedKeys[] = {
    {0x08, 0xFF08}, {0x09, 0xFF09}, {0x0D, 0xFF0D},  // BackSpace, Tab, Return
    {0x10, 0xFFE1}, {0x11, 0xFFE3}, {0x12, 0xFFE9},  // Shift_L, Control_L, Alt_L
    {0x14, 0xFFE5}, {0x1B, 0xFF1B}, {0x20, 0x0020},  // Caps_Lock, Escape, space
    {0x21, 0xFF55}, {0x22, 0xFF56}, {0x23, 0xFF57},  // Prior, Next, End
    {0x24, 0xFF50}, {0x25, 0xFF51}, {0x26, 0xFF52},  // Home, Left, Up
    {0x27, 0xFF53}, {0x28, 0xFF54}, {0x2C, 0xFF61},  // Right, Down, Print
    {0x2D, 0xFF63}, {0x2E, 0xFFFF}, {0x5B, 0xFFEB},  // Insert, Delete, Super_L
    {0xBA, ';'},    {0xBB, '='},    {0xBC, ','},     // the US punctuation keys
    {0xBD, '-'},    {0xBE, '.'},    {0xBF, '/'},     // minus, period, slash
    {0xC0, '`'},    {0xDB, '['},    {0xDC, '\\'},    // grave, brackets, backslash
    {0xDD, ']'},    {0xDE, '\''},                    // and apostrophe
};

}  // namespace

std::uint32_t keysym_for_virtual_key(std::uint16_t vk) {
    if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20;             // a..z
    if (vk >= 0x30 && vk <= 0x39) return vk;                    // 0..9
    if (vk >= 0x70 && vk <= 0x87) return 0xFFBE + (vk - 0x70);  // F1..F24
    for (const auto& [key, sym] : kNamedKeys) {
        if (key == vk) return sym;
    }
    return keysym::kNoSymbol;
}

std::uint32_t keysym_for_code_point(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 + cp;
}

namespace {

using keysym::kControlL;
using keysym::kControlR;

// Specific left and right keys first; the generic codes the typing side maps to the left
// keysyms (Shift, Control, Menu) would otherwise claim them.
constexpr std::pair<std::uint32_t, std::uint16_t> kSidedKeys[] = {
    {0xFFE1, 0xA0},    {0xFFE2, 0xA1},     // Shift_L, Shift_R
    {kControlL, 0xA2}, {kControlR, 0xA3},  // Control_L, Control_R
    {0xFFE9, 0xA4},    {0xFFEA, 0xA5},     // Alt_L, Alt_R
    {0xFFEB, 0x5B},    {0xFFEC, 0x5C},     // Super_L, Super_R
    {0xFFE7, 0x5B},    {0xFFE8, 0x5C},     // Meta_L, Meta_R
};

}  // namespace

std::uint16_t virtual_key_for_keysym(std::uint32_t keysym) {
    static const std::map<std::uint32_t, std::uint16_t> table = [] {
        std::map<std::uint32_t, std::uint16_t> t(std::begin(kSidedKeys), std::end(kSidedKeys));
        for (std::uint16_t vk = 1; vk <= 0xFE; ++vk) {
            if (const std::uint32_t sym = keysym_for_virtual_key(vk)) t.emplace(sym, vk);
        }
        return t;
    }();
    const auto found = table.find(keysym);
    return found == table.end() ? 0 : found->second;
}

}  // namespace tovrel::platform::x11
