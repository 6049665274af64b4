// What the host puts into the side panel's page: the initialization script run before every
// document's own scripts, the window-state broadcast and the relay secret's delivery. Every
// value goes into a script as a JSON literal; whatever carries the secret first checks that
// the document it runs in is the relay's.

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "disclosure/disclosure.hpp"
#include "window/internal.hpp"

namespace tovrel::window {

namespace {

std::string_view page_mode_word(SidepanelMode mode) {
    switch (mode) {
        case SidepanelMode::Floating:
            return "floating";
        case SidepanelMode::DockedLeft:
            return "docked-left";
        case SidepanelMode::DockedRight:
            return "docked-right";
    }
    // Reached only by a value outside the enumerators; the page still gets a word it knows.
    return "docked-right";
}

// The origins a relay page can have, as the page's `location.origin` spells them.
std::string relay_origins_literal(const std::vector<std::uint16_t>& relay_ports) {
    // One port yields four origins, each scheme with each host, and two ports yield eight. An
    // empty list yields "[]", in which the page's `indexOf` finds nothing.
    std::string out = "[";
    for (const auto port : relay_ports) {
        for (std::string_view scheme : {"http", "https"}) {
            for (std::string_view host : {"127.0.0.1", "localhost"}) {
                // The opening bracket alone has size 1, so the first origin gets no comma before
                // it.
                if (out.size() > 1) out += ",";
                out += json::script_literal(fmt::format("{}://{}:{}", scheme, host, port));
            }
        }
    }
    return out + "]";
}

// Runs before the page's own scripts, when `document.body` may not exist yet, hence the `try`
// around the zoom. The replaced `window.open` resolves the address against the page, passes on web
// and mail links only, and returns null in every case, so callers never get a window object. An
// existing `__TOVREL__` is kept, but `window.open` is replaced before that test. `invoke` knows
// one command and rejects the others, so callers see a failed promise and not a missing function.
constexpr std::string_view kPageInit = R"JS((function () {
  try { document.body.style.zoom = "1"; } catch (e) {}
  window.__tovrelHostLanguage = @LANGUAGE@;
  var openInSystemBrowser = function (url) {
    return fetch("/api/open-url", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: url })
    }).then(function (response) {
      if (response.ok) return;
      return response.json().catch(function () { return null; }).then(function (body) {
        var message = body && typeof body.error === "string" ? body.error : "";
        throw new Error(message || "Failed to open URL in system browser (HTTP " + response.status + ")");
      });
    });
  };
  var showOpenFailure = function (error) {
    try { console.error("Tovrel: a link could not be opened in the system browser", error); } catch (e) {}
    try { window.alert("Failed to open link in the system browser. Please try again."); } catch (e) {}
  };
  window.open = function (url) {
    if (url === undefined || url === null || url === "") return null;
    var target;
    try {
      target = new URL(String(url), window.location.href);
    } catch (error) {
      showOpenFailure(error);
      return null;
    }
    if (target.protocol !== "http:" && target.protocol !== "https:" && target.protocol !== "mailto:") {
      showOpenFailure(new Error("only web and mail links open in the system browser"));
      return null;
    }
    openInSystemBrowser(target.href).catch(showOpenFailure);
    return null;
  };
  if (window.__TOVREL__) return;
  window.__TOVREL__ = {
    core: {
      invoke: function (command, args) {
        if (command === "plugin:shell|open" && args && args.path) return openInSystemBrowser(args.path);
        return Promise.reject(new Error("Tovrel side panel: unsupported command: " + command));
      }
    }
  };
})();)JS";

// Posts script errors, failed resources and unhandled rejections to the host, at most 30 for each
// run of the script, so a page failing in a loop cannot flood the log. The error listener is
// registered for the capture phase (`true`) because load failures of elements do not bubble up to
// the window. The post's own failure is swallowed; otherwise it would raise another unhandled
// rejection and be reported in turn. `keepalive` lets a report finish while the page is being
// left.
constexpr std::string_view kClientLog = R"JS((function () {
  var sent = 0;
  var report = function (payload) {
    if (sent >= 30) return;
    sent += 1;
    try {
      fetch("/api/client-log", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        keepalive: true,
        body: JSON.stringify(payload)
      }).catch(function () {});
    } catch (e) {}
  };
  var text = function (value) {
    try { return String(value); } catch (e) { return "unknown error"; }
  };
  window.addEventListener("error", function (event) {
    var target = event.target;
    if (target && target !== window && (target.src || target.href)) {
      report({
        level: "error",
        source: "tauri-webview-resource",
        message: "Failed to load <" + (target.tagName ? String(target.tagName).toLowerCase() : "resource") + ">",
        url: text(target.src || target.href)
      });
      return;
    }
    var error = event.error;
    var payload = { level: "error", source: "tauri-webview", message: text(event.message || error || "unknown error") };
    if (event.filename) payload.url = event.filename + ":" + event.lineno + ":" + event.colno;
    if (error && error.stack) payload.stack = text(error.stack);
    report(payload);
  }, true);
  window.addEventListener("unhandledrejection", function (event) {
    var reason = event.reason;
    var payload = {
      level: "error",
      source: "tauri-webview-rejection",
      message: text(reason && reason.message ? reason.message : reason)
    };
    if (reason && reason.stack) payload.stack = text(reason.stack);
    report(payload);
  });
})();)JS";

}  // namespace

