#pragma once
// The form in which an application writes its permission data down: permission manifests and
// the capability that grants from them. Plain constant tables, so that an application can keep
// them as compile-time data and a build tool can read them without the framework's code.

#include <span>
#include <string_view>

namespace tovrel::framework {

/// A permission outside the generated pair: its own identifier, one allowed or denied command.
struct AliasPermission {
    std::string_view identifier;
    std::string_view allow;  // empty when the permission denies
    std::string_view deny;   // empty when the permission allows
    std::string_view description;
};

struct ManifestTable {
    std::string_view key;
    /// Commands in byte order of their names.
    std::span<const std::string_view> commands;
    std::span<const AliasPermission> aliases;
    std::string_view default_description;
    /// Default-set members in their list order.
    std::span<const std::string_view> default_members;
    /// The global scope schema as JSON text; empty for none.
    std::string_view global_scope_schema;
};

struct CapabilityTable {
    std::string_view identifier;
    std::string_view description;
    std::span<const std::string_view> windows;
    std::span<const std::string_view> webviews;
    std::span<const std::string_view> remote_urls;
    /// Local pages (the application's own assets) are admitted by default.
    bool local = true;
    std::span<const std::string_view> permissions;
};

}  // namespace tovrel::framework
