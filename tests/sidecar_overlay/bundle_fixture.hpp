/*
 * Builds the on-disk input for bundle activation and runs the activation on it. The JSON values
 * and the relay file map live in memory, so a test edits them first, calls `write()` to lay them
 * out as files, then calls `activate()`, which works from those paths and not from the members.
 * The defaults agree with one another, so a test can change one value and put down a different
 * result to that change. What activation saved is read back with `saved_state()`.
 */
#pragma once
// A sidecar data folder with one downloaded bundle, and the package files it is checked
// against, all on disk in a temporary folder. Tests change the JSON values, then `write()`.

#include <chrono>
#include <map>
#include <string>

#include "base/json.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::testing {

// The count is taken from the Unix epoch, which is the epoch of `system_clock` since C++20.
inline std::chrono::system_clock::time_point at_millis(std::uint64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

struct BundleFixture {
    platform::StandardFiles disk;
    TempDir dir;
    // The three paths are computed from `dir`, and `build_info` from `resources`, so the members
    // must stay declared in this order.
    std::filesystem::path root = dir / "relay-data";
    std::filesystem::path resources = dir / "resources";
    std::filesystem::path build_info = resources / "build-info.json";
    std::string id = "p-41";
    disclosure::HostDisclosure host{
        "windows", {"windows:command.STOP", "windows:event.READY"}, {{"os", "10.0.19045.3803"}}};
    // These values tie in with the others: `publishId` equals `id`, which also names the bundle
    // folder, and the stable `highWater` of 5 equals the manifest's `publish.sequence`.
    json::Value state = json::Value::parse(
        R"({"current":{"publishId":"p-41","channel":"stable"},"bad":[],"highWater":{"stable":5},
            "lastPollAttemptAt":"2025-03-01T10:00:00.000Z"})");
    /// Without "files", `write()` lists `relay_files` with their sizes.
    json::Value manifest = json::Value::parse(
        R"({"kind":"sidecar-bundle","version":"1.5.0","createdAt":"2025-03-01T00:00:00Z",
            "publish":{"sequence":5},
            "compat":{"protocol":4,"requires":{"native":["windows:command.STOP"]},
                      "provides":{"migrations":["c1"]}}})");
    /// null: the file is not written.
    json::Value build = json::Value::parse(
        R"({"admission":1,"version":"1.4.0","buildDate":"2025-02-01T00:00:00Z","protocol":4,
            "migrationIds":["m1"],"contractMigrationIds":["c1"]})");
    json::Value host_facts = json::Value::parse(R"({"externals":["ext-a"],"node":"20.11.0"})");
    std::map<std::string, std::string> relay_files = {
        {"server-bundle.cjs", "console.log('relay');\n"}, {"lib/x.js", "module.exports = 1;\n"}};
    bool node_modules = true;
    /// The moment of every activation.
    std::chrono::system_clock::time_point now = at_millis(1'740'823'200'000);  // 2025-03-01T10:00Z

    std::filesystem::path bundle_dir() const { return root / "sidecar-ota" / id; }
    std::filesystem::path relay() const { return bundle_dir() / "relay"; }

    /// The stamps-path package: no admission section, all five stamps.
    void use_stamps() {
        build = json::Value::parse(
            R"({"version":"1.4.0","buildDate":"2025-02-01T00:00:00Z","protocol":4,
                "migrationIdentity":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "runtimeLockHash":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})");
        // Only `compat` is replaced in the manifest, while `build` is replaced whole. The version,
        // the sequence and any "files" a test has set stay as they were.
        manifest["compat"] = json::Value::parse(
            R"({"protocol":4,
                "migrationIdentity":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "runtimeLockHash":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})");
    }

    // Nothing is removed here. After a second call, a relay file dropped from the map or a `build`
    // set to null since the first call is still on disk.
    void write() {
        std::filesystem::create_directories(root / "sidecar-ota");
        std::filesystem::create_directories(relay());
        std::filesystem::create_directories(resources);
        write_json(root / "sidecar-ota" / "state.json", state);
        for (const auto& [name, bytes] : relay_files) {
            // A name may hold a folder, as `lib/x.js` does, so its parent has to exist before the
            // file is written.
            std::filesystem::create_directories((relay() / name).parent_path());
            write_file(relay() / name, bytes);
        }
        if (node_modules) std::filesystem::create_directories(relay() / "node_modules");
        // The list goes into a copy. If it were added to `manifest`, a later `write()` would find
        // "files" present and keep the old sizes after `relay_files` had changed.
        json::Value written = manifest;
        if (written.is_object() && !written.contains("files")) {
            written["files"] = json::Value::array();
            for (const auto& [name, bytes] : relay_files) {
                // Manifest paths start with a slash: `lib/x.js` with its 20 bytes becomes path
                // `/lib/x.js`, size 20.
                written["files"].push_back({{"path", "/" + name}, {"size", bytes.size()}});
            }
        }
        write_json(bundle_dir() / "manifest.json", written);
        if (!build.is_null()) write_json(build_info, build);
        if (!host_facts.is_null()) write_json(resources / "host-facts.json", host_facts);
    }

    /// Activation on the machine's files, or on `files`.
    std::expected<sidecar_overlay::ActivatedBundle, std::string> activate() const {
        return activate(disk);
    }
    // Taking the file layer as an argument lets a test pass one that fails on demand, while the
    // folder, the host and the time stay the same.
    std::expected<sidecar_overlay::ActivatedBundle, std::string> activate(
        const platform::Files& files) const {
        return sidecar_overlay::activate_sidecar_bundle_in(files, root, build_info, host, now);
    }

    json::Value saved_state() const {
        return json::Value::parse(read_file(root / "sidecar-ota" / "state.json"));
    }

    static void write_json(const std::filesystem::path& path, const json::Value& value) {
        std::filesystem::create_directories(path.parent_path());
        write_file(path, value.dump());
    }
};

}  // namespace tovrel::testing
