/*
 * Settles where the sidecar's Node binary, relay bundle, UI, models and data are, and returns it
 * all as one SidecarConfig. At each lookup that has a fallback, the packaged resources are tried
 * before the system or the development tree. The agent bundle and the fallback UI folder are
 * derived from the relay folder that was found. Only a missing relay bundle is fatal; the other
 * lookups leave their field at its default.
 */
#include "base/fatal.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "disclosure/disclosure.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

namespace {

std::filesystem::path relay_script(const std::filesystem::path& base) {
    return base / "dist" / "relay" / "server-bundle.cjs";
}

}  // namespace

std::optional<std::filesystem::path> find_relay_dir(
    const platform::SystemFacts& facts, const std::optional<std::filesystem::path>& resources) {
    // Tests for the bundle itself, so a resources folder without it falls through to the search
    // below.
    if (resources && fs::exists(*resources / "relay" / "server-bundle.cjs")) {
        return *resources / "relay";
    }
    const auto exe = facts.executable_path();
    if (!exe) {
        // With no executable path, the working directory is the only base left, and the result
        // stays relative.
        if (fs::exists(relay_script({}))) return std::filesystem::path("dist") / "relay";
        return std::nullopt;
    }
    // The walk starts in the executable's own folder.
    const auto folder = exe->parent_path();
    if (folder.empty()) return std::nullopt;
    // A match at /a/dist/relay/server-bundle.cjs gives /a/dist/relay.
    if (auto script = fs::find_upward(folder, kRelayWalkFolders, relay_script({}))) {
        return script->parent_path();
    }
    return std::nullopt;
}

sidecar::SidecarConfig resolve_sidecar_paths(
    const platform::SystemFacts& facts, const std::optional<std::filesystem::path>& resources) {
    sidecar::SidecarConfig config;

    std::optional<std::filesystem::path> node;
    if (resources) node = sidecar::packaged_node_path(facts, *resources);
    if (!node) node = sidecar::find_system_node(facts);
    if (node) {
        config.node_path = std::move(*node);
    } else {
        LOG_ERROR(kLogTarget,
                  "Node.js not found \u2014 neither bundled with the app nor available on PATH. "
                  "Install Node.js 18+ and restart Tovrel.");
    }

    const auto relay = find_relay_dir(facts, resources);
    if (!relay) {
        fatal(
            "Cannot find dist/relay/server-bundle.cjs \u2014 run `npm run build:relay-bundles` "
            "first");
    }
    config.bundle_path = *relay / "server-bundle.cjs";
    const auto agent = *relay / "agent-bundle.cjs";

    if (resources && fs::exists(*resources / "ui-dist")) {
        // For /a/dist/relay the parent is /a/dist, which counts as the UI only if it holds
        // sidepanel.html.
        config.ui_dist = *resources / "ui-dist";
    } else if (auto parent = relay->parent_path();
               !parent.empty() && fs::exists(parent / "sidepanel.html")) {
        config.ui_dist = std::move(parent);
    }

    if (resources) {
        config.resources_dir = *resources;
        if (fs::exists(*resources / "models")) config.models_dir = *resources / "models";
    }

    config.host_disclosure = disclosure::build_host_disclosure(facts);
    LOG_INFO(kLogTarget, "Host disclosure",
             log::display("platform", config.host_disclosure.platform),
             log::display("capabilities", config.host_disclosure.capabilities.size()),
             log::display("runtime", disclosure::versions_debug(config.host_disclosure.versions)));

    if (fs::exists(agent)) config.agent_bundle = agent;
    config.data_dir = sidecar::app_data_root(facts) / "relay-data";
    return config;
}

}  // namespace tovrel::lib
