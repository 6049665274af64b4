// Window signals: what the toolkit and the engine say of a window and its page, told to the core
// as window and page events, and the page's navigation and new-window requests put to it.

#include <webkit2/webkit2.h>

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "framework/gtk/gtk_backend_impl.hpp"

namespace tovrel::framework::gtk {

void GtkBackend::connect_window_signals(WindowRecord* rec) {
    g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete), rec);
    g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), rec);
    g_signal_connect(rec->window, "configure-event", G_CALLBACK(on_configure), rec);
    g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus_in), rec);
    g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(on_focus_out), rec);
    g_signal_connect(rec->window, "window-state-event", G_CALLBACK(on_window_state), rec);
    g_signal_connect(rec->window, "notify::scale-factor", G_CALLBACK(on_scale), rec);
    g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), rec);
    g_signal_connect(rec->view, "load-failed", G_CALLBACK(on_load_failed), rec);
    g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), rec);
    g_signal_connect(rec->view, "create", G_CALLBACK(on_create), rec);
}

void GtkBackend::emit(WindowRecord* rec, WindowEvent::Kind kind) {
    if (auto* host = rec->backend->host_.load()) host->window_event(rec->label, WindowEvent(kind));
}

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The core decides: its handlers may prevent the close, else it destroys the window.
    emit(static_cast<WindowRecord*>(data), WindowEvent::CloseRequested{});
    return TRUE;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<WindowRecord*>(data);
    GtkBackend* self = rec->backend;
    const std::string label = rec->label;
    emit(rec, WindowEvent::Destroyed{});
    {
        std::lock_guard lock(self->labels_mutex_);
        self->labels_.erase(label);
    }
    self->windows_.erase(label);
}

gboolean GtkBackend::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rec = static_cast<WindowRecord*>(data);
    const XGeometry g = x_geometry(rec->window);
    const PhysicalPosition outer{static_cast<std::int32_t>(g.inner_position.x - g.frame[0]),
                                 static_cast<std::int32_t>(g.inner_position.y - g.frame[2])};
    if (outer != rec->last_position) {
        rec->last_position = outer;
        emit(rec, WindowEvent::Moved{outer});
    }
    if (g.inner_size != rec->last_size) {
        rec->last_size = g.inner_size;
        emit(rec, WindowEvent::Resized{g.inner_size});
    }
    return FALSE;
}

gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    emit(static_cast<WindowRecord*>(data), WindowEvent::Focused{true});
    return FALSE;
}

gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    emit(static_cast<WindowRecord*>(data), WindowEvent::Focused{false});
    return FALSE;
}

gboolean GtkBackend::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<WindowRecord*>(data)->state = event->new_window_state;
    return FALSE;
}

void GtkBackend::on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* rec = static_cast<WindowRecord*>(data);
    const int scale = gtk_widget_get_scale_factor(rec->window);
    if (scale == rec->last_scale) return;
    rec->last_scale = scale;
    emit(rec, WindowEvent::ScaleFactorChanged{double(scale), x_geometry(rec->window).inner_size});
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* rec = static_cast<WindowRecord*>(data);
    auto* host = rec->backend->host_.load();
    const char* uri_text = webkit_web_view_get_uri(view);
    const std::string uri = uri_text != nullptr ? uri_text : "";
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            rec->loading_url = uri;
            rec->navigation_id = ++rec->backend->next_navigation_id_;
            rec->failure.reset();
            if (host)
                host->page_load(rec->label,
                                {uri, PageLoadPhase::Started, rec->navigation_id, std::nullopt});
            break;
        case WEBKIT_LOAD_COMMITTED: {
            // The engine answers an address it will not load at all (a port on its own block
            // list) with an empty page in its place, and no failure of its own.
            if (uri == "about:blank" && !rec->loading_url.starts_with("about:") && !rec->failure) {
                rec->failure = PageLoadOutcome{PageLoadOutcome::Kind::Failed, 0,
                                               "The address was refused by the web engine"};
            }
            rec->committed_url = uri;
            rec->loading_url = uri;
            rec->document = {rec->navigation_id, rec->answer_allowed == rec->navigation_id};
            WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
            WebKitURIResponse* response =
                resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
            const guint status =
                response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
            if (status >= 400 && !rec->failure) {
                rec->failure =
                    PageLoadOutcome{PageLoadOutcome::Kind::Failed, static_cast<int>(status),
                                    fmt::format("HTTP status {}", status)};
            }
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            if (!rec->failure) report_first_paint(view);
            if (host) {
                // The load's own address: after a failure the view shows the old one.
                host->page_load(rec->label,
                                {rec->loading_url, PageLoadPhase::Finished, rec->navigation_id,
                                 rec->failure.value_or(PageLoadOutcome{})});
            }
            if (rec->first_own_page_loading) hold_until_painted(rec);
            break;
        default:
            break;
    }
}

