/*
 * Answers the page commands of three modules, "app", "window" and "path", inside the program. The
 * dispatcher at the entry point picks a function by module, and that function returns an optional
 * answer: empty means the command is not known here, while a value or an error text is a finished
 * answer sent through the call's resolver. Window answers come from a handle made with the
 * caller's label or from the application handle. Path answers are mostly text work done by the
 * lexical functions in the `paths` namespace, which never look at the disk; commands that need a
 * real folder ask the application or its backend first.
 */
#include "framework/core_commands.hpp"

#include <map>
#include <optional>

namespace tovrel::framework {

namespace {

using Json = nlohmann::json;
using Answer = std::expected<Json, std::string>;

Json position_json(PhysicalPosition p) {
    return {{"x", p.x}, {"y", p.y}};
}
Json size_json(PhysicalSize s) {
    return {{"width", s.width}, {"height", s.height}};
}
// An absent monitor becomes JSON null, so a page gets a successful empty answer and not an error.
Json monitor_json(const std::optional<Monitor>& m) {
    if (!m) return nullptr;
    return {{"name", m->name},
            {"position", position_json(m->position)},
            {"size", size_json(m->size)},
            {"workArea",
             {{"position", position_json(m->work_area.position)},
              {"size", size_json(m->work_area.size)}}},
            {"scaleFactor", m->scale_factor}};
}

// For values that the JSON library converts by itself, such as bool, double and string. Structures
// that need named members go through `mapped` with a shaping function.
template <class T>
Answer json_of(std::expected<T, std::string> value) {
    if (!value) return std::unexpected(value.error());
    return Json(*value);
}

// The answer made of a value by `f`, or the value's error.
template <class T, class F>
Answer mapped(const std::expected<T, std::string>& value, F f) {
    if (!value) return std::unexpected(value.error());
    return Json(f(*value));
}

// ---- app ------------------------------------------------------------------------------------

std::optional<Answer> app_command(const Invoke& call, const std::string& command) {
    const AppConfig& config = call.app.context().config;
    if (command == "version") return Json(config.version);
    if (command == "name") return Json(config.product_name);
    if (command == "identifier") return Json(config.identifier);
    if (command == "toolkit_version") return Json(std::string(kFrameworkVersion));
    // No installer marks this program's file with the kind of package it came in.
    if (command == "bundle_type") return Json(nullptr);
    if (command == "supports_multiple_windows") return Json(true);
    return std::nullopt;
}

// ---- window: what the calling window is ----------------------------------------------------

std::optional<Monitor> monitor_holding(const std::vector<Monitor>& monitors, double x, double y) {
    // The right and bottom edges are exclusive, so monitors side by side do not both claim their
    // border. With one at x 0 of width 1920 and the next at x 1920, the point x 1920 belongs to
    // the second. If monitors overlap, the first in the list wins.
    for (const auto& m : monitors) {
        if (x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
            y < m.position.y + double(m.size.height)) {
            return m;
        }
    }
    return std::nullopt;
}

// Looks in the table of single-window queries first, then tries the commands that concern the
// desktop, the other windows or an action. An error from a query still counts as an answer; only
// the final nullopt says the command is unknown.
std::optional<Answer> window_command(const Invoke& call, const std::string& command) {
    const AppHandle& app = call.app;
    // The label is the framework's record of the caller, so a page asks about its own window.
    // Making the handle does not prove that the window still exists; a vanished one shows up as
    // the error of the query that follows.
    const WebviewWindow window(app.core(), call.caller.window_label);
    // Static, so that the table's lambdas can name it without a capture.
    static constexpr auto always_true = [](bool) { return Json(true); };
    // Built once, on the first call, and kept for later ones. Entries must therefore capture
    // nothing from this call and take the window as their parameter.
    static const std::map<std::string, std::function<Answer(const WebviewWindow&)>> queries{
        {"inner_position",
         [](const WebviewWindow& w) -> Answer {
             return mapped(w.inner_position(), position_json);
         }},
        {"outer_position",
         [](const WebviewWindow& w) -> Answer {
             return mapped(w.outer_position(), position_json);
         }},
        {"inner_size",
         [](const WebviewWindow& w) -> Answer { return mapped(w.inner_size(), size_json); }},
        {"outer_size",
         [](const WebviewWindow& w) -> Answer { return mapped(w.outer_size(), size_json); }},
        {"is_always_on_top", [](const WebviewWindow& w) { return json_of(w.is_always_on_top()); }},
        {"is_decorated", [](const WebviewWindow& w) { return json_of(w.is_decorated()); }},
        {"is_focused", [](const WebviewWindow& w) { return json_of(w.is_focused()); }},
        {"is_fullscreen", [](const WebviewWindow& w) { return json_of(w.is_fullscreen()); }},
        {"is_maximized", [](const WebviewWindow& w) { return json_of(w.is_maximized()); }},
        {"is_minimized", [](const WebviewWindow& w) { return json_of(w.is_minimized()); }},
        {"is_resizable", [](const WebviewWindow& w) { return json_of(w.is_resizable()); }},
        // A window can be maximised exactly when its size may change.
        {"is_maximizable", [](const WebviewWindow& w) { return json_of(w.is_resizable()); }},
        {"is_visible", [](const WebviewWindow& w) { return json_of(w.is_visible()); }},
        {"scale_factor", [](const WebviewWindow& w) { return json_of(w.scale_factor()); }},
        {"title", [](const WebviewWindow& w) { return json_of(w.title()); }},
        {"current_monitor",
         [](const WebviewWindow& w) -> Answer {
             return mapped(w.current_monitor(), monitor_json);
         }},
        // Nothing here can take these abilities away from a window; the window must still
        // exist for the answer to mean anything.
        {"is_closable",
         [](const WebviewWindow& w) -> Answer { return mapped(w.is_visible(), always_true); }},
        {"is_enabled",
         [](const WebviewWindow& w) -> Answer { return mapped(w.is_visible(), always_true); }},
        {"is_minimizable",
         [](const WebviewWindow& w) -> Answer { return mapped(w.is_visible(), always_true); }},
    };
    if (auto it = queries.find(command); it != queries.end()) return it->second(window);

    if (command == "available_monitors") {
        // Made an array explicitly: a default JSON value is null, and with no monitors the page
        // would get null instead of an empty list.
        Json list = Json::array();
        for (const auto& m : app.available_monitors()) list.push_back(monitor_json(m));
        return list;
    }
    if (command == "primary_monitor") return monitor_json(app.primary_monitor());
    if (command == "monitor_from_point") {
        auto x = call.arg<double>("x");
        auto y = call.arg<double>("y");
        // Both arguments are read before either is checked; when both are bad, the page hears
        // about x.
        if (!x) return std::unexpected(x.error());
        if (!y) return std::unexpected(y.error());
        // A point outside all monitors gives null, not an error.
        return monitor_json(monitor_holding(app.available_monitors(), *x, *y));
    }
    if (command == "cursor_position") {
        return mapped(app.backend().cursor_position(), position_json);
    }
    if (command == "get_all_windows") {
        Json labels = Json::array();
        for (const auto& w : app.webview_windows()) labels.push_back(w.label());
        return labels;
    }
    if (command == "theme") {
        return Json(app.backend().theme() == Theme::Dark ? "dark" : "light");
    }
    if (command == "internal_toggle_maximize") {
        // What a double click on a title bar does: nothing to a window of fixed size.
        auto resizable = window.is_resizable();
        if (!resizable) return std::unexpected(resizable.error());
        // A fixed-size window is a success with nothing done, so the page sees no error.
        if (!*resizable) return Json(nullptr);
        auto maximized = window.is_maximized();
        if (!maximized) return std::unexpected(maximized.error());
        auto done = *maximized ? window.unmaximize() : window.maximize();
        if (!done) return std::unexpected(done.error());
        return Json(nullptr);
    }
    return std::nullopt;
}

// ---- path -----------------------------------------------------------------------------------

std::optional<UserFolder> folder_named(const std::string& name) {
    // An "app_" name maps to the same user folder as its plain counterpart; `resolve_directory`
    // adds the application's part after seeing the prefix. A new "app_" entry gets that treatment
    // without further code. "resource" is absent because it is handled before this lookup.
    static const std::map<std::string, UserFolder> folders{
        {"home", UserFolder::Home},          {"config", UserFolder::Config},
        {"data", UserFolder::Data},          {"cache", UserFolder::Cache},
        {"runtime", UserFolder::Runtime},    {"temp", UserFolder::Temp},
        {"desktop", UserFolder::Desktop},    {"document", UserFolder::Documents},
        {"download", UserFolder::Downloads}, {"audio", UserFolder::Music},
        {"picture", UserFolder::Pictures},   {"video", UserFolder::Videos},
        {"public", UserFolder::Public},      {"template", UserFolder::Templates},
        {"app_config", UserFolder::Config},  {"app_data", UserFolder::Data},
        {"app_cache", UserFolder::Cache},    {"app_local_data", UserFolder::Data},
    };
    auto it = folders.find(name);
    if (it == folders.end()) return std::nullopt;
    return it->second;
}

// Finds the base folder, then puts the optional "path" argument below it. For "app_config" with
// the config folder /home/u/.config, the identifier org.example.app and the path "a/../b", the
// answer is /home/u/.config/org.example.app/b.
Answer resolve_directory(const Invoke& call) {
    auto name = call.arg<std::string>("directory");
    if (!name) return std::unexpected(name.error());
    std::string base;
    if (*name == "resource") {
        auto dir = call.app.resource_dir();
        if (!dir) return std::unexpected(dir.error());
        base = dir->string();
    } else {
        auto which = folder_named(*name);
        if (!which) return std::unexpected("unknown directory: " + *name);
        auto dir = call.app.backend().user_folder(*which);
        // Separate from the unknown-name error above: the name is valid, but the backend has no
        // such folder to give.
        if (!dir) return std::unexpected("this session has no " + *name + " directory");
        base = dir->string();
        // The application's own folders sit inside the user's, named by its identifier.
        if (name->starts_with("app_")) {
            const std::string& id = call.app.context().config.identifier;
            // With an empty identifier the result would be the user's shared folder itself, not
            // one belonging to the application.
            if (id.empty()) return std::unexpected("the application has no identifier");
            base += "/" + id;
        }
    }
    std::string sub;
    // The argument may be left out, but a null that is present fails, since `arg` cannot read null
    // as a string.
    if (call.args.is_object() && call.args.contains("path")) {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        sub = *path;
    }
    // A leading slash in `sub` does not restart the path: base "/a" and sub "/b" give "/a/b".
    return Json(sub.empty() ? paths::normalize(base) : paths::join({base, sub}));
}

std::optional<Answer> path_command(const Invoke& call, const std::string& command) {
    // Both helpers yield the argument or the sentence saying what is wrong with it; `mapped`
    // passes that sentence on to the page unchanged.
    auto text = [&](const char* key) { return call.arg<std::string>(key); };
    auto list = [&](const char* key) { return call.arg<std::vector<std::string>>(key); };
    if (command == "normalize") return mapped(text("path"), paths::normalize);
    if (command == "dirname") return mapped(text("path"), paths::dirname);
    if (command == "extname") return mapped(text("path"), paths::extname);
    if (command == "is_absolute") {
        return mapped(text("path"), [](const std::string& p) { return p.starts_with('/'); });
    }
    if (command == "basename") {
        std::string ext;
        // A missing and a null "ext" both mean that no ending is cut off. The `contains` test must
        // come first, because indexing a const JSON object requires the key to exist.
        if (call.args.is_object() && call.args.contains("ext") && !call.args["ext"].is_null()) {
            auto e = text("ext");
            if (!e) return std::unexpected(e.error());
            ext = *e;
        }
        return mapped(text("path"), [&](const std::string& p) { return paths::basename(p, ext); });
    }
    if (command == "join") return mapped(list("paths"), paths::join);
    if (command == "resolve") {
        auto parts = list("paths");
        if (!parts) return std::unexpected(parts.error());
        // Fetched whatever the parts are, so an unknown working directory fails the command even
        // when a part is absolute.
        auto working = call.app.backend().user_folder(UserFolder::Working);
        if (!working) return std::unexpected("the working directory is unknown");
        return Json(paths::resolve(*parts, working->string()));
    }
    if (command == "resolve_directory") return resolve_directory(call);
    return std::nullopt;
}

}  // namespace

bool run_core_command(Invoke& call, const std::string& module, const std::string& command) {
    std::optional<Answer> answer;
    if (module == "app") {
        answer = app_command(call, command);
    } else if (module == "window") {
        answer = window_command(call, command);
    } else if (module == "path") {
        answer = path_command(call, command);
    }
    // Empty for an unknown module as well as an unknown command. The resolver has not been used at
    // this point, so the call can still be answered elsewhere. An error answer is not empty and
    // returns true below.
    if (!answer) return false;
    call.resolver.respond(std::move(*answer));
    return true;
}

// ---- lexical paths --------------------------------------------------------------------------

namespace paths {

// Splits at slashes and keeps the surviving names as a stack that ".." pops. "/a/./b/../c/"
// becomes "/a/c/": empty parts and "." vanish, "b" is popped, and the slash at the end is kept.
std::string normalize(const std::string& path) {
    if (path.empty()) return ".";
    const bool absolute = path.starts_with('/');
    const bool trailing = path.ends_with('/');
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last part sets `end` to the size, so `start` becomes size + 1 and the loop stops. A path
    // ending in a slash yields one more empty part, which is skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // Only a real name can be popped; a ".." already kept stays. "a/../../b" pushes and
            // pops "a", keeps the second "..", and ends as "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);  // above a relative start: kept; above the root: dropped
            }
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    // Reached when a relative path cancels itself out, as "a/.." does. "a/../" also gives ".",
    // without its slash.
    if (out.empty()) return ".";
    // The root already ends in a slash and must not become "//".
    if (trailing && out != "/") out += '/';
    return out;
}

namespace {
// The path without the slashes at its end; "/" stays "/".
std::string strip_trailing(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}
}  // namespace

// Slashes at the end are ignored, so "/a/b/" gives "b". The path is not normalized first.
std::string basename(const std::string& path, const std::string& ext) {
    const std::string p = strip_trailing(path);
    if (p == "/") return "";
    const auto slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // `ext` is a plain suffix, with or without a dot: "notes.txt" with ".txt" gives "notes". The
    // name must be strictly longer, so a file called ".txt" keeps its name instead of becoming
    // empty.
    if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) {
        name.resize(name.size() - ext.size());
    }
    return name;
}

