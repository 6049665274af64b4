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

std::string name_debug(const std::optional<std::string>& name) {
    return name ? "Some(" + log::quote(*name) + ")" : "None";
}

}  // namespace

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

std::optional<window::HubInstallRequest> parse_hub_install_link(std::string_view link) {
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
    window::HubInstallRequest request{std::string(segments[2]), std::nullopt};
    if (query) request.name = parse_hub_install_name(*query);
    return request;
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

    window::hand_off_hub_install(app, std::move(*request));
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
