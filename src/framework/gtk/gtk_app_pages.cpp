// App pages: the web contexts the windows share, the app: scheme that serves the program's own
// assets, the web-process sandbox and the connection guard's proxy.

#include <webkit2/webkit2.h>

#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "framework/gtk/gtk_backend_impl.hpp"
#include "platform/system_facts.hpp"

namespace tovrel::framework::gtk {

namespace {

// The types the program's own assets are served with: fixed, so that what a page is given
// never depends on the machine's MIME database.
std::optional<std::string> asset_media_type(std::string_view extension) {
    static const std::map<std::string_view, std::string_view> types{
        {"html", "text/html"},       {"htm", "text/html"},   {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},    {"json", "application/json"},
        {"svg", "image/svg+xml"},    {"png", "image/png"},   {"ico", "image/x-icon"},
        {"jpg", "image/jpeg"},       {"webp", "image/webp"}, {"woff2", "font/woff2"},
        {"wasm", "application/wasm"}};
    if (auto it = types.find(extension); it != types.end()) return std::string(it->second);
    return std::nullopt;
}

}  // namespace

// Website data lives in the identifier's XDG folders, or in the window's own folder; one
// web context per folder, each serving app pages and reporting its downloads.
WebKitWebContext* GtkBackend::context_for(const WebviewWindowDescription& d) {
    // Private webviews share one session of the run, which never touches the disk.
    if (d.incognito) {
        if (ephemeral_context_ == nullptr) {
            ephemeral_context_ = webkit_web_context_new_ephemeral();
            prepare_context(ephemeral_context_, d.web_process_sandbox, d.app_pages);
        }
        return ephemeral_context_;
    }
    const std::filesystem::path data =
        d.data_directory
            ? *d.data_directory
            : std::filesystem::path(g_get_user_data_dir()) / options_.identifier / "webview";
    const std::filesystem::path cache =
        d.data_directory
            ? *d.data_directory / "cache"
            : std::filesystem::path(g_get_user_cache_dir()) / options_.identifier / "webview";
    auto& context = contexts_[data.string()];
    if (context == nullptr) {
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        prepare_context(context, d.web_process_sandbox, d.app_pages);
    }
    return context;
}

void GtkBackend::prepare_context(WebKitWebContext* context, bool sandbox, bool app_pages) {
    // Before the context starts its first web process: the setting is fixed from then on.
    if (sandbox && web_sandbox_usable()) webkit_web_context_set_sandbox_enabled(context, TRUE);
    // Only where app pages are shown: elsewhere a page could load the app's own assets.
    if (app_pages) {
        webkit_web_context_register_uri_scheme(
            context, "app", serve_app_page, new std::shared_ptr<AppPageSource>(app_pages_),
            [](gpointer source) { delete static_cast<std::shared_ptr<AppPageSource>*>(source); });
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    }
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
}

// Every request of a guarded session leaves through the backend's own proxy, which judges
// the address each connection goes to. A session that cannot be guarded shows nothing.
std::expected<void, std::string> GtkBackend::guard_connections(WebKitWebContext* context,
                                                               const ConnectionGuard& guard) {
    auto& proxy = proxies_[context];
    if (proxy) {
        proxy->set_guard(guard);
        return {};
    }
    auto started = ConnectionProxy::start(guard);
    if (!started) {
        proxies_.erase(context);
        return std::unexpected(started.error());
    }
    proxy = std::move(*started);
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(proxy->uri().c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        settings);
    webkit_network_proxy_settings_free(settings);
    return {};
}

// The engine ends a sandboxed web process that cannot start its sandbox, and the page with
// it; a machine without bubblewrap or user namespaces runs its pages unsandboxed instead,
// and says so once.
bool GtkBackend::web_sandbox_usable() {
    static const bool usable = [] {
        gchar* argv[] = {const_cast<gchar*>("bwrap"),
                         const_cast<gchar*>("--ro-bind"),
                         const_cast<gchar*>("/"),
                         const_cast<gchar*>("/"),
                         const_cast<gchar*>("--unshare-user-try"),
                         const_cast<gchar*>("--unshare-pid"),
                         const_cast<gchar*>("--proc"),
                         const_cast<gchar*>("/proc"),
                         const_cast<gchar*>("--dev"),
                         const_cast<gchar*>("/dev"),
                         const_cast<gchar*>("true"),
                         nullptr};
        gint status = -1;
        GError* error = nullptr;
        gchar* err_text = nullptr;
        const gboolean ran = g_spawn_sync(
            nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
            nullptr, nullptr, nullptr, &err_text, &status, &error);
        std::string why;
        if (!ran) {
            why = error != nullptr && error->message != nullptr ? error->message
                                                                : "bwrap could not run";
        } else if (!g_spawn_check_wait_status(status, &error)) {
            why = err_text != nullptr && *err_text != '\0' ? err_text : "bwrap failed";
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        }
        g_clear_error(&error);
        g_free(err_text);
        if (!why.empty()) {
            LOG_WARN(kLogTarget,
                     fmt::format("Web pages run without the web-process sandbox: {}", why));
        }
        return why.empty();
    }();
    return usable;
}

void GtkBackend::serve_app_page(WebKitURISchemeRequest* request, gpointer source) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    std::string path = path_text != nullptr && *path_text != '\0' ? path_text : "/";
    if (path == "/") path = "/index.html";
    std::optional<std::string> body;
    BackendHost* host = (*static_cast<std::shared_ptr<AppPageSource>*>(source))->host.load();
    // Only the application's own origin serves assets.
    if (host != nullptr && uri.starts_with(std::string(kAppOrigin) + "/")) body = host->asset(path);
    const int status = body ? 200 : 404;
    std::string content = body ? std::move(*body) : "not found\n";
    const std::string type = body ? platform::media_type_of(path, asset_media_type) : "text/plain";
    GBytes* bytes = g_bytes_new(content.data(), content.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(content.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace tovrel::framework::gtk
