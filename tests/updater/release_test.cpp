// The update server's side without a server: which addresses are allowed, which endpoint is
// used, and how strictly a release description is read.

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater {
namespace {

TEST(UpdateUrls, HttpsAnywherePlainHttpOnlyToLoopbackNumbers) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://updates.example.com/x.json", true},
        {"https://127.0.0.1:8443/x", true},
        {"http://127.0.0.1:3000/x", true},
        {"http://127.8.9.10/x", true},
        {"http://[::1]:80/x", true},
        {"http://localhost/x", false},  // a name can be pointed anywhere
        {"http://updates.example.com/x", false},
        {"http://128.0.0.1/x", false},
        {"http://[::2]/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///tmp/x", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_update_url(c.url).has_value(), c.allowed) << c.url;
}

TEST(UpdateEndpoint, FillsInTheTargetAndTakesOnlyALoopbackOverride) {
    EXPECT_EQ(endpoint_url("https://u.example.com/updates/tovrel-desktop/{{target}}-{{arch}}.json"),
              "https://u.example.com/updates/tovrel-desktop/linux-x86_64.json");
    const std::string compiled = "https://u.example.com/{{target}}-{{arch}}.json";

    auto kept = choose_endpoint(compiled, std::nullopt);
    EXPECT_EQ(kept.endpoint_template, compiled);
    EXPECT_FALSE(kept.warning);

    auto local = choose_endpoint(compiled, "http://127.0.0.1:4000/{{target}}-{{arch}}.json");
    EXPECT_EQ(local.endpoint_template, "http://127.0.0.1:4000/{{target}}-{{arch}}.json");
    EXPECT_FALSE(local.warning);

    for (const char* ignored : {"https://evil.example.com/{{target}}.json", "", "127.0.0.1"}) {
        auto choice = choose_endpoint(compiled, std::string(ignored));
        EXPECT_EQ(choice.endpoint_template, compiled) << ignored;
        EXPECT_EQ(choice.warning,
                  "TOVREL_UPDATE_ENDPOINT ignored: its host is not a loopback address");
    }
}

TEST(ReleaseDescription, ReadsTheFiveMembersStrictly) {
    const std::string signature = crypto::base64_encode("untrusted comment: x\n");
    const std::string good =
        R"({"version":"1.5.0","notes":"Fixes","pub_date":"2030-01-01T00:00:00Z",)"
        R"("url":"https://u.example.com/p","signature":")" +
        signature + R"("})";
    auto release = decode_release(good);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version_text, "1.5.0");
    EXPECT_EQ(release->notes, "Fixes");
    EXPECT_EQ(release->pub_date, "2030-01-01T00:00:00Z");
    EXPECT_EQ(release->url, "https://u.example.com/p");
    EXPECT_EQ(release->signature, signature);

    auto minimal = decode_release(R"({"version":"1.5.0-rc.1+7","url":"https://u.example.com/p",)"
                                  R"("signature":")" +
                                  signature + R"("})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_FALSE(minimal->notes);
    EXPECT_FALSE(minimal->pub_date);
    EXPECT_EQ(minimal->version.pre, (std::vector<std::string>{"rc", "1"}));

    const std::string sig = R"("signature":")" + signature + R"(")";
    struct Case {
        std::string body;
        std::string_view error;
    };
    const Case cases[] = {
        {"", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"version":"1.5.0","url":"https://u.example.com/p",)" + sig + R"(,"version":"9.0.0"})",
         "not valid JSON"},
        {R"({"url":"https://u.example.com/p",)" + sig + "}", "has no \"version\""},
        {R"({"version":"1.5.0",)" + sig + "}", "has no \"url\""},
        {R"({"version":"1.5.0","url":"https://u.example.com/p"})", "has no \"signature\""},
        {R"({"version":"1.5","url":"https://u.example.com/p",)" + sig + "}",
         "not a semantic version"},
        {R"({"version":"1.5.0","url":"https://u.example.com/p","notes":null,)" + sig + "}",
         "\"notes\" is not a string"},
        {R"({"version":150,"url":"https://u.example.com/p",)" + sig + "}",
         "\"version\" is not a string"},
        {R"({"version":"1.5.0","url":"https://u.example.com/p","platforms":{},)" + sig + "}",
         "unknown member \"platforms\""},
        {R"({"version":"1.5.0","url":"http://u.example.com/p",)" + sig + "}",
         "download address is refused"},
        {R"({"version":"1.5.0","url":"https://u.example.com/p","signature":"%%%"})",
         "signature is not Base64"},
        {R"({"version":"1.5.0","url":"https://u.example.com/p","signature":")" +
             crypto::base64_encode(std::string(4097, 's')) + R"("})",
         "signature exceeds 4096 bytes"},
        {R"({"version":"1.5.0","url":"https://u.example.com/p",)" + sig + "," + R"("notes":")" +
             std::string(64 * 1024, 'n') + R"("})",
         "exceeds 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto refused = decode_release(c.body);
        ASSERT_FALSE(refused) << c.body.substr(0, 120);
        EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    }

    // What the server sends at any length is cut in the error text.
    const std::string long_text(60 * 1024, '7');
    for (const std::string& body :
         {R"({"version":"1.)" + long_text + R"(","url":"https://u.example.com/p",)" + sig + "}",
          R"({"version":"1.5.0","url":"https://u.example.com/p",")" + long_text + R"(":1,)" + sig +
              "}"}) {
        auto refused = decode_release(body);
        ASSERT_FALSE(refused);
        EXPECT_LT(refused.error().size(), 300u) << refused.error().substr(0, 120);
        EXPECT_TRUE(refused.error().ends_with("…") || refused.error().ends_with("…\""))
            << refused.error().substr(0, 120);
    }
}

}  // namespace
}  // namespace tovrel::updater
