#pragma once
// Brotli decompression for the assets that the program carries compressed.

#include <expected>
#include <string>
#include <string_view>

namespace tovrel::brotli {

/// The decompressed bytes of a complete Brotli stream. Refuses a corrupt or truncated stream,
/// trailing bytes after the stream's end, and output beyond `max_size` bytes.
std::expected<std::string, std::string> decompress(std::string_view compressed,
                                                   std::size_t max_size = 64 * 1024 * 1024);

}  // namespace tovrel::brotli
