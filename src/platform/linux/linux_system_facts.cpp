#include "platform/linux/linux_system_facts.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace tovrel::platform::linux_os {

namespace {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// An IANA zone name: letters, digits and "/_+-", no empty or dot-dot parts.
bool is_zone_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

LinuxSystemFacts::LinuxSystemFacts(std::filesystem::path etc) : etc_(std::move(etc)) {
    // Fixed once here so that a `PATH` changed later, or a planted "tar" in some folder of it,
    // never decides which program unpacks an archive.
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
        if (is_executable_file(candidate)) {
            tar_ = candidate;
            break;
        }
    }
}

std::optional<std::filesystem::path> LinuxSystemFacts::roaming_app_data() const {
    // The XDG rules ignore relative values: they would depend on the current directory.
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
    }
    if (auto home = env_var("HOME"); home && !home->empty() && home->front() == '/') {
        return std::filesystem::path(*home) / ".config";
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::error_code> LinuxSystemFacts::current_dir() const {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec);
    return dir;
}

std::filesystem::path LinuxSystemFacts::temp_dir() const {
    if (auto tmp = env_var("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') return *tmp;
    return "/tmp";
}

std::optional<std::string> LinuxSystemFacts::env_var(std::string_view name) const {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

process::EnvPairs LinuxSystemFacts::environment() const {
    return process::current_environment();
}

std::optional<std::filesystem::path> LinuxSystemFacts::executable_path() const {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::string> LinuxSystemFacts::time_zone() const {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(etc_ / "localtime", ec);
    if (!ec) {
        const std::string text = target.string();
        constexpr std::string_view marker = "zoneinfo/";
        if (auto at = text.rfind(marker); at != std::string::npos) {
            std::string zone = text.substr(at + marker.size());
            // "posix/" and "right/" are variants of the same zone database.
            for (std::string_view prefix : {"posix/", "right/"}) {
                if (zone.starts_with(prefix)) zone.erase(0, prefix.size());
            }
            if (is_zone_name(zone)) return zone;
        }
    }
    std::ifstream in(etc_ / "timezone");
    std::string line;
    if (in && std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        if (first != std::string::npos) line = line.substr(first, last - first + 1);
        if (is_zone_name(line)) return line;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> LinuxSystemFacts::node_install_paths() const {
    return {"/usr/local/bin/node", "/usr/bin/node"};
}

std::optional<std::string> LinuxSystemFacts::where(std::string_view program) const {
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    const auto path = env_var("PATH");
    if (!path) return std::nullopt;
    std::string found;
    std::string_view rest = *path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries would search the current directory, which anyone who can
        // choose where the program starts controls.
        if (!dir.empty() && dir.front() == '/') {
            const auto candidate = std::filesystem::path(dir) / program;
            if (is_executable_file(candidate)) found += candidate.string() + "\n";
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (found.empty()) return std::nullopt;
    return found;
}

std::expected<std::string, std::string> LinuxSystemFacts::webview_version() const {
    // The web engine is the library the running program loaded, whose version can differ from
    // the one it was built against; looked up in the process rather than linked here, since
    // the tools that share this adapter show no web pages.
    using VersionPart = unsigned (*)();
    const char* names[] = {"webkit_get_major_version", "webkit_get_minor_version",
                           "webkit_get_micro_version"};
    std::string version;
    for (const char* name : names) {
        auto part = reinterpret_cast<VersionPart>(::dlsym(RTLD_DEFAULT, name));
        if (part == nullptr) {
            return std::unexpected(std::string("WebKitGTK is not loaded in this process"));
        }
        if (!version.empty()) version += '.';
        version += std::to_string(part());
    }
    return version;
}

std::expected<std::string, std::string> os_version_from_release(std::string_view release) {
    std::size_t end = 0;
    while (end < release.size() &&
           ((release[end] >= '0' && release[end] <= '9') || release[end] == '.')) {
        ++end;
    }
    std::string version(release.substr(0, end));
    while (!version.empty() && version.back() == '.') version.pop_back();
    if (version.empty()) {
        return std::unexpected("kernel release \"" + std::string(release) +
                               "\" has no version number");
    }
    return version;
}

std::expected<std::string, std::string> LinuxSystemFacts::os_version() const {
    struct utsname names {};
    if (::uname(&names) != 0) return std::unexpected(std::string("uname failed"));
    return os_version_from_release(names.release);
}

std::optional<std::string> LinuxSystemFacts::media_type_for_extension(
    std::string_view extension) const {
    if (extension.empty() || extension.find('\0') != std::string_view::npos) return std::nullopt;
    // The name alone decides, as it would for a file that cannot be read: the picked file's
    // contents never sway the answer. An uncertain guess among several globs is still the
    // database's first choice; only "unknown" means it has none.
    const std::string name = "x." + std::string(extension);
    gboolean uncertain = FALSE;
    const std::unique_ptr<gchar, decltype(&g_free)> type(
        g_content_type_guess(name.c_str(), nullptr, 0, &uncertain), g_free);
    if (!type || g_content_type_is_unknown(type.get())) return std::nullopt;
    const std::unique_ptr<gchar, decltype(&g_free)> media(g_content_type_get_mime_type(type.get()),
                                                          g_free);
    if (!media) return std::nullopt;
    return std::string(media.get());
}

namespace {

// "pt_BR.UTF-8@euro" -> "pt-BR"; none for C, POSIX and what is not a language name.
std::optional<std::string> language_tag(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string tag;
    for (char c : locale) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (c == '_' || c == '-') {
            tag.push_back('-');
        } else if (letter || digit) {
            tag.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    if (tag.front() == '-' || tag.back() == '-') return std::nullopt;
    return tag;
}

}  // namespace

std::vector<std::string> ui_languages_from_env(
    const std::function<std::optional<std::string>(std::string_view)>& variable) {
    std::optional<std::string> locale;
    for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = variable(name); value && !value->empty()) {
            locale = std::move(value);
            break;
        }
    }
    if (!locale || !language_tag(*locale)) return {};
    std::vector<std::string> out;
    auto add = [&](std::string_view entry) {
        auto tag = language_tag(entry);
        if (tag && std::find(out.begin(), out.end(), *tag) == out.end()) out.push_back(*tag);
    };
    if (auto list = variable("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    add(*locale);
    return out;
}

std::vector<std::string> LinuxSystemFacts::ui_languages() const {
    return ui_languages_from_env([this](std::string_view name) { return env_var(name); });
}

}  // namespace tovrel::platform::linux_os
