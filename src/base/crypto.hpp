#pragma once
// Hashes, message authentication and the byte encodings that carry them (hex, Base64).
// Bytes travel as std::string_view / std::string: the buffers here are files, tokens and images.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tovrel::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

/// SHA-256 of `data` in one pass.
Sha256Digest sha256(std::string_view data);

/// SHA-256 fed piece by piece, for inputs that are not held whole in memory.
class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(std::string_view data);
    /// The digest of everything fed since construction or the last finish; starts over afterwards.
    Sha256Digest finish();

  private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

/// SHA-256 of a file's bytes, read in fixed-size chunks.
std::expected<Sha256Digest, std::error_code> sha256_file(const std::filesystem::path& path);

/// HMAC-SHA256 of `data` under `key`; any key length works, the empty key included.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

/// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::string_view bytes);
template <std::size_t N>
std::string hex_encode(const std::array<unsigned char, N>& bytes) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
/// Bytes of a hex text (either case); refuses an odd length and anything but hex digits.
std::expected<std::string, std::string> hex_decode(std::string_view text);

/// Standard Base64 (A-Z a-z 0-9 + /) padded with '=' to a multiple of four, no line breaks.
std::string base64_encode(std::string_view bytes);
/// Strict reverse of `base64_encode`: refuses other characters (whitespace included), a length
/// that is not a multiple of four, misplaced or missing padding, and unused bits that are not zero,
/// so each byte string has exactly one accepted text.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace tovrel::crypto
