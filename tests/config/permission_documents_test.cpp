/*
 * Checks the two JSON permission documents, the capability and the manifests, for their exact form
 * and for agreement with the compiled tables. The capability is compared with a text laid out
 * here; the manifests are parsed once per test by a fixture and walked in step with a table of
 * counts or with the compiled collection. The last test joins both: it expands the capability's
 * references through the manifests and requires the resulting commands to equal those in the
 * program's access check. A new permission or command therefore usually means changing counts here
 * as well.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "config/config.hpp"
#include "config/permissions.hpp"
#include "framework/permissions.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {
namespace {

using namespace tovrel::framework;

using ordered = nlohmann::ordered_json;

std::string text(std::string_view view) {
    return std::string(view);
}

// Moves past each whole match, so four backslashes count as two escaped ones and not three. The
// needle must not be empty, or the search would never advance.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

TEST(CapabilityDocument, IsTheCapabilityLaidOutForPeople) {
    const std::string doc = text(config::permission_documents().capability);
    ASSERT_TRUE(doc.ends_with("}\n"));
    // One for each line of the layout spelled out below, so the description may not contain a line
    // break.
    EXPECT_EQ(occurrences(doc, "\n"), 19u);
    EXPECT_EQ(doc.find('\r'), std::string::npos);

    // One em dash, as raw UTF-8: two bytes more than characters, and no escape.
    EXPECT_EQ(occurrences(doc, "\u2014"), 1u);
    std::size_t characters = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The em dash is E2 80 94,
    // of which only E2 counts, hence the two extra bytes.
    for (unsigned char c : doc) characters += (c & 0xC0) != 0x80;
    EXPECT_EQ(doc.size(), characters + 2);
    EXPECT_EQ(doc.find("\\u"), std::string::npos);

    const auto& cap = config::kCapability;
    // The description is inserted as it stands, so the comparison holds only while it contains
    // nothing that JSON has to escape, such as a quote.
    const std::string expected_head =
        "{\n  \"identifier\": \"default\",\n  \"description\": \"" + text(cap.description) +
        "\",\n  \"windows\": [\"sidepanel\"],\n  \"webviews\": [\"sidepanel\"],\n  \"remote\": {\n"
        "    \"urls\": [\"http://127.0.0.1:*\", \"http://localhost:*\"]\n  },\n"
        "  \"permissions\": [\n    \"default\",\n    \"core:default\",\n    "
        "\"shell:allow-spawn\",\n"
        "    \"shell:allow-stdin-write\",\n    \"shell:allow-kill\",\n    \"shell:default\",\n"
        "    \"deep-link:default\",\n    \"notification:default\"\n  ]\n}\n";
    EXPECT_EQ(doc, expected_head);

    // The ordered JSON type keeps members as the document has them; the default one would sort the
    // keys and hide a change of order.
    const ordered parsed = ordered::parse(doc);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "description", "windows", "webviews",
                                              "remote", "permissions"}));
    for (const auto& p : parsed["permissions"]) EXPECT_TRUE(p.is_string());
}

class ManifestDocument : public ::testing::Test {
  protected:
    // Must stay declared before parsed, because members are initialised in declaration order and
    // parsed reads doc.
    const std::string doc = text(config::permission_documents().manifests);
    const ordered parsed = ordered::parse(doc);
};

TEST_F(ManifestDocument, IsCompactAsciiJsonThatRoundTripsByteForByte) {
    // Equality needs the document to have the library's compact form: no spacing, its choice of
    // escapes, and members in the order they were read.
    EXPECT_EQ(parsed.dump(), doc);
    for (unsigned char c : doc) ASSERT_LT(c, 0x80);
    EXPECT_EQ(doc.find('\n'), std::string::npos);
    // No white space outside strings: strip the strings and look at what is left.
    const std::string outside = std::regex_replace(doc, std::regex(R"("(\\.|[^"\\])*")"), "");
    EXPECT_EQ(outside.find_first_of(" \t\r\n"), std::string::npos);

    // Only two escapes occur: the escaped line feed and the escaped backslash.
    EXPECT_EQ(occurrences(doc, "\\n"), 58u);
    EXPECT_EQ(occurrences(doc, "\\\\"), 2u);
    // With both allowed escapes removed, a backslash still left would belong to some other escape,
    // such as an escaped quote.
    const std::string without = std::regex_replace(doc, std::regex(R"(\\n|\\\\)"), "");
    EXPECT_EQ(without.find('\\'), std::string::npos);
}

TEST_F(ManifestDocument, HoldsTheEighteenManifestsWithTheirCounts) {
    // One expected manifest: its key, how many permissions it defines, and how many entries its
    // default set lists.
    struct Row {
        const char* key;
        std::size_t permissions;
        std::size_t members;
    };
    // Rows stand in the document's own order, which is by bytes: '_' (0x5F) sorts before 'a'
    // (0x61), so the application's own manifest leads.
    const Row rows[] = {
        {"__app-acl__", 10, 5},   {"autostart", 6, 3},     {"core", 0, 9},
        {"core:app", 30, 8},      {"core:event", 8, 4},    {"core:image", 10, 5},
        {"core:menu", 44, 22},    {"core:path", 16, 8},    {"core:resources", 2, 1},
        {"core:tray", 24, 12},    {"core:webview", 36, 4}, {"core:window", 156, 28},
        {"deep-link", 8, 1},      {"dialog", 10, 3},       {"global-shortcut", 10, 0},
        {"notification", 32, 16}, {"shell", 10, 1},        {"updater", 8, 4}};
    // Fatal on a mismatch, because the iterator below advances once per row and must not pass the
    // end.
    ASSERT_EQ(parsed.size(), std::size(rows));
    std::size_t permissions = 0;
    std::size_t members = 0;
    auto it = parsed.begin();
    for (const Row& row : rows) {
        ASSERT_EQ(it.key(), row.key);
        const ordered& m = it.value();
        std::vector<std::string> keys;
        for (const auto& [key, value] : m.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"default_permission", "permissions",
                                                  "permission_sets", "global_scope_schema"}))
            << row.key;
        const ordered& set = m["default_permission"];
        // The 29 characters reach just into the second key, so this fixes the identifier, its
        // value and that the description follows.
        EXPECT_EQ(set.dump().substr(0, 29), R"({"identifier":"default","desc)") << row.key;
        EXPECT_EQ(set.size(), 3u);
        EXPECT_FALSE(set["description"].get<std::string>().empty()) << row.key;
        EXPECT_EQ(set["permissions"].size(), row.members) << row.key;
        EXPECT_EQ(m["permissions"].size(), row.permissions) << row.key;
        EXPECT_EQ(m["permission_sets"], ordered::object());
        // Both sides are booleans: the schema must be null for each manifest except shell, and
        // present there.
        EXPECT_EQ(m["global_scope_schema"].is_null(), std::string(row.key) != "shell");

        std::string previous;
        for (const auto& [id, p] : m["permissions"].items()) {
            // The empty starting value is less than any identifier, and the strict comparison also
            // rejects a repeated one.
            EXPECT_LT(previous, id) << row.key;  // byte order
            previous = id;
            ASSERT_EQ(p.dump().substr(0, 14), R"({"identifier":)");
            EXPECT_EQ(p["identifier"], id);
            EXPECT_EQ(p.size(), 3u) << id;  // no scope, platform or version members
            EXPECT_FALSE(p["description"].get<std::string>().empty());
            EXPECT_EQ(p["commands"].dump().substr(0, 9), R"({"allow":)");
            // Each permission names exactly one command, either allowed or denied; the sum rules
            // out none, two, or one of each.
            EXPECT_EQ(p["commands"]["allow"].size() + p["commands"]["deny"].size(), 1u) << id;
        }
        permissions += row.permissions;
        members += row.members;
        ++it;
    }
    // These totals are the sums of the table's columns, so a changed row has to be matched here.
    EXPECT_EQ(permissions, 420u);
    EXPECT_EQ(members, 134u);

    const ordered& schema = parsed["shell"]["global_scope_schema"];
    EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(schema["title"], "ShellScopeEntry");
    EXPECT_EQ(schema["anyOf"][0]["required"], ordered({"cmd", "name"}));
    EXPECT_EQ(schema["anyOf"][1]["required"], ordered({"name", "sidecar"}));
    EXPECT_EQ(parsed["global-shortcut"]["default_permission"]["permissions"], ordered::array());
    // The core manifest defines no permission itself, so its nine default entries must lead to
    // other manifests.
    EXPECT_EQ(parsed["core"]["permissions"], ordered::object());
    EXPECT_TRUE(parsed["autostart"]["default_permission"]["description"].get<std::string>().find(
                    "\n\n#### Granted Permissions\n\n") != std::string::npos);
}

TEST_F(ManifestDocument, SaysWhatTheCompiledCollectionSays) {
    // Compiles the built-in tables and walks them beside the document; both must list manifests
    // and permissions in the same order for the iterators to stay in step.
    const ManifestCollection compiled = compile_manifests(config::kManifests);
    ASSERT_EQ(compiled.size(), parsed.size());
    auto doc_it = parsed.begin();
    for (const auto& [key, manifest] : compiled) {
        ASSERT_EQ(doc_it.key(), key);
        const ordered& m = doc_it.value();
        ASSERT_TRUE(manifest.default_permission);
        EXPECT_EQ(manifest.default_permission->identifier, "default");
        // The compiled form carries an empty description, while the previous test requires a text
        // in the document.
        EXPECT_EQ(manifest.default_permission->description, "");
        EXPECT_EQ(ordered(manifest.default_permission->permissions),
                  m["default_permission"]["permissions"])
            << key;
        EXPECT_TRUE(manifest.permission_sets.empty());
        // Fatal for the same reason as the manifest count: p_it advances with the compiled
        // permissions and must stay in range.
        ASSERT_EQ(manifest.permissions.size(), m["permissions"].size()) << key;
        auto p_it = m["permissions"].begin();
        for (const auto& [id, permission] : manifest.permissions) {
            EXPECT_EQ(p_it.key(), id) << key;
            EXPECT_EQ(ordered(permission.allow), (*p_it)["commands"]["allow"]) << key << " " << id;
            EXPECT_EQ(ordered(permission.deny), (*p_it)["commands"]["deny"]) << key << " " << id;
            ++p_it;
        }
        ++doc_it;
    }
}

// Expands references through the document alone, as the host disclosure reads it.
class Expander {
  public:
    // Keeps a reference only, so the parsed document has to outlive the expander.
    explicit Expander(const ordered& doc) : doc_(doc) {}

    // Resolves one reference depth first and adds the commands it ends in to allowed or denied. A
    // reference without a colon is looked up in the manifest given as home.
    void expand(const std::string& ref, const std::string& home) {
        // The chain holds the references open on the current path, not all those seen, so a
        // permission reached by two routes is no cycle.
        chain_.push_back(ref);
        longest_ = std::max(longest_, chain_.size());
        // Splits at the last colon because manifest keys may contain one: "core:app:default" gives
        // the key "core:app" and the name "default", and "shell:allow-kill" gives "shell" and
        // "allow-kill".
        const auto colon = ref.rfind(':');
        const std::string key = colon == std::string::npos ? home : ref.substr(0, colon);
        const std::string name = colon == std::string::npos ? ref : ref.substr(colon + 1);
        ASSERT_TRUE(doc_.contains(key)) << ref;
        const ordered& m = doc_[key];
        // "default" is a member of its own in the manifest; other names are tried as sets first,
        // and what is left must be a single permission.
        const ordered* set = name == "default"                     ? &m["default_permission"]
                             : m["permission_sets"].contains(name) ? &m["permission_sets"][name]
                                                                   : nullptr;
        if (set != nullptr) {
            for (const auto& member : (*set)["permissions"]) {
                const std::string next = member.get<std::string>();
                // Checked before descending, so a set that leads back to itself fails the test and
                // does not recurse without end.
                ASSERT_EQ(std::count(chain_.begin(), chain_.end(), next), 0) << "cycle at " << next;
                // The set's own manifest becomes the new home, since its members may be written
                // without a key.
                expand(next, key);
            }
        } else {
            ASSERT_TRUE(m["permissions"].contains(name)) << ref;
            const ordered& commands = m["permissions"][name]["commands"];
            for (const auto& c : commands["allow"]) allowed.insert(invoke_as(key, c));
            for (const auto& c : commands["deny"]) denied.insert(invoke_as(key, c));
        }
        // Removes this reference again, so the next sibling starts from the same path and longest_
        // measures depth, not the number of references.
        chain_.pop_back();
    }

    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::size_t longest() const { return longest_; }

  private:
    // Builds the name a page calls: the application's own commands stay bare, "shell" with
    // "stdin_write" gives "plugin:shell|stdin_write", and "core:window" loses its "core:" so that
    // its commands start with "plugin:window|".
    static std::string invoke_as(const std::string& key, const ordered& command) {
        const std::string c = command.get<std::string>();
        if (key == "__app-acl__") return c;
        return "plugin:" + (key.starts_with("core:") ? key.substr(5) : key) + "|" + c;
    }

    const ordered& doc_;
    std::vector<std::string> chain_;
    std::size_t longest_ = 0;
};

TEST_F(ManifestDocument, TheCapabilityExpandsToExactlyTheRowsOfTheAccessTable) {
    const ordered capability = ordered::parse(config::permission_documents().capability);
    Expander expander(parsed);
    // Bare entries of the capability, such as "default", belong to the application's own manifest,
    // which is therefore the starting home.
    for (const auto& ref : capability["permissions"]) {
        expander.expand(ref.get<std::string>(), "__app-acl__");
    }
    // Counts distinct commands: the results are sets, so one granted by several references counts
    // once.
    EXPECT_EQ(expander.allowed.size(), 118u);
    EXPECT_TRUE(expander.denied.empty());
    // The deepest path has three references, for instance a default set that names another default
    // set, which names a permission.
    EXPECT_EQ(expander.longest(), 3u);

    const auto check = program_access_check();
    std::set<std::string> rows;
    for (const auto& [command, grants] : check->record().allowed) {
        rows.insert(command);
        // Three grants per command: one without a remote and so two with, as many as the
        // capability has remote URLs.
        ASSERT_EQ(grants.size(), 3u) << command;
        EXPECT_EQ(std::count_if(grants.begin(), grants.end(),
                                [](const Grant& g) { return !g.remote.has_value(); }),
                  1)
            << command;
    }
    // Set equality works both ways: a command missing from the access table fails, and so does one
    // that the documents do not grant.
    EXPECT_EQ(expander.allowed, rows);
    EXPECT_TRUE(check->record().denied.empty());
    EXPECT_TRUE(expander.allowed.contains("get_app_version"));
    EXPECT_TRUE(expander.allowed.contains("plugin:shell|stdin_write"));
    // The shell manifest is in use, yet only commands reached from the capability are granted, and
    // execute is not among them.
    EXPECT_FALSE(expander.allowed.contains("plugin:shell|execute"));
}

}  // namespace
}  // namespace tovrel::lib
