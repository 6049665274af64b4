#pragma once
// Minisign public keys and signatures (Ed25519, plain or over a BLAKE2b-512 prehash), as the
// update signing tools write them.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> ed25519{};
};

/// Reads a public-key file: an "untrusted comment: " line and the Base64 line of the 42-byte
/// key record ("Ed", key id, Ed25519 key), each ended by a line feed (the last one may be
/// missing).
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view file);

/// Reads a key in the form configuration carries it: the whole public-key file in Base64.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64);

/// The key id a signature file names, once the file has the right shape; nothing is verified.
std::expected<std::array<unsigned char, 8>, std::string> signature_key_id(
    std::string_view signature_file);

/// Checks a signature file (untrusted comment, signature record, trusted comment, global
/// signature) over `data`: the key ids must match, the signature must verify over the data
/// (or its BLAKE2b-512 hash for the "ED" algorithm) and the global signature over the
/// signature and the trusted comment. Returns the trusted comment.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature_file);

/// Gives the next piece of the data into the buffer and answers its length; 0 at the end.
using Reader = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

/// As `verify`, for data read piece by piece, so that it never has to be held whole. Only the
/// prehashed "ED" form can be checked so; a signature of the other form is refused.
std::expected<std::string, std::string> verify_stream(const PublicKey& key, const Reader& read,
                                                      std::string_view signature_file);

}  // namespace tovrel::minisign
