/*
 * Compresses in one call into a string sized for the worst case, then cuts it to the real length.
 */
#pragma once
// Brotli compression for tests: the program only ever decompresses.

#include <brotli/encode.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::testing {

inline std::string brotli_compress(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    // Goes in as the capacity and comes back as the compressed length.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
        // Unambiguous as failure: even empty input compresses to one byte.
        return {};
    }
    out.resize(size);
    return out;
}

}  // namespace tovrel::testing