void GtkBackend::hold_until_painted(WindowRecord* rec) {
    constexpr std::string_view body =
        "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
        "r(true))));";
    webkit_web_view_call_async_javascript_function(
        rec->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<HeldWindow> held(static_cast<HeldWindow*>(data));
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value != nullptr) g_object_unref(value);
            release_held_navigation(*held);
        },
        new HeldWindow{rec->backend, rec->label});
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1000,
        +[](gpointer data) -> gboolean {
            release_held_navigation(*static_cast<HeldWindow*>(data));
            return G_SOURCE_REMOVE;
        },
        new HeldWindow{rec->backend, rec->label},
        +[](gpointer data) { delete static_cast<HeldWindow*>(data); });
}

void GtkBackend::release_held_navigation(const HeldWindow& held) {
    const auto it = held.backend->windows_.find(held.label);
    if (it == held.backend->windows_.end()) return;
    WindowRecord* rec = it->second.get();
    if (!std::exchange(rec->first_own_page_loading, false) || !rec->held_navigation) return;
    const std::string url = std::exchange(rec->held_navigation, {}).value();
    webkit_web_view_load_uri(rec->view, url.c_str());
}

gboolean GtkBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                    GError* error, gpointer data) {
    auto* rec = static_cast<WindowRecord*>(data);
    if (failing_uri != nullptr) rec->loading_url = failing_uri;
    const bool cancelled =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    // A failure decided before (an error answer turned away) keeps its own account.
    if (!rec->failure) {
        rec->failure = PageLoadOutcome{
            cancelled ? PageLoadOutcome::Kind::Cancelled : PageLoadOutcome::Kind::Failed,
            error->code, error->message != nullptr ? error->message : ""};
    }
    // Handled: the load ends failed, and the page shown before stays instead of an error page.
    return TRUE;
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* rec = static_cast<WindowRecord*>(data);
    auto* host = rec->backend->host_.load();
    if (host == nullptr) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string url =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        ask_new_window(rec, url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && rec->guard_every_frame) {
        // Asked before each request of every frame, redirects included: what is refused
        // here is never fetched.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string url =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!host->allow_navigation(rec->label, url)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // The main frame's document is the one decision point that WebKit marks as the main
    // frame's: frames' own loads never reach the guard.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    const std::string url =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!host->allow_navigation(rec->label, url)) {
        LOG_DEBUG(kLogTarget, "A navigation was refused by its guard",
                  log::display("window", rec->label));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The last word before the document commits: whatever the handler checks of the address
    // (who serves it) holds for this answer, not only for the request that asked for it.
    rec->answer_allowed = rec->navigation_id;
    // An error answer does not replace a page of the program's own (a boot page waiting
    // for its server): the page stays, and the load ends failed with the answer's status.
    const guint status =
        webkit_uri_response_get_status_code(webkit_response_policy_decision_get_response(response));
    if (status >= 400 && rec->committed_url.starts_with(std::string(kAppOrigin) + "/")) {
        rec->failure = PageLoadOutcome{PageLoadOutcome::Kind::Failed, static_cast<int>(status),
                                       fmt::format("HTTP status {}", status)};
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void GtkBackend::ask_new_window(WindowRecord* rec, const std::string& url) {
    auto* host = rec->backend->host_.load();
    if (host != nullptr && host->new_window(rec->label, url) == NewWindowResponse::Allow) {
        LOG_WARN(kLogTarget, "A page may not open windows of its own here; the request is refused",
                 log::display("window", rec->label));
    }
}

GtkWidget* GtkBackend::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    const std::string url =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    ask_new_window(static_cast<WindowRecord*>(data), url);
    return nullptr;
}

}  // namespace tovrel::framework::gtk
