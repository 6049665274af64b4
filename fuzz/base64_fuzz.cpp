// The strict Base64 reader accepts exactly the texts the writer produces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crypto.hpp"

namespace crypto = tovrel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = crypto::base64_decode(in)) {
        // Comparing with the input itself makes any second spelling of the same bytes trap, not
        // just a wrong decode.
        if (crypto::base64_encode(*decoded) != in) __builtin_trap();
    }
    const auto back = crypto::base64_decode(crypto::base64_encode(in));
    if (!back || *back != in) __builtin_trap();
    if (const auto hex = crypto::hex_decode(in)) {
        // Hex is compared as decoded bytes, not as text, so digits in another case than the
        // writer's may be accepted.
        if (crypto::hex_decode(crypto::hex_encode(*hex)) != hex) __builtin_trap();
    }
    return 0;
}