// Cuts at the last slash without resolving "." or "..": "/a/b/" gives "/a", "/a" gives "/", and a
// bare "a" gives ".".
std::string dirname(const std::string& path) {
    if (path.empty()) return ".";
    const std::string p = strip_trailing(path);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    // Doubled separators leave slashes behind the cut: "a//b" is cut to "a/" and then stripped to
    // "a".
    return strip_trailing(p.substr(0, slash));
}

std::string extname(const std::string& path) {
    const std::string name = basename(path);
    // Searching the last component alone keeps dots in folder names out of it: "/v1.2/readme" has
    // no extension. The last dot counts, so "archive.tar.gz" gives ".gz".
    const auto dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0 || name == "..") return "";
    return name.substr(dot);
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        // Without this, an empty last part would add a slash that `normalize` keeps: {"a", ""}
        // would give "a/" instead of "a". A list with nothing but empty parts ends as ".".
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, const std::string& working) {
    std::string resolved;
    // Going from the right lets the last absolute part win, and whatever stands to its left is
    // ignored: {"a", "/b", "c"} gives "/b/c".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        if (it->starts_with('/')) break;
    }
    // Also covers an empty list: with working folder "/w" this makes "/w/", which ends as "/w".
    // The result is absolute only if `working` is.
    if (!resolved.starts_with('/')) resolved = working + "/" + resolved;
    // Stripping comes last because `normalize` preserves a slash at the end.
    return strip_trailing(normalize(resolved));
}

}  // namespace paths

}  // namespace tovrel::framework
