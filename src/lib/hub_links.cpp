#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "lib/lib.hpp"
#include "window/window.hpp"

namespace tovrel::lib {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
                   hex_digit(value[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = text.find(at);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        text.remove_prefix(pos + 1);
    }
}

// A JSON string literal that is also safe inside a script: U+2028 and U+2029 end a line in
// older script engines, so they are escaped as well. A text that is not UTF-8 (a command-line
// argument may hold any bytes) is made valid first, since a literal must never be cut short.
std::string script_literal(std::string_view value) {
    std::string literal;
    (void)json::append_string(literal, text::to_valid_utf8(value));
    return json::escape_line_separators(literal);
}

std::string name_debug(const std::optional<std::string>& name) {
    return name ? "Some(" + log::quote(*name) + ")" : "None";
}

// Delivers the pending request when the page is ready; the caller holds the slot's lock.
void deliver_pending(const framework::AppHandle& app, HubInstallSlot& slot,
                     std::string_view failure_message) {
    if (!slot.sidepanel_ready || !slot.pending) return;
    if (auto delivered = forward_hub_install(app, *slot.pending); !delivered) {
        LOG_WARN(kLogTarget, failure_message, log::display("error", delivered.error()));
        return;
    }
    slot.pending.reset();
}

}  // namespace

HubInstallSlot& hub_install_slot() {
    // Never destroyed: a link can arrive on another thread while the process ends.
    static auto* slot = new HubInstallSlot();
    return *slot;
}

void reset_hub_install_slot_for_tests() {
    auto& slot = hub_install_slot();
    std::lock_guard lock(slot.mutex);
    slot.pending.reset();
    slot.sidepanel_ready = false;
}

std::optional<std::string> parse_hub_install_name(std::string_view query) {
    for (const auto piece : split(query, '&')) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos || piece.substr(0, eq) != "name") continue;
        const auto raw = piece.substr(eq + 1);
        std::string decoded = form_decode(raw);
        if (text::is_valid_utf8(decoded)) return decoded;
        return std::string(raw);
    }
    return std::nullopt;
}

std::optional<HubInstallRequest> parse_hub_install_link(std::string_view link) {
    if (!link.starts_with(kLinkPrefix)) return std::nullopt;
    std::string_view rest = link.substr(kLinkPrefix.size());
    std::optional<std::string_view> query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const auto segments = split(rest, '/');
    if (segments.size() < 3 || text::ascii_lowercase(segments[0]) != "hub" ||
        segments[1] != "install" || segments[2].empty()) {
        return std::nullopt;
    }
    HubInstallRequest request{std::string(segments[2]), std::nullopt};
    if (query) request.name = parse_hub_install_name(*query);
    return request;
}

std::string hub_install_script(const HubInstallRequest& request) {
    const std::string id = script_literal(request.package_id);
    const std::string name = request.name ? script_literal(*request.name) : "null";
    return "if (typeof window.__tovrelHubInstallFromNative === 'function') { "
           "window.__tovrelHubInstallFromNative(" +
           id + ", " + name + "); } else { window.__tovrelPendingHubInstall = { packageId: " + id +
           ", packageName: " + name + " }; }";
}

std::expected<void, std::string> forward_hub_install(const framework::AppHandle& app,
                                                     const HubInstallRequest& request) {
    const auto window = app.get_webview_window(std::string(window::kSidepanelLabel));
    if (!window) return std::unexpected("Sidepanel window is unavailable");
    return window->eval(hub_install_script(request));
}

void handle_deep_link(const framework::AppHandle& app, std::string_view link) {
    auto request = parse_hub_install_link(link);
    if (!request) {
        LOG_WARN(kLogTarget, "Ignoring unrecognized tovrel:// URL: " + log::quote(link));
        return;
    }
    // The id and the link come from outside: quoted, so that a value such as `x name=None`
    // cannot pass for another field.
    LOG_INFO(kLogTarget,
             "tovrel://hub/install received \u2014 packageId=" + log::quote(request->package_id) +
                 " name=" + name_debug(request->name));

    // Shown before the slot is locked: creating the panel clears the ready flag under that lock.
    if (const auto state = app_state(app)) {
        std::uint16_t port = 0;
        {
            std::lock_guard lock(state->tray_status_mutex);
            port = state->tray_status.port;
        }
        window::show_or_create_sidepanel(app, port);
    }

    auto& slot = hub_install_slot();
    std::lock_guard lock(slot.mutex);
    slot.pending = std::move(*request);
    deliver_pending(app, slot,
                    "Could not deliver Hub install; retaining it until a later document load");
}

void set_sidepanel_ready(const framework::AppHandle& app) {
    auto& slot = hub_install_slot();
    std::lock_guard lock(slot.mutex);
    slot.sidepanel_ready = true;
    deliver_pending(
        app, slot,
        "Could not deliver pending Hub install; retaining it until a later document load");
}

void clear_sidepanel_ready() {
    auto& slot = hub_install_slot();
    std::lock_guard lock(slot.mutex);
    slot.sidepanel_ready = false;
}

void on_deep_link_event(const framework::AppHandle& app, const std::vector<std::string>& urls) {
    // One URL that does not parse drops the whole opening, valid links included.
    std::vector<std::string> serialised;
    for (const auto& text : urls) {
        auto parsed = url::parse(text);
        if (!parsed) return;
        serialised.push_back(parsed->href());
    }
    for (const auto& href : serialised) {
        if (href.starts_with(kLinkPrefix)) handle_deep_link(app, href);
    }
}

}  // namespace tovrel::lib
