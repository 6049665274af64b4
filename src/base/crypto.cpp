#include "base/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace tovrel::crypto {
namespace {

// OpenSSL's digest calls fail only when it cannot allocate.
void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte as a Base64 digit, or -1.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return values;
}();

constexpr std::array<char, 2 * 4096> kBase64Pairs = [] {
    std::array<char, 2 * 4096> pairs{};
    for (std::size_t i = 0; i < 4096; ++i) {
        pairs[2 * i] = kBase64Alphabet[i >> 6];
        pairs[2 * i + 1] = kBase64Alphabet[i & 0x3F];
    }
    return pairs;
}();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kHexDigits[b >> 4];
        out[2 * i + 1] = kHexDigits[b & 0x0F];
    }
    return out;
}

std::expected<std::string, std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::unexpected(fmt::format("hex text has an odd length ({})", text.size()));
    }
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::unexpected(
                fmt::format("invalid hex digit at offset {}", hi < 0 ? i : i + 1));
        }
        out[i / 2] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    std::string out((whole + (rest != 0)) * 4, '\0');
    char* o = out.data();
    // Two digits per lookup: each 12-bit half of a 3-byte group maps to a pair of characters.
    for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(o, kBase64Pairs.data() + 2 * (v >> 12), 2);
        std::memcpy(o + 2, kBase64Pairs.data() + 2 * (v & 0xFFF), 2);
    }
    if (rest != 0) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? in[1] << 8 : 0);
        o[0] = kBase64Alphabet[v >> 18];
        o[1] = kBase64Alphabet[(v >> 12) & 0x3F];
        o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        o[3] = '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected(
            fmt::format("Base64 text length {} is not a multiple of four", text.size()));
    }
    if (text.empty()) return std::string();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t padding = text.back() != '=' ? 0 : text.end()[-2] == '=' ? 2 : 1;
    std::string out(text.size() / 4 * 3 - padding, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());

    const auto bad_character = [text](std::size_t from) -> std::unexpected<std::string> {
        std::size_t at = from;
        while (kBase64Values[static_cast<unsigned char>(text[at])] >= 0) ++at;
        return std::unexpected(fmt::format("invalid Base64 character at offset {}", at));
    };

    // Every quad but the last holds four digits; a negative value anywhere marks a bad one.
    const std::size_t full = text.size() / 4 - 1;
    for (std::size_t q = 0; q < full; ++q, in += 4, o += 3) {
        const int a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                  d = kBase64Values[in[3]];
        if ((a | b | c | d) < 0) return bad_character(q * 4);
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                                (std::uint32_t(c) << 6) | std::uint32_t(d);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }

    const std::size_t last = full * 4;
    const std::size_t digits = 4 - padding;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (kBase64Values[in[i]] < 0) {
            if (in[i] == '=') return std::unexpected("invalid Base64 padding");
            return std::unexpected(fmt::format("invalid Base64 character at offset {}", last + i));
        }
        v |= std::uint32_t(kBase64Values[in[i]]) << (18 - 6 * i);
    }
    // A padded quad leaves bits that no byte uses; canonical text has them zero.
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
        return std::unexpected("Base64 text has non-zero bits after its last byte");
    }
    o[0] = static_cast<unsigned char>(v >> 16);
    if (padding < 2) o[1] = static_cast<unsigned char>(v >> 8);
    if (padding < 1) o[2] = static_cast<unsigned char>(v);
    return out;
}

}  // namespace tovrel::crypto
