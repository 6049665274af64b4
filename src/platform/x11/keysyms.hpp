// The keysyms the program names, and the tables between them and the virtual-key codes the
// ports speak: one set for typing (synthetic input), for reading keys (the keyboard hook) and
// for the overlay's stop keys. Pure tables: no connection.
#pragma once

#include <cstdint>

namespace tovrel::platform::x11 {

namespace keysym {
inline constexpr std::uint32_t kNoSymbol = 0;
inline constexpr std::uint32_t kPeriod = 0x2E;
inline constexpr std::uint32_t kEscape = 0xFF1B;
inline constexpr std::uint32_t kShiftL = 0xFFE1;
inline constexpr std::uint32_t kControlL = 0xFFE3;
inline constexpr std::uint32_t kControlR = 0xFFE4;
}  // namespace keysym

/// The US keysym of a virtual key; 0 for a key without one.
std::uint32_t keysym_for_virtual_key(std::uint16_t vk);

/// The keysym that types `code_point` whatever the layout.
std::uint32_t keysym_for_code_point(char32_t code_point);

/// The virtual-key code of a keysym (left and right modifiers apart); 0 for one without.
std::uint16_t virtual_key_for_keysym(std::uint32_t keysym);

}  // namespace tovrel::platform::x11
