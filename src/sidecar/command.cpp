/*
 * Works out how the sidecar is launched: program, arguments, working folder, pipes and
 * environment. `build_sidecar_env` lists only the variables the host sets, and
 * `build_sidecar_command` lays them over the inherited environment. An activated overlay bundle
 * replaces the configured one as the entry script and working folder. Nothing is started here; the
 * result is a `PreparedCommand` for the caller.
 */
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::sidecar {

namespace {

// The second test is for a root: the parent of `/` is `/` itself, so it counts as having none. A
// bare `server.js` fails the first test.
bool has_parent(const std::filesystem::path& path) {
    return path.has_parent_path() && path.parent_path() != path;
}

}  // namespace

std::optional<std::string> join_path_list(const std::vector<std::filesystem::path>& paths,
                                          bool on_windows) {
    // No list at all rather than an empty one, so that the caller leaves `NODE_PATH` unset.
    if (paths.empty()) return std::nullopt;
    std::string out;
    for (const auto& path : paths) {
        if (!out.empty()) out += on_windows ? ';' : ':';
        out += path_text(path);
    }
    return out;
}

// With base `/opt/res/` and current `/usr/bin`, the trailing slash is dropped and the result is
// `/opt/res/uv/bin:/usr/bin`. Without a base the current value comes back unchanged, and an empty
// one counts as absent.
std::optional<std::string> prepend_uv_bin_to_path(const std::optional<std::filesystem::path>& base,
                                                  const std::optional<std::string>& current,
                                                  bool on_windows) {
    const bool has_current = current && !current->empty();
    if (!base) return has_current ? current : std::nullopt;
    std::string uv = path_text(*base);
    while (!uv.empty() && (uv.back() == '\\' || uv.back() == '/')) uv.pop_back();
    const char sep = on_windows ? '\\' : '/';
    uv += fmt::format("{}uv{}bin", sep, sep);
    if (has_current) uv += (on_windows ? ";" : ":") + *current;
    return uv;
}

process::EnvPairs build_sidecar_env(const platform::SystemFacts& facts, const SidecarConfig& config,
                                    const std::optional<sidecar_overlay::ActivatedBundle>& bundle) {
    const bool on_windows = facts.os_word() == "windows";
    process::EnvPairs env{
        {"PORT", std::to_string(config.port)},
        {"HTTPS_PORT", std::to_string(config.https_port)},
        {"tovrel_DATA_DIR", path_text(config.data_dir)},
    };

    // The folder beside the configured bundle is listed first, whether or not it exists; the
    // shared one under the app data root is added only when it does.
    std::vector<std::filesystem::path> node_path;
    if (has_parent(config.bundle_path)) {
        node_path.push_back(config.bundle_path.parent_path() / "node_modules");
    }
    if (auto shared = app_data_root(facts) / "node_modules"; fs::exists(shared)) {
        node_path.push_back(std::move(shared));
    }
    if (auto joined = join_path_list(node_path, on_windows)) env.emplace_back("NODE_PATH", *joined);

    // An overlay bundle suppresses this variable, and `build_sidecar_command` also removes an
    // inherited one.
    if (!bundle && config.agent_bundle) {
        env.emplace_back("tovrel_AGENT_BUNDLE", path_text(*config.agent_bundle));
    }
    for (auto& pair : disclosure::host_env_vars(config.host_disclosure)) {
        env.push_back(std::move(pair));
    }
    if (config.ui_dist) env.emplace_back("tovrel_UI_DIST", path_text(*config.ui_dist));
    if (config.resources_dir) {
        env.emplace_back("tovrel_RESOURCES_DIR", path_text(*config.resources_dir));
    }
    if (config.models_dir) env.emplace_back("tovrel_MODELS_DIR", path_text(*config.models_dir));
    if (auto zone = facts.time_zone()) env.emplace_back("TZ", *zone);
    env.emplace_back("tovrel_HOST_OS", facts.os_word());

    std::optional<std::filesystem::path> uv_base;
    if (config.resources_dir) {
        // The base is set only when the folder is there, so a missing `uv/bin` leaves `PATH`
        // without an entry for it.
        if (fs::exists(*config.resources_dir / "uv" / "bin")) {
            uv_base = config.resources_dir;
        } else {
            LOG_WARN(kLogTarget,
                     "bundled uv/bin not found in resources \u2014 uvx-based MCP servers will "
                     "need a system uv",
                     log::display("resources", path_text(*config.resources_dir)));
        }
    }
    auto current_path = facts.env_var("PATH");
    // A `PATH` that is not UTF-8 is treated as absent. If there is no uv folder either, no pair is
    // added and the inherited value stays as it was.
    if (current_path && !text::is_valid_utf8(*current_path)) current_path.reset();
    if (auto path = prepend_uv_bin_to_path(uv_base, current_path, on_windows)) {
        env.emplace_back("PATH", std::move(*path));
    }
    return env;
}

std::expected<PreparedCommand, SidecarError> build_sidecar_command(
    const platform::SystemFacts& facts, const SidecarConfig& config,
    const std::optional<sidecar_overlay::ActivatedBundle>& bundle) {
    PreparedCommand prepared;
    auto& command = prepared.command;
    command.program = config.node_path;
    if (bundle) {
        // The bundle's own arguments go before the entry script, because Node.js passes whatever
        // follows the script to the script.
        for (const auto& arg : bundle->args) command.args.push_back(arg);
        command.args.push_back(bundle->entry.native());
        prepared.working_dir = bundle->root;
    } else {
        // The parent becomes the working folder, so a bundle path without one cannot be launched.
        if (!has_parent(config.bundle_path)) {
            return std::unexpected(SidecarError::spawn_failed("bundle has no parent dir"));
        }
        command.args.push_back(config.bundle_path.native());
        prepared.working_dir = config.bundle_path.parent_path();
    }
    command.working_dir = prepared.working_dir;
    // All three streams are piped, so whoever starts the child has to drain its output: a process
    // blocks when it writes to a full pipe.
    command.stdin_mode = command.stdout_mode = command.stderr_mode = process::Stdio::Pipe;

    // Where names ignore case, an inherited `Path` and the `PATH` set here are one variable and
    // must not both end up in the list.
    const bool ignore_case = facts.env_names_ignore_case();
    process::EnvPairs env = facts.environment();
    for (auto& [name, value] : build_sidecar_env(facts, config, bundle)) {
        process::set_env_var(env, name, std::move(value), ignore_case);
    }
    // Runs after the merge, since the name can come in from the inherited environment even though
    // `build_sidecar_env` left it out.
    if (bundle) process::remove_env_var(env, "tovrel_AGENT_BUNDLE", ignore_case);
    command.env = std::move(env);
    return prepared;
}

}  // namespace tovrel::sidecar
