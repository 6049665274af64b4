#pragma once
// Typing text into other applications. Text goes out as UTF-16 units in batches of bounded
// size; a batch never ends between the two halves of a surrogate pair, so no application sees
// half a character.

#include <cstddef>
#include <string>
#include <vector>

namespace tovrel::text_injector {

/// The batch size both typing paths use.
inline constexpr std::size_t kChunkUnits = 512;

/// Cuts `units` into consecutive chunks of at most `max_units`, moving a high surrogate that
/// would end a chunk inside the text into the next one. The chunks joined give the input back.
/// A `max_units` below 2 cannot hold a pair: that is a programming error and ends the program.
std::vector<std::u16string> chunk_utf16(std::u16string_view units, std::size_t max_units);

}  // namespace tovrel::text_injector
