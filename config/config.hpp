#pragma once
// The application's compiled configuration: identity, settings, package information, the
// values of the program's version record, and the embedded page, icon and scripts. All
// constants; `lib::generated_context` assembles them into the framework's context.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovrel::config {

// Identity.
inline constexpr std::string_view kProductName = "Tovrel Desktop";
inline constexpr std::string_view kMainBinaryName = "tovrel-desktop";
inline constexpr std::string_view kVersion = "0.9.826";
inline constexpr std::string_view kIdentifier = "app.tovrel.desktop";
/// The side panel's window: the one window the capability below is scoped to, and the one
/// the dictation's scripts go to.
inline constexpr std::string_view kSidepanelLabel = "sidepanel";

// Build settings.
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
/// Relative to the configuration's folder; a folder, so the application has no URL of its own.
inline constexpr std::string_view kFrontendDist = "../frontend";

// Bundle settings.
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// Plugin settings.
inline constexpr std::string_view kDeepLinkScheme = "tovrel";
inline constexpr std::string_view kUpdatePath = "/updates/tovrel-desktop/{{target}}-{{arch}}.json";
/// "https://" + the update host (a build setting) + `kUpdatePath`.
std::string_view update_endpoint();
/// The update-signing public key (a build setting): the Base64 of a minisign public-key file.
std::string_view updater_pubkey();

// Package information.
inline constexpr std::string_view kPackageName = "tovrel";
inline constexpr std::string_view kAuthors = "tovrel";
inline constexpr std::string_view kDescription = "tovrel relay server shell";

/// What the version record of a Windows build holds; a Linux program has no resources, so the
/// values are kept as data.
struct VersionRecord {
    std::array<std::uint16_t, 4> file_version;
    std::array<std::uint16_t, 4> product_version;
    std::string_view file_version_text;
    std::string_view product_version_text;
    std::string_view product_name;
    std::string_view file_description;
    std::string_view company_name;
};
inline constexpr VersionRecord kVersionRecord{{0, 9, 826, 0}, {0, 9, 826, 0}, kVersion, kVersion,
                                              kProductName,   kProductName,   "Tovrel"};

/// The program's icon group: its identifier and image sizes (32 bits a pixel, stored as PNG),
/// as "icons/icon.ico" holds them.
inline constexpr std::uint16_t kIconGroupId = 32512;
inline constexpr std::array<std::uint32_t, 4> kIconGroupSizes = {16, 32, 48, 256};

// Embedded assets.
inline constexpr std::string_view kBootPagePath = "/index.html";
/// The boot page as stored: Brotli-compressed.
std::string_view boot_page_compressed();

inline constexpr std::uint32_t kWindowIconSize = 16;
/// The default window icon: 16 by 16 RGBA pixels, the 16-pixel image of "icons/icon.ico".
std::span<const unsigned char> default_window_icon_rgba();

/// The global API scripts in the order pages run them: the core script, then the plugins'
/// (autostart, deep link, dialog, global shortcut, notification, shell, updater).
std::array<std::string_view, 8> global_api_scripts();

/// The two permission documents, always handed on together, capability first. Constant UTF-8
/// texts written from the permission tables when the program is built; the access check never
/// reads them.
struct PermissionDocuments {
    /// The capability "default" as one JSON object, laid out for people.
    std::string_view capability;
    /// The eighteen permission manifests as one compact JSON object.
    std::string_view manifests;
};
PermissionDocuments permission_documents();

/// The scheme prefix of the relay's request tokens: eight printable ASCII characters ending in
/// "_", a build setting (TOVREL_RELAY_TOKEN_PREFIX) that must match the relay's.
std::string_view relay_token_prefix();

}  // namespace tovrel::config
