/*
 * Finds the places the sidecar depends on, namely its data folder and a Node.js executable, and
 * words its errors. The lookups go through `SystemFacts` and the file system and return an empty
 * optional when nothing is found, leaving it to the caller to choose an error.
 */
#include "base/fs.hpp"
#include "base/text.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::sidecar {

std::string SidecarError::display() const {
    switch (kind) {
        case Kind::AlreadyRunning:
            return "sidecar is already running";
        case Kind::NotRunning:
            return "sidecar is not running";
        case Kind::NodeNotFound:
            return "Node.js not found at: " + payload;
        case Kind::BundleNotFound:
            return "server bundle not found at: " + payload;
        case Kind::SpawnFailed:
            return "failed to start sidecar: " + payload;
    }
    return payload;
}

std::string path_text(const std::filesystem::path& path) {
    return text::to_valid_utf8(path.native());
}

std::filesystem::path app_data_root(const platform::SystemFacts& facts) {
    if (auto roaming = facts.roaming_app_data()) return *roaming / "tovrel";
    // Spelled out whole: the sidecar and the installer run in folders of their own, where a
    // relative data folder would name another place.
    auto cwd = facts.current_dir();
    return (cwd ? std::move(*cwd) : facts.temp_dir()) / "tovrel";
}

std::optional<std::filesystem::path> packaged_node_path(const platform::SystemFacts& facts,
                                                        const std::filesystem::path& resources) {
    auto path = resources / "node" / facts.node_executable_name();
    // Checked here so that a caller can go on to another Node.js when none is packaged.
    if (!fs::exists(path)) return std::nullopt;
    return path;
}

// Given `C:\a\node.exe\r\nD:\node.exe`, this returns `C:\a\node.exe`. Only the first line counts:
// when it is blank the result is empty, even if later lines hold text.
std::optional<std::string> first_output_line(std::string_view output) {
    const std::string text = text::to_valid_utf8(output);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    line = text::trim(line);
    if (line.empty()) return std::nullopt;
    // Copied out because `line` is a view into the local `text`.
    return std::string(line);
}

std::vector<std::filesystem::path> node_candidates(const platform::SystemFacts& facts) {
    auto candidates = facts.node_install_paths();
    // The version managers' current Node.js under the user's folders. Their suffixes are
    // appended as text, as the tools that own those places do.
    const std::pair<std::string_view, std::string_view> managers[] = {
        {"APPDATA", "\\nvm\\current\\node.exe"},
        {"LOCALAPPDATA", "\\fnm_multishells\\default\\node.exe"},
    };
    for (const auto& [variable, suffix] : managers) {
        // A variable that is unset or not UTF-8 adds no candidate. The suffixes start with a
        // backslash, and joining them with `/` on Windows would discard the folder.
        if (auto folder = facts.env_var(variable); folder && text::is_valid_utf8(*folder)) {
            candidates.emplace_back(*folder + std::string(suffix));
        }
    }
    return candidates;
}

// Known install places win over the system's own lookup, which is asked only when none of them
// exists. Its first line is returned without an existence check.
std::optional<std::filesystem::path> find_system_node(const platform::SystemFacts& facts) {
    for (auto& candidate : node_candidates(facts)) {
        if (fs::exists(candidate)) return candidate;
    }
    auto output = facts.where("node");
    if (!output) return std::nullopt;
    auto line = first_output_line(*output);
    if (!line) return std::nullopt;
    return std::filesystem::path(*line);
}

}  // namespace tovrel::sidecar
