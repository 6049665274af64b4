/*
 * Builds the text of a public key and of signatures over given data, all in memory, from a random
 * Ed25519 pair and key id that the constructor fills in. The const methods only read that state,
 * so a key and the signatures from one object belong together, while two objects give unrelated
 * signers.
 */
#pragma once
// Update-signing key pairs made at test time, writing keys and signatures in the minisign
// formats that the program reads.

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "base/crypto.hpp"

namespace tovrel::testing {

class TestSigner {
  public:
    TestSigner() {
        // A repeated call returns 1, not an error, so a test can make several signers.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_.data(), secret_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    /// The Base64 of the public-key file, as the build setting holds it.
    std::string public_key_base64() const {
        // The second line encodes 2 + 8 + 32 = 42 bytes: algorithm, key id, public key.
        const std::string file =
            "untrusted comment: minisign public key: " + crypto::hex_encode(id()) + "\n" +
            crypto::base64_encode("Ed" + id() + bytes(public_)) + "\n";
        return crypto::base64_encode(file);
    }

    /// A signature file over `data`; `claimed` puts another signer's key id in it.
    std::string sign(std::string_view data, bool prehashed,
                     const TestSigner* claimed = nullptr) const {
        std::string message(data);
        if (prehashed) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
            // Unkeyed BLAKE2b at its full 64 bytes; the signature then covers this hash instead of
            // the data.
            crypto_generichash(hash.data(), hash.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            message = bytes(hash);
        }
        const std::string signature = detached(message);
        const std::string trusted = "timestamp:1 file:package";
        // "ED" marks the prehashed kind. With `claimed` only the id changes: the signature still
        // comes from this object's secret key.
        const std::string record =
            std::string(prehashed ? "ED" : "Ed") + (claimed ? claimed->id() : id()) + signature;
        // The last line signs the 64 raw signature bytes followed by the comment text without its
        // "trusted comment: " prefix, binding the two together.
        return "untrusted comment: signature\n" + crypto::base64_encode(record) +
               "\ntrusted comment: " + trusted + "\n" +
               crypto::base64_encode(detached(signature + trusted)) + "\n";
    }

  private:
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        // The explicit length keeps zero bytes inside the key material.
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
    std::string id() const { return bytes(key_id_); }
    std::string detached(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_.data());
        return bytes(sig);
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    std::array<unsigned char, 8> key_id_{};
};

}  // namespace tovrel::testing
