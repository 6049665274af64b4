#pragma once
// What the application is configured with: the configuration record, the package information
// and the icons. All of it is compiled into the program and handed over in the context.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "base/url.hpp"

namespace tovrel::framework {

/// Raw pixels: 4 bytes a pixel (red, green, blue, alpha), rows from the top. The bytes are
/// constant data of the program and are referenced, never copied.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const unsigned char> rgba;
};

enum class Isolation {
    /// Pages talk to the framework directly.
    None,
};

struct SecurityConfig {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    bool freeze_prototype = false;
    /// When false the framework would rewrite the assets' policy; there is none to rewrite.
    bool keep_asset_policy_unmodified = false;
    bool asset_protocol = false;
    std::vector<std::string> asset_protocol_scope;
    Isolation isolation = Isolation::None;
    /// Capability identifiers that apply; absent means every compiled capability.
    std::optional<std::vector<std::string>> capabilities;
    std::map<std::string, std::string> headers;
};

struct AppConfig {
    // Identity.
    std::string product_name;
    /// The program file's name without extension.
    std::string main_binary_name;
    std::string version;
    /// Reverse-domain name; also names the per-application local data folder.
    std::string identifier;

    // Application settings.
    /// Windows the framework would open by itself; the program opens every window itself.
    std::vector<std::string> windows;
    /// Whether pages get the global API object and the plugins' scripts.
    bool global_api = false;
    bool tray_icon = false;
    SecurityConfig security;

    // Build settings.
    url::Url dev_url;
    /// Relative to the configuration's own folder.
    std::filesystem::path frontend_dist;

    // Bundle settings.
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_binaries;
    std::optional<std::string> license;

    /// Plugin name to its settings; plugins without an entry use their defaults.
    std::map<std::string, nlohmann::ordered_json> plugins;
};

struct PackageInfo {
    std::string name;
    semver::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

}  // namespace tovrel::framework
