/*
 * Checks two things an application takes from its context: stored assets, which are kept
 * Brotli-compressed and unpacked when asked for, and the updater's settings, whose public key
 * decides which signatures pass. The updater is tested first by itself, built straight from JSON,
 * and then as a plugin that reads the same JSON from the configuration. A bad key never stops
 * construction; it leaves an updater that is not ready and refuses.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "framework/support.hpp"
#include "framework/updater.hpp"
#include "support/brotli_compress.hpp"
#include "support/minisign_keys.hpp"

namespace tovrel::framework {
namespace {

using testing::SimApp;
using tovrel::testing::brotli_compress;
using tovrel::testing::TestSigner;

TEST(AssetStore, ServesStoredPagesDecompressedAndNothingElse) {
    const std::string stored = brotli_compress("<p>hello</p>");
    Context context;
    context.assets = {{"/index.html", stored}, {"/broken.html", "not compressed"}};
    log::ScopedCapture capture;
    auto app = std::move(SimApp().builder).build(std::move(context));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->handle().asset("/index.html"), "<p>hello</p>");
    EXPECT_EQ(app->handle().asset("/missing.html"), std::nullopt);
    // A broken asset looks just like a missing one to the caller; only the log line tells them
    // apart.
    EXPECT_EQ(app->handle().asset("/broken.html"), std::nullopt);
    EXPECT_TRUE(capture.contains("Asset does not decompress path=/broken.html"));
}

nlohmann::ordered_json updater_settings(std::string pubkey) {
    return {{"endpoints", {"https://updates.test/updates/x.json"}}, {"pubkey", std::move(pubkey)}};
}

TEST(UpdaterService, VerifiesPackagesWithTheConfiguredKeyOnly) {
    TestSigner signer;
    TestSigner stranger;
    const Updater updater = Updater::from_settings(updater_settings(signer.public_key_base64()));
    ASSERT_TRUE(updater.ready()) << updater.ready().error();
    EXPECT_EQ(updater.endpoints(),
              (std::vector<std::string>{"https://updates.test/updates/x.json"}));
    const auto b64 = [](const std::string& s) { return crypto::base64_encode(s); };
    // A pass yields the text that came with the signature, not a bare yes.
    EXPECT_EQ(updater.verify("pkg", b64(signer.sign("pkg", true))), "timestamp:1 file:package");
    EXPECT_FALSE(updater.verify("pkg!", b64(signer.sign("pkg", true))));
    // An offer is judged by its signature's key before any package is fetched.
    EXPECT_TRUE(updater.check_signature(b64(signer.sign("other", false))));
    // No package is given here, so the check can only judge whose key signed.
    EXPECT_EQ(updater.check_signature(b64(signer.sign("pkg", true, &stranger))).error(),
              "the signature was made with another key");
    // Valid Base64, but it decodes to a comment line with no signature after it.
    EXPECT_FALSE(updater.check_signature(b64("untrusted comment: x\n")));
    EXPECT_FALSE(updater.verify("pkg", b64(stranger.sign("pkg", true))));
    EXPECT_FALSE(updater.verify("pkg", signer.sign("pkg", true)));  // not Base64
}

TEST(UpdaterService, AnEmptyOrMalformedKeyMakesTheUpdaterRefuseEverything) {
    TestSigner signer;
    // A working key, spoiled below by cutting four characters. That is one whole Base64 group, so
    // the rest still decodes but is three bytes short.
    const std::string good = signer.public_key_base64();
    // A genuine signature by that key, so a refusal in the loop can only come from the settings.
    const std::string signature = crypto::base64_encode(signer.sign("pkg", false));
    nlohmann::ordered_json no_key = updater_settings("");
    // Makes the key absent rather than empty, a separate case from the first in the list.
    no_key.erase("pubkey");
    for (const auto& settings :
         {updater_settings(""), updater_settings("   "), updater_settings(good.substr(4)),
          updater_settings(crypto::base64_encode("untrusted comment: x\n")), no_key,
          nlohmann::ordered_json()}) {
        const Updater updater = Updater::from_settings(settings);
        ASSERT_FALSE(updater.ready()) << settings.dump();
        EXPECT_TRUE(updater.ready().error().starts_with("updater disabled: "));
        // Never a pass for want of a key: the check fails as a whole.
        EXPECT_FALSE(updater.verify("pkg", signature)) << settings.dump();
    }
}

TEST(UpdaterPlugin, TakesItsSettingsFromTheContextAndSaysWhenItRefuses) {
    for (const bool valid : {true, false}) {
        TestSigner signer;
        Context context;
        context.config.plugins.emplace(
            "updater", updater_settings(valid ? signer.public_key_base64() : std::string()));
        // The program's default filter: the framework's own lines must pass it.
        log::ScopedCapture capture(log::Filter::default_filter());
        SimApp s;
        s.builder.plugin(plugins::updater());
        auto app = std::move(s.builder).build(std::move(context));
        // The build must succeed in both rounds: an unusable key disables updates, not the
        // program.
        ASSERT_TRUE(app) << app.error();
        const auto& updater = app->handle().state<Service<Updater>>();
        EXPECT_EQ(updater->ready().has_value(), valid);
        // Compared with !valid, so the line must appear for the empty key and must be absent for
        // the good one.
        EXPECT_EQ(capture.contains(
                      "Updater refuses to run error=updater disabled: the public key is empty"),
                  !valid);
    }
}

}  // namespace
}  // namespace tovrel::framework
