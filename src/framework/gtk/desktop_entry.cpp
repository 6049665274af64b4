/*
 * Builds the text of a desktop entry, puts it on disk, reads one back to tell whether launch at
 * login is on, and registers link schemes with the desktop. Text passes through two layers: each
 * argument is quoted for the Exec line, then the joined line gets the general string escapes, so
 * the order of the two matters. Registration compares the generated text with the file on disk,
 * which makes that text the record of what was last registered. Apart from the files and the
 * xdg-mime runs, no state is kept between calls.
 */
#include "framework/gtk/desktop_entry.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace tovrel::framework::gtk {

namespace {

// The general escapes of a string value.
std::string escape_value(std::string_view text) {
    // The characters with an escape, each followed by its letter.
    constexpr std::string_view kEscaped = "\\\\\nn\tt\rr";
    std::string out;
    for (const char c : text) {
        // The table holds pairs, so stepping by two tests only the characters to be escaped and
        // never their letters: a plain 'n' is not matched, while a newline is found at index 2 and
        // becomes a backslash and 'n'.
        std::size_t k = 0;
        while (k < kEscaped.size() && kEscaped[k] != c) k += 2;
        if (k < kEscaped.size()) {
            out += {'\\', kEscaped[k + 1]};
        } else {
            out += c;
        }
    }
    return out;
}

// Only a whole two-character argument counts, so "%u" stays a code while "--url=%u" goes to
// quote_argument and comes out as "--url=%%u".
bool is_field_code(std::string_view arg) {
    return arg.size() == 2 && arg[0] == '%' &&
           std::string_view("fFuUik").find(arg[1]) != std::string_view::npos;
}

std::string quote_argument(std::string_view arg) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string body;
    for (char c : arg) body += c == '%' ? std::string("%%") : std::string(1, c);
    // An empty argument must still be quoted, as "", or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos) return body;
    std::string quoted = "\"";
    for (char c : body) {
        // These four keep a special meaning inside double quotes. A lone backslash becomes two
        // here, and escape_value later doubles them to four in the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // A relative or empty PATH entry would make the result depend on the current directory.
        if (dir.empty() || dir.front() != '/') continue;  // only absolute folders
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::string exec_value(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        // Neither branch below yields an empty string, so an empty result here means the first
        // argument.
        if (!out.empty()) out += ' ';
        out += is_field_code(arg) ? arg : quote_argument(arg);
    }
    return escape_value(out);
}

// The output must depend on the entry alone, since register_scheme_handler compares it byte for
// byte; changing the layout makes existing entries register again.
std::string desktop_entry_text(const DesktopEntry& entry) {
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.5\n";
    text += "Name=" + escape_value(entry.name) + "\n";
    text += "Exec=" + exec_value(entry.exec) + "\n";
    text += "Terminal=false\n";
    if (entry.no_display) text += "NoDisplay=true\n";
    if (!entry.schemes.empty()) {
        text += "MimeType=";
        for (const auto& scheme : entry.schemes) text += "x-scheme-handler/" + scheme + ";";
        text += "\n";
    }
    return text;
}

std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path,
                                                     const DesktopEntry& entry) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected("cannot create " + path.parent_path().string() + ": " +
                               ec.message());
    auto temporary = path;
    // The temporary file sits beside its target, "x.desktop.tmp" for "x.desktop", because a rename
    // replaces a file in one step only within one filesystem.
    temporary += ".tmp";
    if (auto written = fs::write_file(temporary, desktop_entry_text(entry)); !written) {
        return std::unexpected("cannot write " + temporary.string() + ": " +
                               fs::error_text(written.error()));
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return std::unexpected("cannot write " + path.string() + ": " + ec.message());
    }
    return {};
}

bool autostart_enabled(const std::filesystem::path& path) {
    auto text = fs::read_file(path);
    if (!text) return false;
    std::istringstream lines(*text);
    std::string line;
    // Other groups may follow the main one, and a Hidden line in those says nothing about the
    // entry itself.
    bool in_main_group = false;
    while (std::getline(lines, line)) {
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
        } else if (in_main_group && line == "Hidden=true") {
            return false;
        }
    }
    return true;
}

std::expected<void, std::string> register_scheme_handler(const std::filesystem::path& path,
                                                         const DesktopEntry& entry) {
    // A matching file is taken as a finished registration, which is why every failure after the
    // write has to go through undo.
    if (auto existing = fs::read_file(path); existing && *existing == desktop_entry_text(entry)) {
        return {};
    }
    if (auto written = write_desktop_entry(path, entry); !written) return written;
    // A registration that did not finish leaves no entry, so that the next start tries again.
    auto undo = [&](std::string error) -> std::expected<void, std::string> {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::unexpected(std::move(error));
    };
    const auto xdg_mime = find_program("xdg-mime");
    if (!xdg_mime) return undo("xdg-mime is not installed");
    for (const auto& scheme : entry.schemes) {
        process::SpawnRequest request;
        request.program = *xdg_mime;
        // xdg-mime takes the entry's file name, not its path, so the entry has to be in a folder
        // where the desktop looks for applications.
        request.args = {"default", path.filename().string(), "x-scheme-handler/" + scheme};
        request.stdin_mode = process::Stdio::Null;
        request.stdout_mode = process::Stdio::Null;
        request.stderr_mode = process::Stdio::Null;
        auto child = process::Child::spawn(request);
        if (!child) return undo("cannot run xdg-mime: " + fs::error_text(child.error()));
        auto status = child->wait_for(std::chrono::seconds(5));
        // Covers both a failed wait and a timeout; the child is killed and then waited for, so
        // that no zombie process remains.
        if (!status || !*status) {
            (void)child->kill();
            (void)child->wait();
            return undo("xdg-mime did not finish within 5 s");
        }
        if (!(*status)->success()) {
            return undo("xdg-mime failed (" + process::describe(**status) + ")");
        }
    }
    return {};
}

}  // namespace tovrel::framework::gtk
