/*
 * Pins the values compiled into the program: identity, plugin settings, version data, the context
 * handed to the framework, and the icons. Most tests call a generating function and compare its
 * result with literals, so a deliberate change of version or name must be made here as well. The
 * icon test instead reads the image files from the source tree, decodes them with libpng and ties
 * the 16-pixel image to the icon compiled in. The tests share only constants and two small
 * decoding helpers.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <regex>

#include "base/crypto.hpp"
#include "base/minisign.hpp"
#include "config/config.hpp"
#include "framework/sim/sim_backend.hpp"
#include "lib/lib.hpp"
#include "platform/sim/sim_single_instance.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::lib {
namespace {

// Points into the source tree, so the icon files are read from there and not from compiled data.
const std::filesystem::path kConfigDir = std::filesystem::path(TOVREL_SOURCE_DIR) / "config";

// Pixels are four bytes each, row after row without padding, so a 16 by 16 image has 1024 bytes.
struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;
};

// Uses libpng's simplified reading calls, whose order matters: the first fills in the width and
// height, and the second writes the pixels.
Rgba decode_png(std::string_view bytes) {
    png_image image{};
    // libpng refuses an image structure whose version is not set, and expects the rest to be zero.
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    // Must be set before PNG_IMAGE_SIZE is used, since that macro works out the buffer length from
    // the format as well as the width and height.
    image.format = PNG_FORMAT_RGBA;
    Rgba out{image.width, image.height, std::string(PNG_IMAGE_SIZE(image), '\0')};
    // The row stride of 0 asks for tightly packed rows, which the byte comparison with the window
    // icon relies on.
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr));
    return out;
}

// Reads n bytes, at most 4, as a little-endian number, starting from the last and most
// significant: the bytes 01 00 give 0, then 0 << 8 | 1 = 1. Indexing is unchecked, so the caller
// must know that at + n lies within the data.
std::uint32_t le(std::string_view b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

TEST(CompiledConfig, IdentityBuildAndBundleSettings) {
    const framework::AppConfig config = compiled_app_config();
    EXPECT_EQ(config.product_name, "Tovrel Desktop");
    EXPECT_EQ(config.main_binary_name, "tovrel-desktop");
    EXPECT_EQ(config.version, "0.9.826");
    EXPECT_EQ(config.identifier, "app.tovrel.desktop");
    // Needs at least one label of lower-case letters, digits or hyphens before the final
    // "desktop"; here "app." and "tovrel." are the two.
    EXPECT_TRUE(std::regex_match(config.identifier, std::regex(R"(([a-z0-9-]+\.)+desktop)")));

    EXPECT_TRUE(config.windows.empty());
    EXPECT_TRUE(config.global_api);
    EXPECT_FALSE(config.tray_icon);
    EXPECT_FALSE(config.security.content_security_policy);
    EXPECT_FALSE(config.security.dev_content_security_policy);
    EXPECT_FALSE(config.security.freeze_prototype);
    EXPECT_FALSE(config.security.asset_protocol);
    EXPECT_TRUE(config.security.asset_protocol_scope.empty());
    EXPECT_FALSE(config.security.capabilities);
    EXPECT_TRUE(config.security.headers.empty());

    // The parsed URL is written out in normal form, hence the slash after the port.
    EXPECT_EQ(config.dev_url.href(), "http://localhost:1420/");
    EXPECT_EQ(config.frontend_dist, "../frontend");
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_TRUE(config.external_binaries.empty());
    EXPECT_FALSE(config.license);
}

TEST(CompiledConfig, PluginSettingsHoldTheLinkSchemeAndTheUpdaterOnly) {
    // Copies the plugins out of the temporary configuration, so the references taken below stay
    // valid.
    const auto plugins = compiled_app_config().plugins;
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["tovrel"]}})");

    const auto& updater = plugins.at("updater");
    ASSERT_EQ(updater.size(), 2u);  // endpoints and pubkey: no install mode, no exceptions
    EXPECT_EQ(updater.begin().key(), "endpoints");
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    auto endpoint = url::parse(updater["endpoints"][0].get<std::string>());
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(endpoint->scheme(), "https");
    // Parsing percent-encodes the braces of the placeholders, { as %7B and } as %7D. The raw
    // setting checked next must still have them as written, or there would be no {{target}} or
    // {{arch}} to replace.
    EXPECT_EQ(endpoint->pathname(),
              "/updates/tovrel-desktop/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D.json");
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with(
        "/updates/tovrel-desktop/{{target}}-{{arch}}.json"));

    // The built-in key has the form of a minisign public key: 152 characters of Base64, two lines
    // of 56.
    const std::string pubkey = updater["pubkey"].get<std::string>();
    EXPECT_EQ(pubkey.size(), 152u);
    auto file = crypto::base64_decode(pubkey);
    ASSERT_TRUE(file) << file.error();
    // The lengths agree: 152 characters of Base64 without padding decode to 152 / 4 * 3 = 114
    // bytes, and the pattern takes 19 + 37 for the comment line, 56 for the key line and two line
    // feeds.
    EXPECT_TRUE(
        std::regex_match(*file, std::regex("untrusted comment: .{37}\n[A-Za-z0-9+/]{56}\n")));
    EXPECT_TRUE(minisign::parse_public_key_base64(pubkey));
}

TEST(CompiledConfig, PackageVersionAndVersionRecord) {
    const framework::PackageInfo package = compiled_package_info();
    EXPECT_EQ(package.name, "Tovrel Desktop");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 9u);
    EXPECT_EQ(package.version.patch, 826u);
    EXPECT_TRUE(package.version.pre.empty());
    EXPECT_TRUE(package.version.build.empty());
    EXPECT_EQ(semver::to_string(package.version), "0.9.826");
    EXPECT_EQ(package.authors, "tovrel");
    EXPECT_EQ(package.description, "tovrel relay server shell");
    EXPECT_EQ(package.package_name, "tovrel");

    // The file version has four 16-bit parts, so the three-part version is filled up with a final
    // 0.
    EXPECT_EQ(config::kVersionRecord.file_version, (std::array<std::uint16_t, 4>{0, 9, 826, 0}));
    EXPECT_EQ(config::kVersionRecord.product_version_text, "0.9.826");
    EXPECT_EQ(config::kVersionRecord.file_description, "Tovrel Desktop");
}

TEST(GeneratedContext, AssemblesTheConfigurationAssetsIconAndScripts) {
    AppContext context = generated_context(compiled_assets());
    const framework::Context& fw = context.framework;
    ASSERT_EQ(fw.assets.size(), 1u);
    EXPECT_EQ(fw.assets.begin()->first, "/index.html");
    EXPECT_FALSE(fw.app_icon);
    EXPECT_FALSE(fw.tray_icon);
    ASSERT_TRUE(fw.default_window_icon);
    EXPECT_EQ(fw.default_window_icon->width, 16u);
    EXPECT_EQ(fw.default_window_icon->height, 16u);
    EXPECT_EQ(fw.default_window_icon->rgba.size(), 1024u);
    // Referenced in place, not copied.
    EXPECT_EQ(fw.default_window_icon->rgba.data(), config::default_window_icon_rgba().data());
    EXPECT_EQ(fw.config.identifier, "app.tovrel.desktop");
    EXPECT_EQ(semver::to_string(fw.package.version), "0.9.826");
    ASSERT_TRUE(fw.access_check);

    ASSERT_EQ(fw.global_api_scripts.size(), 8u);
    // Script 0 creates the object that the plugin scripts extend, so it has to come first.
    EXPECT_NE(fw.global_api_scripts[0].find("Object.defineProperty(window, \"__TOVREL__\""),
              std::string_view::npos);
    const char* properties[] = {"autostart",    "deepLink", "dialog", "globalShortcut",
                                "notification", "shell",    "updater"};
    for (std::size_t i = 0; i < 7; ++i) {
        // The i + 1 skips the core script: "autostart" is looked for in script 1 and "updater" in
        // script 7.
        EXPECT_NE(fw.global_api_scripts[i + 1].find(", \"" + std::string(properties[i]) + "\", ["),
                  std::string_view::npos)
            << properties[i];
    }
}

TEST(GeneratedContext, TheFrameworkOpensNoWindowOfItsOwn) {
    auto backend = std::make_unique<framework::sim::SimBackend>();
    // The registry is made here and shared with no other test, so no other launch is registered in
    // it.
    backend->set_single_instance(std::make_shared<platform::sim::SimSingleInstance>(
        std::make_shared<platform::sim::SimInstanceRegistry>(),
        platform::LaunchRequest{{"tovrel-desktop"}, "/"}));
    // Declared before the application, so that they are destroyed after it; the setup inputs carry
    // only their addresses.
    runtime::SystemClock clock;
    runtime::TaskPool pool;
    auto app =
        configure_builder(std::move(backend),
                          SetupInputs{.args = {"tovrel-desktop"}, .clock = &clock, .pool = &pool})
            .build(generated_context(compiled_assets()).framework);
    ASSERT_TRUE(app) << app.error();
    EXPECT_TRUE(app->handle().webview_windows().empty());
}

TEST(BundleIcons, PngSizesAndTheIconGroupWhoseSmallestImageIsTheWindowIcon) {
    // The @2x file is named for its logical size and holds twice as many pixels each way, 256 for
    // 128.
    for (auto [file, size] :
         {std::pair{"32x32.png", 32u}, {"128x128.png", 128u}, {"128x128@2x.png", 256u}}) {
        const Rgba image = decode_png(testing::read_file(kConfigDir / "icons" / file));
        EXPECT_EQ(image.width, size) << file;
        EXPECT_EQ(image.height, size) << file;
    }

    const std::string ico = testing::read_file(kConfigDir / "icons" / "icon.ico");
    ASSERT_GE(ico.size(), 6u);
    ASSERT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
    ASSERT_EQ(le(ico, 4, 2), config::kIconGroupSizes.size());
    for (std::size_t i = 0; i < config::kIconGroupSizes.size(); ++i) {
        // An ICO file has a 6-byte header followed by 16-byte entries, so entry 2 starts at 6 + 32
        // = 38. Within an entry, the bit depth is at 6, the image length at 8 and its offset at
        // 12.
        const std::size_t entry = 6 + 16 * i;
        const std::uint32_t size = config::kIconGroupSizes[i];
        EXPECT_EQ(static_cast<unsigned char>(ico[entry]), size % 256);  // 0 stands for 256
        EXPECT_EQ(le(ico, entry + 6, 2), 32u);
        // substr takes the position first, so the offset field at 12 is read before the length
        // field at 8.
        const std::string png = ico.substr(le(ico, entry + 12, 4), le(ico, entry + 8, 4));
        ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
        const Rgba image = decode_png(png);
        EXPECT_EQ(image.width, size);
        // Decoded pixels are compared, not files, because the compiled icon is raw RGBA while the
        // group stores PNG.
        if (size == 16) {
            const auto icon = config::default_window_icon_rgba();
            EXPECT_EQ(image.pixels,
                      std::string(reinterpret_cast<const char*>(icon.data()), icon.size()));
        }
    }

    const std::string icns = testing::read_file(kConfigDir / "icons" / "icon.icns");
    EXPECT_TRUE(icns.starts_with("icns"));
    // The length after the magic is big-endian, unlike the ICO fields, and counts the whole file
    // with its 8 header bytes. The top byte is widened to unsigned before the shift, so that it
    // cannot reach the sign bit of an int.
    EXPECT_EQ(static_cast<std::uint32_t>(static_cast<unsigned char>(icns[4])) << 24 |
                  static_cast<unsigned char>(icns[5]) << 16 |
                  static_cast<unsigned char>(icns[6]) << 8 | static_cast<unsigned char>(icns[7]),
              icns.size());
}

}  // namespace
}  // namespace tovrel::lib
