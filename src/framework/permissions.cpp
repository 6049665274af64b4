/*
 * Turns constant permission tables into the record that decides whether a caller may run a
 * command. compile_manifests builds the manifests, resolve_references follows a capability's
 * references through them to lists of invoke names, and build_access_record pairs those names with
 * grants that say who may call. TableAccessCheck::allows then finds the command's row and asks its
 * grants about the caller. The access tables are keyed by what invoke_name writes, so a change of
 * that spelling changes which calls find a row.
 */
#include "framework/permissions.hpp"

#include <algorithm>

namespace tovrel::framework {

// Changes underscores in the command alone: "allow-" with get_app_version gives
// "allow-get-app-version".
std::string generated_identifier(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id.push_back(c == '_' ? '-' : c);
    return id;
}

ManifestCollection compile_manifests(std::span<const ManifestTable> tables) {
    ManifestCollection collection;
    for (const auto& table : tables) {
        Manifest manifest;
        for (auto command : table.commands) {
            const std::string name(command);
            auto allow = generated_identifier("allow-", command);
            auto deny = generated_identifier("deny-", command);
            // The identifier is the key, but the lists keep the command's own spelling, which
            // invoke_name needs later. Two commands that differ only in "_" and "-" share a key,
            // and the later one stays.
            manifest.permissions[allow] = Permission{allow, {name}, {}};
            manifest.permissions[deny] = Permission{deny, {}, {name}};
        }
        for (const auto& alias : table.aliases) {
            Permission p{std::string(alias.identifier), {}, {}};
            if (!alias.allow.empty()) p.allow.emplace_back(alias.allow);
            if (!alias.deny.empty()) p.deny.emplace_back(alias.deny);
            // The key is read from p before the assignment moves p's contents away. Aliases come
            // after the generated pairs, so an alias with the same identifier replaces a generated
            // permission.
            manifest.permissions[p.identifier] = std::move(p);
        }
        // Set even when the table lists no members: "default" then resolves to nothing granted
        // rather than to an error.
        manifest.default_permission = PermissionSet{
            "default", {}, {table.default_members.begin(), table.default_members.end()}};
        // emplace leaves an existing entry alone, so of two tables with the same key the first
        // stays.
        collection.emplace(std::string(table.key), std::move(manifest));
    }
    return collection;
}

std::string invoke_name(std::string_view key, std::string_view command) {
    if (key == kAppAclKey) return std::string(command);
    std::string_view plugin = key;
    // Drops the five characters of "core:", so "core:window" with "title" gives
    // "plugin:window|title"; other keys go in whole.
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

namespace {

// Walks references depth first: resolve looks a name up and hands a set to expand, which calls
// resolve again for its members. An error returns with stack_ still filled, so a resolver is
// finished after its first error.
class Resolver {
  public:
    explicit Resolver(const ManifestCollection& manifests) : manifests_(manifests) {}

    // `home` is the manifest that a reference without a colon belongs to.
    std::expected<void, std::string> resolve(std::string_view reference, std::string_view home) {
        std::string key(home);
        std::string name(reference);
        // The last colon counts because a key may hold one itself: "core:window:allow-title"
        // splits into "core:window" and "allow-title".
        if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
            key = std::string(reference.substr(0, colon));
            name = std::string(reference.substr(colon + 1));
        }
        const auto manifest = manifests_.find(key);
        if (manifest == manifests_.end()) {
            return std::unexpected("permission " + std::string(reference) +
                                   " names the unknown manifest " + key);
        }
        const PermissionSet* set = nullptr;
        // Sets are looked up before permissions, so a set hides a permission of the same name.
        if (name == "default") {
            if (manifest->second.default_permission) set = &*manifest->second.default_permission;
        } else if (auto found = manifest->second.permission_sets.find(name);
                   found != manifest->second.permission_sets.end()) {
            set = &found->second;
        }
        if (set != nullptr) return expand(key, name, *set);
        const auto permission = manifest->second.permissions.find(name);
        if (permission == manifest->second.permissions.end()) {
            return std::unexpected("permission " + std::string(reference) + " is not defined in " +
                                   key);
        }
        for (const auto& command : permission->second.allow)
            add(result.allowed, invoke_name(key, command));
        for (const auto& command : permission->second.deny)
            add(result.denied, invoke_name(key, command));
        return {};
    }

    Resolved result;

  private:
    std::expected<void, std::string> expand(const std::string& key, const std::string& name,
                                            const PermissionSet& set) {
        const std::string full = key + ":" + name;
        // stack_ holds the sets being expanded at this moment, not those already done. A set
        // reached twice by separate paths is therefore fine, while one met inside itself would
        // recurse without end.
        if (std::ranges::find(stack_, full) != stack_.end()) {
            return std::unexpected("permission set " + full + " refers back to itself");
        }
        stack_.push_back(full);
        // A bare member name belongs to this set's manifest, not to the one that referred to the
        // set.
        for (const auto& member : set.permissions) {
            if (auto done = resolve(member, key); !done) return done;
        }
        stack_.pop_back();
        return {};
    }

    static void add(std::vector<std::string>& list, std::string name) {
        if (std::ranges::find(list, name) == list.end()) list.push_back(std::move(name));
    }

    const ManifestCollection& manifests_;
    std::vector<std::string> stack_;
};

bool any_matches(const std::vector<url::LabelGlob>& globs, std::string_view label) {
    return std::ranges::any_of(globs, [&](const url::LabelGlob& g) { return g.matches(label); });
}

}  // namespace

std::expected<Resolved, std::string> resolve_references(const ManifestCollection& manifests,
                                                        std::span<const std::string_view> refs) {
    Resolver resolver(manifests);
    for (auto reference : refs) {
        if (auto done = resolver.resolve(reference, kAppAclKey); !done) {
            return std::unexpected(done.error());
        }
    }
    return std::move(resolver.result);
}

bool Grant::admits(const CommandCaller& caller) const {
    if (!remote) {
        if (!caller.origin.local) return false;
    } else {
        if (caller.origin.local) return false;
        // Judged on the parsed URL: a text prefix such as "http://127.0.0.1:" would also let
        // "http://127.0.0.1:80@evil.example/" through.
        const auto page = url::parse(caller.origin.url);
        if (!page || !remote->matches(*page)) return false;
    }
    // One matching label is enough, the webview's or the window's. With both lists empty nothing
    // matches, and the grant admits nobody.
    return any_matches(webviews, caller.webview_label) || any_matches(windows, caller.window_label);
}

std::expected<AccessRecord, std::string> build_access_record(const CapabilityTable& capability,
                                                             const ManifestCollection& manifests) {
    auto resolved = resolve_references(manifests, capability.permissions);
    if (!resolved) return std::unexpected(resolved.error());

    // One list of grants serves all commands of the capability: with local pages on and two remote
    // patterns, each row gets three. With local off and no patterns the rows are empty and admit
    // nobody.
    std::vector<Grant> grants;
    const auto labels = [](std::span<const std::string_view> patterns) {
        return std::vector<url::LabelGlob>(patterns.begin(), patterns.end());
    };
    if (capability.local) {
        grants.push_back(Grant{std::nullopt, labels(capability.windows),
                               labels(capability.webviews), std::nullopt});
    }
    for (auto source : capability.remote_urls) {
        auto pattern = url::UrlPattern::parse(source);
        if (!pattern) {
            return std::unexpected("failed to parse URL pattern " + std::string(source) + ": " +
                                   pattern.error());
        }
        grants.push_back(Grant{std::move(*pattern), labels(capability.windows),
                               labels(capability.webviews), std::nullopt});
    }

    AccessRecord record;
    for (const auto& command : resolved->allowed) record.allowed.emplace(command, grants);
    // Denials carry the same grants, so a command both allowed and denied is refused to the
    // callers this capability covers.
    for (const auto& command : resolved->denied) record.denied.emplace(command, grants);
    return record;
}

bool TableAccessCheck::allows(std::string_view command, const CommandCaller& caller) const {
    const auto admitted_by = [&](const CommandTable& table) {
        const auto row = table.find(command);
        return row != table.end() &&
               std::ranges::any_of(row->second, [&](const Grant& g) { return g.admits(caller); });
    };
    // Asked first, so that a denial beats an allowance for the same caller.
    if (admitted_by(record_.denied)) return false;
    // With the application ACL off, the application's own commands (no "plugin:" prefix) would
    // pass unchecked; this program always turns it on.
    if (!record_.app_acl && !command.starts_with("plugin:")) return true;
    // A command without a row is refused.
    return admitted_by(record_.allowed);
}

}  // namespace tovrel::framework
