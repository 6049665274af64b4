/*
 * Checks signature verification against keys and signatures that a TestSigner makes during the
 * run. A public key is parsed from base64 first, then verify takes it with the data and the
 * signature text, and returns the trusted comment on success. The refusal tests change one input
 * at a time, so that each failure has one cause.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "base/crypto.hpp"
#include "base/minisign.hpp"
#include "support/minisign_keys.hpp"

namespace tovrel::minisign {
namespace {

using testing::TestSigner;

TEST(Minisign, AcceptsWhatTheKeySignedInBothAlgorithms) {
    TestSigner signer;
    auto key = parse_public_key_base64(signer.public_key_base64());
    ASSERT_TRUE(key) << key.error();
    // Minisign signs either the data itself or a hash of it, and both forms must verify under the
    // same key.
    for (bool prehashed : {false, true}) {
        auto comment = verify(*key, "package bytes", signer.sign("package bytes", prehashed));
        ASSERT_TRUE(comment) << comment.error();
        EXPECT_EQ(*comment, "timestamp:1 file:package");
    }
}

TEST(Minisign, RefusesTamperedDataCommentsAndOtherKeys) {
    TestSigner signer;
    TestSigner other;
    auto key = *parse_public_key_base64(signer.public_key_base64());
    const std::string signature = signer.sign("package bytes", true);

    EXPECT_FALSE(verify(key, "package byteS", signature));
    std::string forged_comment = signature;
    // Both texts are 12 characters long, so only the comment's wording changes and the data
    // signature stays intact.
    forged_comment.replace(forged_comment.find("file:package"), 12, "file:another");
    EXPECT_FALSE(verify(key, "package bytes", forged_comment));
    EXPECT_FALSE(verify(key, "package bytes", other.sign("package bytes", true)));
    // The other key's signature with this key's id still fails on the signature itself.
    EXPECT_FALSE(verify(key, "package bytes", other.sign("package bytes", true, &signer)));
    EXPECT_FALSE(verify(key, "package bytes", ""));
}

TEST(Minisign, RefusesMalformedPublicKeys) {
    TestSigner signer;
    const std::string good_file = *crypto::base64_decode(signer.public_key_base64());
    const std::string record_line = good_file.substr(good_file.find('\n') + 1);
    // The record is 42 bytes, 2 of algorithm, 8 of key id and 32 of key, which make 56 base64
    // characters. Only the first two bytes are swapped, so the length stays right and the
    // algorithm alone must cause the refusal.
    const std::string wrong_algorithm = crypto::base64_encode(
        "untrusted comment: x\n" +
        crypto::base64_encode("EX" + crypto::base64_decode(record_line.substr(0, 56))->substr(2)) +
        "\n");
    // Cutting the record at 40 characters leaves valid base64 for 30 bytes, so the parser has to
    // notice the length itself.
    for (const std::string& bad : {
             std::string(),
             std::string("not base64!"),
             crypto::base64_encode("just one line\n"),
             crypto::base64_encode("comment: x\n" + record_line),
             crypto::base64_encode("untrusted comment: x\n" + record_line.substr(0, 40) + "\n"),
             wrong_algorithm,
             signer.public_key_base64().substr(0, 148),
         }) {
        EXPECT_FALSE(parse_public_key_base64(bad)) << bad;
    }
}

}  // namespace
}  // namespace tovrel::minisign
