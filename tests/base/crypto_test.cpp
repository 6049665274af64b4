/*
 * Compares the hashing, HMAC, hex and Base64 helpers with fixed vectors, with one another and, for
 * long Base64 texts, with Sodium's encoder. Digests and MACs come back as raw bytes, so the tables
 * hold hex text and the results pass through hex_encode before the comparison. Longer inputs come
 * from a seeded generator, so a failing run can be repeated with the same bytes.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

#include "support/temp_dir.hpp"

namespace tovrel::crypto {
namespace {

using testing::TempDir;
using testing::write_file;

// A malformed hex text makes value() throw, so a mistyped key ends the test instead of quietly
// running with other bytes.
std::string bytes_of(std::string_view hex) {
    return hex_decode(hex).value();
}

// The standard fixes the sequence of mt19937 for a given seed, so the bytes are the same on each
// platform. The cast keeps the low eight bits of each draw.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        std::string_view digest;
    };
    const Case table[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : table) EXPECT_EQ(hex_encode(sha256(c.input)), c.digest);
}

TEST(Sha256, StreamingMatchesOneShot) {
    const std::string data = random_bytes(10000, 1);
    Sha256 hash;
    // Pieces of uneven sizes, some crossing the 64-byte block boundary, one empty.
    std::size_t at = 0;
    // The running offsets become 0, 1, 64, 128, 193 and 1193. The 63-byte piece exactly completes
    // the first block, the 64-byte piece is one whole block, and the 65-byte piece leaves one byte
    // waiting for the next call.
    for (std::size_t piece : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        hash.update(std::string_view(data).substr(at, piece));
        at += piece;
    }
    hash.update(std::string_view(data).substr(at));
    EXPECT_EQ(hash.finish(), sha256(data));
    // After finish the hash starts over.
    hash.update("abc");
    EXPECT_EQ(hash.finish(), sha256("abc"));
}

TEST(Sha256, File) {
    TempDir dir;
    // Larger than one read chunk, and not a multiple of it.
    const std::string data = random_bytes((1 << 20) + 7, 2);
    write_file(dir.path() / "archive.tgz", data);
    EXPECT_EQ(sha256_file(dir.path() / "archive.tgz"), sha256(data));
    write_file(dir.path() / "empty", "");
    EXPECT_EQ(sha256_file(dir.path() / "empty"), sha256(""));

    // The error carries the system's reason, so a caller can tell a missing file from one that
    // exists but cannot be read.
    const auto missing = sha256_file(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(sha256_file(dir.path()).has_value());  // a folder cannot be read
}

TEST(HmacSha256, Rfc4231AndEmptyKey) {
    struct Case {
        std::string key;
        std::string data;
        std::string_view mac;
    };
    // At 131 bytes this key is longer than the 64-byte block of SHA-256, so HMAC must put the
    // key's digest in its place.
    const std::string long_key(131, '\xaa');
    const Case table[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {bytes_of("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {long_key,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : table) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
    // A view with no storage behind it is as empty as "".
    EXPECT_EQ(hmac_sha256({}, {}), hmac_sha256("", ""));
    EXPECT_EQ(sha256(std::string_view{}), sha256(""));
}

TEST(Hex, EncodeAndDecode) {
    // The length is given because the first byte is NUL: a view built from the literal alone would
    // stop there and be empty.
    EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(hex_encode(""), "");
    EXPECT_EQ(hex_decode("000fA0fF"), std::string("\x00\x0f\xa0\xff", 4));
    EXPECT_EQ(hex_decode(""), "");
    const std::string data = random_bytes(300, 3);
    EXPECT_EQ(hex_decode(hex_encode(data)), data);

    // Odd lengths, letters past f and outer spaces are refused. So is a sign, which a number
    // parser such as strtol would accept.
    for (std::string_view bad : {"0", "abc", "0g", "g0", " 00", "00 ", "+1"}) {
        EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
    }
    // Offsets count characters of the text from zero, so the first bad digit after the good pair
    // 00 stands at 2.
    EXPECT_EQ(hex_decode("00zz").error(), "invalid hex digit at offset 2");
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd\xfc\xfb\xfa", "//79/Pv6"},  // the last two digits of the alphabet
    };
    for (const auto& [bytes, text] : table) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    const std::string data = random_bytes(600, 4);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const std::string_view piece = std::string_view(data).substr(0, n);
        const std::string text = base64_encode(piece);
        // Each started group of three bytes takes four characters, padding included. The division
        // must come before the multiplication: n = 1 gives 3 / 3 * 4 = 4, and n = 4 gives 6 / 3 *
        // 4 = 8.
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        ASSERT_EQ(base64_decode(text), piece) << n;
    }
}

TEST(Base64, LargeInputsMatchTheConstantTimeEncoderByteForByte) {
    // Large inputs are encoded in pieces; lengths on either side of a few MiB, where pieces
    // meet, must still give one unbroken text, the same as Sodium's encoder gives.
    const std::string data = random_bytes((std::size_t{7} << 20) + 5, 5);
    // The three lengths around 3 MiB leave 2, 0 and 1 bytes over when divided by three, so each
    // form of the ending is met there: one padding sign, none and two.
    for (const std::size_t n :
         {std::size_t{1} << 20, (std::size_t{3} << 20) - 1, std::size_t{3} << 20,
          (std::size_t{3} << 20) + 1, (std::size_t{6} << 20) + 2, data.size()}) {
        const std::string_view piece = std::string_view(data).substr(0, n);
        std::string expected(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(expected.data(), expected.size(),
                          reinterpret_cast<const unsigned char*>(piece.data()), n,
                          sodium_base64_VARIANT_ORIGINAL);
        // Sodium's length counts the closing NUL that sodium_bin2base64 writes, so that last byte
        // has to go before the texts can be equal.
        expected.pop_back();
        ASSERT_EQ(base64_encode(piece), expected) << n;
    }
}

// A group ending in two padding signs holds 12 bits for one byte, so the low four bits of its
// second digit must be zero. In "Zg==" the g is 32 and passes; in "Zh==" the h is 33 and leaves a
// 1 behind. Accepting both would give one byte two spellings.
TEST(Base64, StrictDecodingRefuses) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The length is judged before the characters: the text with a line break in the middle is nine
    // long and fails for that, although the line break is invalid too.
    const Case table[] = {
        {"Zg=", "Base64 text length 3 is not a multiple of four"},
        {"Zm9vY", "Base64 text length 5 is not a multiple of four"},
        {"Zm9v\nYmFy", "Base64 text length 9 is not a multiple of four"},
        {"Zm9 YmFy", "invalid Base64 character at offset 3"},
        {"Zm9vYmF\n", "invalid Base64 character at offset 7"},
        {"Zm-vYmFy", "invalid Base64 character at offset 2"},  // URL-safe alphabet
        {"Zm9vYmFyZm9!Zm9v", "invalid Base64 character at offset 11"},
        {"Zm9vYm_y", "invalid Base64 character at offset 6"},
        {"Zg==Zg==", "invalid Base64 character at offset 2"},  // padding inside the text
        {"000000ha\xff\xff\xff\xff\xff\xff\xff\xff",
         "invalid Base64 character at offset 8"},  // bytes above 0x7F
        {"Z===", "invalid Base64 padding"},
        {"====", "invalid Base64 padding"},
        {"Zm=v", "invalid Base64 padding"},
        {"Zh==", "Base64 text has non-zero bits after its last byte"},  // would also read "f"
        {"Zm9=", "Base64 text has non-zero bits after its last byte"},
    };
    for (const auto& c : table) {
        const auto result = base64_decode(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace tovrel::crypto
