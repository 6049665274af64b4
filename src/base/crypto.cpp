#include "base/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/text.hpp"

namespace tovrel::crypto {
namespace {

// OpenSSL's digest calls fail only when it cannot allocate.
void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

// Sodium's decoders say only yes or no; a refusal is explained here, in reading order: a
// character outside the alphabet, then the padding, then spare bits that are not zero.
std::unexpected<std::string> base64_fault(std::string_view text) {
    const auto in_alphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    const std::size_t last_quad = text.size() - 4;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (in_alphabet(text[i])) continue;
        if (text[i] != '=' || i < last_quad) {
            return std::unexpected(fmt::format("invalid Base64 character at offset {}", i));
        }
        break;
    }
    const auto tail = text.substr(last_quad);
    const auto first_pad = tail.find('=');
    if (first_pad != std::string_view::npos &&
        (first_pad < 2 || tail.find_first_not_of('=', first_pad) != std::string_view::npos)) {
        return std::unexpected(std::string("invalid Base64 padding"));
    }
    return std::unexpected(std::string("Base64 text has non-zero bits after its last byte"));
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest;
    check(EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr));
    return digest;
}

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
    if (!ctx_->md) throw std::bad_alloc();
    check(EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    check(EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest;
    check(EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), nullptr));
    check(EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr));
    return digest;
}

std::expected<Sha256Digest, std::error_code> sha256_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::vector<char> buffer(std::size_t{1} << 18);
    Sha256 hash;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code ec(errno, std::system_category());
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return hash.finish();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
    // OpenSSL refuses a null key pointer even with length 0; any readable address will do.
    static constexpr unsigned char kNoKey = 0;
    const auto* key_bytes =
        key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    Sha256Digest mac;
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, nullptr, params, key_bytes, key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
                  mac.size(), &length) == nullptr ||
        length != mac.size()) {
        throw std::bad_alloc();
    }
    return mac;
}

std::string hex_encode(std::string_view bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
    out.pop_back();
    return out;
}

std::expected<std::string, std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::unexpected(fmt::format("hex text has an odd length ({})", text.size()));
    }
    std::string out(text.size() / 2, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                       text.size(), nullptr, &length, &end) != 0 ||
        end != text.data() + text.size() || length != out.size()) {
        const auto bad =
            std::ranges::find_if(text, [](char c) { return text::hex_digit_value(c) < 0; });
        return std::unexpected(fmt::format("invalid hex digit at offset {}", bad - text.begin()));
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // OpenSSL's block encoder writes the standard alphabet with padding and no line breaks, at
    // several times the speed of Sodium's constant-time one: what is encoded (screenshots, files
    // the user picked, the public parts of relay tokens) holds no key whose timing could leak.
    // It takes an int length, so the input goes through in pieces of whole three-byte groups,
    // each followed by a zero that the next piece overwrites.
    constexpr std::size_t kPiece = std::size_t{3} << 20;
    const std::size_t length = (bytes.size() + 2) / 3 * 4;
    std::string out;
    out.resize_and_overwrite(length + 1, [&](char* text, std::size_t) {
        auto* to = reinterpret_cast<unsigned char*>(text);
        const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t done = 0; done < bytes.size(); done += kPiece) {
            const std::size_t piece = std::min(kPiece, bytes.size() - done);
            to += EVP_EncodeBlock(to, from + done, static_cast<int>(piece));
        }
        *to = 0;
        return length;
    });
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected(
            fmt::format("Base64 text length {} is not a multiple of four", text.size()));
    }
    if (text.empty()) return std::string();
    // Sodium reads a byte above 0x7F through a signed char and can take it for a letter of the
    // alphabet, so such text never reaches it.
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return base64_fault(text);
    }
    // Sodium's reader with padding and nothing ignored is strict: whitespace, a missing or
    // misplaced "=", trailing text and non-zero spare bits are all refused.
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return base64_fault(text);
    }
    out.resize(length);
    return out;
}

}  // namespace tovrel::crypto
