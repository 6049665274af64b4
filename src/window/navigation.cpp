// What the side panel may show: its own boot page and the relay's pages. Everything else a page
// tries to open goes to the default browser (web and mail links) or is refused. Also the move
// from the boot page to the relay page, the observer that tells whether that load succeeded,
// and the retry of a failed load.

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/url.hpp"
#include "window/internal.hpp"

namespace tovrel::window {

namespace {

bool loopback_host(const url::Url& parsed) {
    const auto host = parsed.hostname();
    return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

std::vector<std::uint16_t> SidePanel::current_relay_ports() const {
    if (!env_.relay_session) return {};
    return env_.relay_session->ports();
}

// The port of a page of the relay's origin; none for any other address. A blob carries the
// origin of the page that made it (an export the relay's page builds): it counts as that
// origin's.
std::optional<std::uint16_t> SidePanel::relay_page_port(std::string_view target) const {
    const auto parsed = url::parse(target);
    if (!parsed) return std::nullopt;
    const std::string address =
        parsed->scheme() == "blob" ? parsed->origin().serialize() : std::string(target);
    if (!is_relay_origin(address, current_relay_ports())) return std::nullopt;
    return url::parse(address)->effective_port();
}

// What the composition root says of the port, and nothing done about it.
std::expected<void, std::string> SidePanel::owner_check(std::uint16_t port) const {
    if (!env_.relay_port_held) return {};
    return env_.relay_port_held(port);
}

// Nothing served by whoever holds the port now stays on show: the panel goes back to its boot
// page, and the next READY or Show Sidebar loads the relay's page again.
void SidePanel::show_boot_page(const framework::AppHandle& app) {
    flags_.set_navigation_failed(true);
    clear_sidepanel_ready();
    const auto window = find_panel(app);
    if (!window) return;
    if (const auto shown = window->url(); shown && is_app_internal_url(*shown)) return;
    // Off the guard's own turn: the engine hears the refusal before it is asked to go on.
    env_.spawn([window = *window] {
        (void)window.navigate(framework::url_text(framework::AppPage{std::string(kBootPage)}));
    });
}

void SidePanel::refuse_relay_page(const framework::AppHandle& app, const std::string& why) {
    LOG_WARN(kLogTarget, "Not loading the relay's page into the side panel: " + why);
    show_boot_page(app);
}

void SidePanel::navigate_panel(const framework::AppHandle& app,
                               const framework::WebviewWindow& window, std::uint16_t relay_port,
                               const std::function<void(const std::string&)>& on_failure) {
    // The page gets the command bridge and the session secret: whoever answers on the port
    // must be the sidecar. A refusal counts as a failed load, so READY or Show Sidebar retries.
    if (auto held = owner_check(relay_port); !held) {
        refuse_relay_page(app, held.error());
        return;
    }
    if (auto navigated = window.navigate(relay_page_url(relay_port)); !navigated) {
        on_failure(navigated.error());
    }
}

std::expected<void, std::string> SidePanel::relay_port_held(const framework::AppHandle& app,
                                                            std::uint16_t port) {
    auto held = owner_check(port);
    if (held) return held;
    if (const auto window = find_panel(app)) {
        const auto shown = window->url();
        if (shown && relay_page_port(*shown) == port) {
            LOG_WARN(kLogTarget,
                     "The side panel leaves the relay's page for its boot page: " + held.error());
            show_boot_page(app);
        }
    }
    return held;
}

std::string relay_page_url(std::uint16_t relay_port) {
    return fmt::format("http://127.0.0.1:{}/sidepanel.html", relay_port);
}

bool is_app_internal_url(std::string_view text) {
    const auto parsed = url::parse(text);
    if (!parsed) return false;
    // The framework serves its own pages under one origin only; it has no http alias host.
    const std::string origin = parsed->scheme() + "://" + parsed->hostname();
    if (origin != framework::kAppOrigin) return false;
    if (parsed->explicit_port() || !parsed->username().empty() || !parsed->password().empty()) {
        return false;
    }
    const auto path = parsed->pathname();
    return path == "/" || path == "/index.html";
}

bool is_external_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool is_sidepanel_page(std::string_view uri, std::uint16_t relay_port) {
    const auto parsed = url::parse(uri);
    const auto page = url::parse(relay_page_url(relay_port));
    if (!parsed || !page) return false;
    return parsed->scheme() == page->scheme() && parsed->hostname() == page->hostname() &&
           parsed->effective_port() == page->effective_port() &&
           parsed->pathname() == page->pathname() && parsed->username().empty() &&
           parsed->password().empty();
}

bool is_relay_origin(std::string_view text, const std::vector<std::uint16_t>& relay_ports) {
    const auto parsed = url::parse(text);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return false;
    if (!loopback_host(*parsed) || !parsed->username().empty() || !parsed->password().empty()) {
        return false;
    }
    const auto port = parsed->effective_port();
    return port && std::find(relay_ports.begin(), relay_ports.end(), *port) != relay_ports.end();
}

void SidePanel::open_in_system_browser(const framework::AppHandle& app, std::string target) {
    auto task = [app, target = std::move(target)] {
        (void)app.backend().open_with_default_handler(target);
    };
    // The guard must answer at once: the handler may take its time.
    env_.spawn(std::move(task));
}

bool SidePanel::on_sidepanel_navigation(const framework::AppHandle& app,
                                        const std::string& target) {
    // Whoever starts a load of the relay's origin (the program, the page, a link, a reload),
    // the page it brings gets the command bridge: it is asked for only while the sidecar holds
    // the port, and asked again when its answer comes.
    if (const auto port = relay_page_port(target)) {
        if (auto held = owner_check(*port); !held) {
            refuse_relay_page(app, held.error());
            return false;
        }
        clear_sidepanel_ready();
        return true;
    }
    if (is_app_internal_url(target)) {
        clear_sidepanel_ready();
        return true;
    }
    const auto parsed = url::parse(target);
    if (parsed && is_external_scheme(parsed->scheme())) {
        const std::string serialized = parsed->href();
        LOG_INFO(kLogTarget, "Intercepted external navigation, opening in system browser: " +
                                 url::log_text(serialized));
        open_in_system_browser(app, serialized);
        return false;
    }
    LOG_WARN(kLogTarget,
             "Blocked navigation with disallowed scheme or host: " + url::log_text(target));
    return false;
}

framework::NewWindowResponse SidePanel::on_sidepanel_new_window(const framework::AppHandle& app,
                                                                const std::string& target) {
    const auto parsed = url::parse(target);
    if (parsed && is_external_scheme(parsed->scheme())) {
        const std::string serialized = parsed->href();
        LOG_INFO(kLogTarget,
                 "Opening requested new window in system browser: " + url::log_text(serialized));
        open_in_system_browser(app, serialized);
    } else {
        LOG_WARN(kLogTarget,
                 "Blocked new window request with disallowed scheme: " + url::log_text(target));
    }
    return framework::NewWindowResponse::Deny;
}

bool SidePanel::on_sidepanel_download(const framework::AppHandle& app,
                                      const framework::WebviewWindow& window,
                                      const framework::DownloadEvent& event) {
    if (event.phase == framework::DownloadPhase::Finished) {
        if (event.success && event.path) {
            LOG_INFO(kLogTarget, "Saved a download from the relay's page",
                     log::display("path", event.path->string()));
        }
        return true;
    }
    // The relay's page (an export) may save files of its own origin, blobs it made included;
    // nothing else the panel shows may, since everything else goes to the default browser.
    const auto shown = window.url();
    const auto document = window.document();
    const auto file = url::parse(event.url);
    const auto port = shown ? relay_page_port(*shown) : std::nullopt;
    if (port && document && document->allowed && file &&
        file->origin().same_origin(url::parse(*shown)->origin()) && relay_port_held(app, *port)) {
        return true;
    }
    LOG_WARN(kLogTarget, "Refused a download in the sidepanel: " + url::log_text(event.url));
    return false;
}

void SidePanel::start_observed_sidepanel_navigation(const framework::AppHandle& app,
                                                    std::uint64_t generation,
                                                    std::uint16_t relay_port) {
    auto& g = flags_;
    const auto window = find_panel(app);
    if (!window) {
        g.set_navigation_failed(true);
        LOG_ERROR(kLogTarget, "Failed to install WebView2 navigation observer",
                  log::display("error", "the side panel's window is gone"));
        return;
    }
    // The observer lives in the panel, which the application holds: it reaches the
    // application weakly, so that neither keeps the other alive, and the panel it lives in
    // directly.
    const std::weak_ptr<framework::Core> weak = app.core();
    // The relay says its port at READY, which may come after the window was made: its page is
    // known by the port it has now.
    const auto is_relay_page = [this, relay_port](const std::string& target) {
        if (is_sidepanel_page(target, relay_port)) return true;
        const auto ports = current_relay_ports();
        return std::any_of(ports.begin(), ports.end(),
                           [&](std::uint16_t port) { return is_sidepanel_page(target, port); });
    };
    observers_.register_observer(generation, is_relay_page, [this, weak](bool failed, int status) {
        if (const auto core = weak.lock()) {
            on_sidepanel_navigation_result(framework::AppHandle(core), failed, status);
        }
    });
    if (g.snapshot().sidepanel_boot_pending) return;
    navigate_panel(app, *window, relay_port, [&](const std::string& error) {
        g.set_navigation_failed(true);
        LOG_ERROR(kLogTarget, "Could not start the observed sidepanel navigation",
                  log::display("error", error));
    });
}

void SidePanel::on_sidepanel_navigation_result(const framework::AppHandle& app, bool failed,
                                               int status) {
    auto& g = flags_;
    if (failed) {
        g.set_navigation_failed(true);
        LOG_WARN(kLogTarget,
                 "WebView2 sidepanel navigation failed; READY or Show Sidebar will retry",
                 log::display("status", status));
        return;
    }
    g.set_navigation_failed(false);
    if (env_.relay_session) {
        if (auto secret = env_.relay_session->secret_text()) deliver_relay_secret(app, *secret);
    }
    if (auto window = find_panel(app)) broadcast_window_state(*window, state_file_.load());
    set_sidepanel_ready(app);
    LOG_INFO(kLogTarget, "WebView2 sidepanel navigation succeeded");
}

void SidePanel::navigate_to_start_page(const framework::AppHandle& app, std::uint16_t relay_port) {
    auto& g = flags_;
    if (!g.take_boot_pending()) return;
    const auto window = find_panel(app);
    if (!window) return;
    navigate_panel(app, *window, relay_port, [&](const std::string& error) {
        g.set_navigation_failed(true);
        LOG_WARN(kLogTarget, "Could not navigate the starting page to Tovrel",
                 log::display("error", error));
    });
}

void SidePanel::recover_sidepanel_navigation(const framework::AppHandle& app,
                                             std::uint16_t relay_port) {
    auto& g = flags_;
    if (g.snapshot().sidepanel_boot_pending) return;
    if (!g.take_navigation_failed()) return;
    const auto window = find_panel(app);
    if (!window) return;
    const std::string target = relay_page_url(relay_port);
    LOG_INFO(kLogTarget, "Sidepanel's last navigation failed; navigating it to " + target);
    navigate_panel(app, *window, relay_port, [&](const std::string& error) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Failed to navigate the sidepanel back to {}: {}", target, error));
    });
}

std::expected<void, std::string> relay_port_held(const framework::AppHandle& app,
                                                 std::uint16_t port) {
    return side_panel(app).relay_port_held(app, port);
}

void navigate_to_start_page(const framework::AppHandle& app, std::uint16_t relay_port) {
    side_panel(app).navigate_to_start_page(app, relay_port);
}

void recover_sidepanel_navigation(const framework::AppHandle& app, std::uint16_t relay_port) {
    side_panel(app).recover_sidepanel_navigation(app, relay_port);
}

}  // namespace tovrel::window