// Looks at the first entry only: an empty first entry gives "en" even when a second one names a
// language.
std::string host_language(const std::vector<std::string>& ui_languages) {
    if (ui_languages.empty() || ui_languages.front().empty()) return "en";
    return ui_languages.front();
}

// Doubled braces are format escapes for single ones. The mode goes in without JSON escaping, which
// holds only while `page_mode_word` returns plain words free of quotes and backslashes.
std::string window_state_json(const SidepanelState& state) {
    return fmt::format(R"({{"alwaysOnBottom":{},"alwaysOnTop":{},"mode":"{}","pushEnabled":{}}})",
                       state.always_on_bottom, state.always_on_top, page_mode_word(state.mode),
                       state.push_enabled);
}

// The state is written out twice: the global serves page code that reads it later, the event
// serves listeners already registered. The `catch` keeps an exception from a missing feature from
// stopping whatever follows in the same script.
std::string window_state_script(const SidepanelState& state) {
    const std::string json = window_state_json(state);
    return "try{window.__tovrelWindowState=" + json +
           ";window.dispatchEvent(new CustomEvent(\"tovrel:tauri-window-state\",{detail:" + json +
           "}));}catch(e){}";
}

// The origin is compared in the page when the script runs, not here, so a page that has navigated
// in the meantime is judged by where it is then. The setter is called without a test for its
// existence; the initialization script defines it beforehand.
std::string relay_secret_script(const std::string& secret,
                                const std::vector<std::uint16_t>& relay_ports) {
    return "if (" + relay_origins_literal(relay_ports) +
           ".indexOf(window.location.origin) >= 0) window.__TovrelSetRelaySessionSecret(" +
           json::script_literal(secret) + ");";
}

// The order matters: the page setup comes first, the setter is defined before the secret is passed
// to it, and the window state and error reporting follow. Without `host` or `secret` the matching
// piece is left out and the rest stays the same.
std::string build_initialization_script(const SidepanelState& state,
                                        const std::optional<std::string>& secret,
                                        const std::string& language,
                                        const std::vector<std::uint16_t>& relay_ports,
                                        const std::optional<disclosure::HostDisclosure>& host) {
    std::string script;
    if (host) script += disclosure::native_capabilities_script(*host);
    std::string init(kPageInit);
    // 10 is the length of "@LANGUAGE@". Only the first occurrence is replaced, so the placeholder
    // must stand exactly once in `kPageInit`, and without quotes, since the literal brings its
    // own.
    init.replace(init.find("@LANGUAGE@"), 10, json::script_literal(language));
    script += init;
    // A setter that is already there is kept. The one defined here passes the secret to the auth
    // module when that has loaded, and otherwise leaves it in `__TovrelPendingRelaySecret`, so the
    // secret may come before the module.
    script +=
        "(function () {\n"
        "  if (typeof window.__TovrelSetRelaySessionSecret !== \"function\") {\n"
        "    window.__TovrelSetRelaySessionSecret = function (secret) {\n"
        "      if (window.__TovrelRelayAuthModule) {\n"
        "        window.__TovrelRelayAuthModule.setRelaySessionSecret(secret);\n"
        "      } else {\n"
        "        window.__TovrelPendingRelaySecret = secret;\n"
        "      }\n"
        "    };\n"
        "  }";
    // Still inside the function opened above, after the setter's definition, so the call finds it.
    if (secret) script += "\n    " + relay_secret_script(*secret, relay_ports);
    script += "\n})();";
    script += window_state_script(state);
    script += kClientLog;
    return script;
}

void broadcast_window_state(const framework::WebviewWindow& window, const SidepanelState& state) {
    (void)window.eval(window_state_script(state));
}

// Checks on the host side first and lets the script check again in the page. A missing panel, an
// unreadable address or a port that is not a relay's ends it silently; a port that fails
// `relay_port_held` or a failed evaluation is logged.
void SidePanel::deliver_relay_secret(const framework::AppHandle& app, const std::string& secret) {
    auto panel = find_panel(app);
    if (!panel) return;
    const std::vector<std::uint16_t> ports = current_relay_ports();
    // The script hands the secret only to a page on a relay port; that port must be the
    // sidecar's. A page elsewhere gets nothing anyway.
    const auto shown = panel->url();
    // Stays empty when the address cannot be read or parsed, which the test below treats like a
    // foreign port.
    std::optional<std::uint16_t> port;
    if (shown) {
        if (const auto parsed = url::parse(*shown)) port = parsed->effective_port();
    }
    if (!port || std::find(ports.begin(), ports.end(), *port) == ports.end()) return;
    if (auto held = relay_port_held(app, *port); !held) {
        LOG_WARN(kLogTarget,
                 "Withholding the relay session secret from the sidepanel: " + held.error());
        return;
    }
    // Only the port just checked: the page may have moved to the other relay port since.
    if (auto done = panel->eval(relay_secret_script(secret, {*port})); !done) {
        LOG_WARN(kLogTarget,
                 "Failed to deliver relay session secret to the sidepanel: " + done.error());
    }
}

// Forwards to the panel belonging to `app`, for callers that hold only the application handle.
void deliver_relay_secret(const framework::AppHandle& app, const std::string& secret) {
    side_panel(app).deliver_relay_secret(app, secret);
}

}  // namespace tovrel::window
