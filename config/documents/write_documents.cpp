/*
 * Turns the constant permission tables into two JSON texts. The capability text is assembled by
 * hand, because its layout mixes one-line arrays with indented members, and nlohmann::json only
 * escapes its strings. The manifest text is built in ordered_json, which keeps insertion order, so
 * the sorting has to happen before insertion: tables by key, permissions through a std::map. A
 * repeated manifest key or a schema that does not parse throws, and `main` turns that into exit
 * code 1.
 */
#include "config/documents/write_documents.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::config::documents {

namespace {

using ordered = nlohmann::ordered_json;

// dump() adds the quotes and escapes, leaves non-ASCII characters as they are and throws on
// invalid UTF-8, so the dash in the capability's description passes through as its three bytes.
std::string quoted(std::string_view text) {
    return nlohmann::json(std::string(text)).dump();
}

std::string inline_array(std::span<const std::string_view> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

// Only the command is converted: "allow-" with "get_app_build" gives "allow-get-app-build". The
// command itself keeps its underscores in the permission's allow or deny array.
std::string identifier_of(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

ordered permission(std::string_view identifier, std::string_view description,
                   std::string_view allow, std::string_view deny) {
    ordered commands = ordered::object();
    // An empty name stands for "no command" and gives an empty array, so both members are present
    // in every permission: {"allow":["get_app_build"],"deny":[]}.
    commands["allow"] = allow.empty() ? ordered::array() : ordered::array({std::string(allow)});
    commands["deny"] = deny.empty() ? ordered::array() : ordered::array({std::string(deny)});
    ordered p = ordered::object();
    p["identifier"] = std::string(identifier);
    p["description"] = std::string(description);
    p["commands"] = std::move(commands);
    return p;
}

ordered manifest(const ManifestTable& table) {
    std::map<std::string, ordered> permissions;  // byte order of identifiers
    for (std::string_view command : table.commands) {
        const std::string c(command);
        permissions.emplace(
            identifier_of("allow-", command),
            permission(identifier_of("allow-", command),
                       "Enables the " + c + " command without any pre-configured scope.", command,
                       {}));
        permissions.emplace(
            identifier_of("deny-", command),
            permission(identifier_of("deny-", command),
                       "Denies the " + c + " command without any pre-configured scope.", {},
                       command));
    }
    // Aliases come after the generated pairs, and emplace keeps an entry that already exists, so
    // an alias with a generated identifier would be dropped silently.
    for (const AliasPermission& alias : table.aliases) {
        permissions.emplace(
            std::string(alias.identifier),
            permission(alias.identifier, alias.description, alias.allow, alias.deny));
    }

    ordered default_set = ordered::object();
    default_set["identifier"] = "default";
    default_set["description"] = std::string(table.default_description);
    default_set["permissions"] = ordered::array();
    // Members keep the table's order and are not looked up among the permissions built above.
    for (std::string_view member : table.default_members) {
        default_set["permissions"].push_back(std::string(member));
    }

    ordered by_identifier = ordered::object();
    for (auto& [identifier, p] : permissions) by_identifier[identifier] = std::move(p);

    ordered m = ordered::object();
    m["default_permission"] = std::move(default_set);
    m["permissions"] = std::move(by_identifier);
    m["permission_sets"] = ordered::object();
    // Parsed into the sorted form, so the schema's members come out in byte order at every level.
    m["global_scope_schema"] =
        table.global_scope_schema.empty()
            ? ordered()
            : ordered::parse(nlohmann::json::parse(table.global_scope_schema).dump());
    return m;
}

}  // namespace

std::string capability_document(const CapabilityTable& capability) {
    std::string out = "{\n";
    out += "  \"identifier\": " + quoted(capability.identifier) + ",\n";
    out += "  \"description\": " + quoted(capability.description) + ",\n";
    out += "  \"windows\": " + inline_array(capability.windows) + ",\n";
    out += "  \"webviews\": " + inline_array(capability.webviews) + ",\n";
    out += "  \"remote\": {\n";
    out += "    \"urls\": " + inline_array(capability.remote_urls) + "\n";
    out += "  },\n";
    out += "  \"permissions\": [\n";
    for (std::size_t i = 0; i < capability.permissions.size(); ++i) {
        out += "    " + quoted(capability.permissions[i]);
        out += i + 1 < capability.permissions.size() ? ",\n" : "\n";
    }
    out += "  ]\n";
    out += "}\n";
    return out;
}

std::string manifest_document(std::span<const ManifestTable> manifests) {
    std::vector<const ManifestTable*> sorted;
    for (const auto& table : manifests) sorted.push_back(&table);
    std::sort(sorted.begin(), sorted.end(),
              [](const ManifestTable* a, const ManifestTable* b) { return a->key < b->key; });
    ordered document = ordered::object();
    for (const ManifestTable* table : sorted) {
        // Checked before the assignment below, which would otherwise replace the first manifest of
        // that key with the second.
        if (document.contains(std::string(table->key))) {
            throw std::runtime_error("manifest " + std::string(table->key) + " is listed twice");
        }
        document[std::string(table->key)] = manifest(*table);
    }
    return document.dump();
}

}  // namespace tovrel::config::documents
