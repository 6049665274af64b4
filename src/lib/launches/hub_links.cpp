#include "base/log.hpp"
#include "base/url.hpp"
#include "lib/launches/launches.hpp"
#include "lib/shared_state/shared_state.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "window/window.hpp"

namespace tovrel::lib {

namespace {

std::string name_debug(const std::optional<std::string>& name) {
    return name ? "Some(" + log::quote(*name) + ")" : "None";
}

}  // namespace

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
        window::show_or_create_sidepanel(app, state->relay_session->port());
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
