/*
 * Turns minisign key and signature text into fixed-size binary records and checks Ed25519
 * signatures with libsodium. Both verifying entry points first go through `read_for_key`, which
 * starts the library, parses the signature and compares key ids; they then settle which bytes were
 * signed and finish in `check_signed`, which hands back the trusted comment only after both
 * signatures hold. Failures come back as error text, and the result of starting the library is the
 * only state kept between calls.
 */
#include "base/minisign.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "base/crypto.hpp"

namespace tovrel::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits at line feeds; a final line without one counts as a line too.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so they are valid only as long as its buffer. "a\nb" and
    // "a\nb\n" both give two lines, "a\n\n" gives "a" and an empty line, and empty text gives
    // none.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool sodium_ready() {
    // sodium_init returns 1 when the library was already started, so only a negative result is a
    // failure. The static runs it once, even with several threads, and a failure is remembered
    // too.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view file) {
    const auto lines = lines_of(file);
    // The exact count comes first because the lines are indexed below; a further line, even a
    // blank one, is refused.
    if (lines.size() != 2) return std::unexpected("a minisign public key has two lines");
    if (!lines[0].starts_with(kUntrusted)) {
        return std::unexpected("the public key's first line is not an untrusted comment");
    }
    auto record = crypto::base64_decode(lines[1]);
    if (!record) return std::unexpected("the public key record is not Base64: " + record.error());
    // 2 + 8 + 32 = 42 bytes; the exact size keeps the fixed offsets of the copies below inside the
    // record.
    if (record->size() != 42) return std::unexpected("the public key record is not 42 bytes");
    if (record->compare(0, 2, "Ed") != 0) {
        return std::unexpected("the public key is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), record->data() + 2, 8);
    std::memcpy(key.ed25519.data(), record->data() + 10, 32);
    return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64) {
    if (base64.empty()) return std::unexpected("the public key is empty");
    auto file = crypto::base64_decode(base64);
    if (!file) return std::unexpected("the public key is not Base64: " + file.error());
    return parse_public_key_file(*file);
}

namespace {

struct SignatureFile {
    std::string record;  // algorithm (2), key id (8), signature (64)
    std::string trusted;
    // Unlike the two strings, this is a view into the signature text given to
    // `read_signature_file`, so that text must outlive the struct.
    std::string_view global_line;
};

std::expected<SignatureFile, std::string> read_signature_file(std::string_view signature_file) {
    const auto lines = lines_of(signature_file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("the signature is not a minisign signature file");
    }
    auto record = crypto::base64_decode(lines[1]);
    // 2 + 8 + 64 = 74 bytes, which later code relies on when it cuts the record at offsets 2 and
    // 10.
    if (!record || record->size() != 74) {
        return std::unexpected("the signature record is malformed");
    }
    // "Ed" signs the data itself and "ED" its hash; the callers look at the record again to tell
    // them apart.
    if (record->compare(0, 2, "Ed") != 0 && record->compare(0, 2, "ED") != 0) {
        return std::unexpected("the signature algorithm is not supported");
    }
    return SignatureFile{std::move(*record), std::string(lines[2].substr(kTrusted.size())),
                         lines[3]};
}

}  // namespace

std::expected<std::array<unsigned char, 8>, std::string> signature_key_id(
    std::string_view signature_file) {
    auto read = read_signature_file(signature_file);
    if (!read) return std::unexpected(read.error());
    std::array<unsigned char, 8> id{};
    std::memcpy(id.data(), read->record.data() + 2, 8);
    return id;
}

namespace {

// The checks after the signed message is known: the data (or its hash, for "ED") and then the
// trusted comment.
std::expected<std::string, std::string> check_signed(const PublicKey& key,
                                                     const SignatureFile& read,
                                                     std::string_view message) {
    const std::string_view signature = std::string_view(read.record).substr(10, 64);
    if (crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                    key.ed25519.data()) != 0) {
        return std::unexpected("the signature does not match the data");
    }
    auto global = crypto::base64_decode(read.global_line);
    if (!global || global->size() != 64) {
        return std::unexpected("the global signature is malformed");
    }
    // The global signature covers the 64 raw signature bytes followed by the comment text without
    // its "trusted comment: " prefix. This ties the comment to this one signature, so a comment
    // taken from another signature file fails.
    const std::string signed_comment = std::string(signature) + read.trusted;
    if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                    key.ed25519.data()) != 0) {
        return std::unexpected("the trusted comment's signature does not match");
    }
    return read.trusted;
}

std::expected<SignatureFile, std::string> read_for_key(const PublicKey& key,
                                                       std::string_view signature_file) {
    // Both verifying paths pass here before they hash or verify, so the library is started by
    // then.
    if (!sodium_ready()) return std::unexpected("the signature library did not start");
    auto read = read_signature_file(signature_file);
    if (!read) return std::unexpected(read.error());
    // The id is only a label, not proof of the key; comparing it early gives a clearer error than
    // a failed signature would.
    if (std::memcmp(read->record.data() + 2, key.key_id.data(), 8) != 0) {
        return std::unexpected("the signature was made with another key");
    }
    return read;
}

}  // namespace

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature_file) {
    auto read = read_for_key(key, signature_file);
    if (!read) return std::unexpected(read.error());
    // The prehashed form signs the BLAKE2b-512 hash; the data itself is never copied.
    std::string_view message = data;
    // Declared outside the branch because `message` may point into it until `check_signed`
    // returns.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    if (read->record.compare(0, 2, "ED") == 0) {
        crypto_generichash(hash.data(), hash.size(), bytes(data), data.size(), nullptr, 0);
        message = std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    return check_signed(key, *read, message);
}

std::expected<std::string, std::string> verify_stream(const PublicKey& key,
                                                      const Reader& read_piece,
                                                      std::string_view signature_file) {
    auto read = read_for_key(key, signature_file);
    if (!read) return std::unexpected(read.error());
    // Refused before the first read: the plain form needs the whole message at once, which a
    // stream does not hold.
    if (read->record.compare(0, 2, "ED") != 0) {
        return std::unexpected("the package is not signed over its hash (ED), as it must be");
    }
    crypto_generichash_state state;
    // No hash key is used, and the length given here must equal the one given to the final call,
    // 64 bytes, as in `verify`.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto got = read_piece(std::span<char>(buffer));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        // Only the first `*got` bytes are new; after a short piece the rest of the buffer still
        // holds older data.
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  *got);
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return check_signed(key, *read,
                        std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

}  // namespace tovrel::minisign
