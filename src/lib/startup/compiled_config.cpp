/*
 * Turns the program's built-in constants into the parts of the framework context: configuration,
 * package details, assets, icon, scripts and access check. The functions do not depend on each
 * other and can run in any order. A value that fails to parse, or an access record that cannot be
 * built, throws std::runtime_error, so no half-built part is returned.
 */
#include <stdexcept>

#include "config/config.hpp"
#include "config/permissions.hpp"
#include "lib/commands/commands.hpp"
#include "lib/startup/startup.hpp"

namespace tovrel::lib {

namespace {

// The values are constants that always parse; a failure means a broken build, and the
// context-creation thread turns the exception into the start-up failure.
template <class T>
T parsed(std::expected<T, std::string> result, std::string_view what) {
    // The thrown text is the caller's description, a colon, then the parser's own error.
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error());
    return std::move(*result);
}

}  // namespace

framework::AppConfig compiled_app_config() {
    framework::AppConfig config;
    config.product_name = config::kProductName;
    config.main_binary_name = config::kMainBinaryName;
    config.version = config::kVersion;
    config.identifier = config::kIdentifier;

    config.global_api = true;

    config.dev_url = parsed(url::parse(config::kDevUrl), "the development URL does not parse");
    config.frontend_dist = std::filesystem::path(config::kFrontendDist);

    config.bundle_icons.assign(config::kBundleIcons.begin(), config::kBundleIcons.end());

    config.plugins.emplace(
        "deep-link",
        nlohmann::ordered_json{{"desktop", {{"schemes", {std::string(config::kDeepLinkScheme)}}}}});
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    // The braces make a one-element JSON array here; without them the value would be a plain
    // string.
    updater["endpoints"] = {std::string(config::update_endpoint())};
    updater["pubkey"] = std::string(config::updater_pubkey());
    config.plugins.emplace("updater", std::move(updater));
    return config;
}

framework::PackageInfo compiled_package_info() {
    return framework::PackageInfo{
        std::string(config::kProductName),
        parsed(semver::parse(config::kVersion), "the package version does not parse"),
        std::string(config::kAuthors), std::string(config::kDescription),
        std::string(config::kPackageName)};
}

AssetSet compiled_assets() {
    // The boot page is the only asset, stored under its path in compressed form.
    return AssetSet{{std::string(config::kBootPagePath), config::boot_page_compressed()}};
}

void add_compiled_icons_and_scripts(framework::Context& context) {
    // The icon is square: one constant gives both width and height, and the RGBA data must match
    // it.
    context.default_window_icon = framework::Icon{config::kWindowIconSize, config::kWindowIconSize,
                                                  config::default_window_icon_rgba()};
    const auto scripts = config::global_api_scripts();
    context.global_api_scripts.assign(scripts.begin(), scripts.end());
}

std::shared_ptr<const framework::TableAccessCheck> program_access_check() {
    auto manifests = framework::compile_manifests(config::kManifests);
    // The record has to be built before the manifests are moved into the check below.
    auto record = framework::build_access_record(config::kCapability, manifests);
    if (!record) throw std::runtime_error(record.error());
    return std::make_shared<const framework::TableAccessCheck>(std::move(manifests),
                                                               std::move(*record));
}

}  // namespace tovrel::lib
