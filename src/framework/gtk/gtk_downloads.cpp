// Downloads: each one put to the core before it starts, kept to the downloads folder under the
// last part of the name the site suggests (numbered when a file has that name), and its end
// reported.

#include <webkit2/webkit2.h>

#include <filesystem>

#include <fmt/format.h>

#include "framework/gtk/gtk_backend_impl.hpp"

namespace tovrel::framework::gtk {

namespace {

// The name, or the first of "name (1).ext", "name (2).ext"... that nothing has yet. A link
// counts as taken, wherever it points; a folder that cannot be read leaves the name as it is,
// and the engine then refuses to write over what is there.
std::filesystem::path fresh_download_path(const std::filesystem::path& dir,
                                          const std::string& name) {
    const std::filesystem::path given(name);
    const std::string stem = given.stem().string();
    const std::string extension = given.extension().string();
    const auto taken = [](const std::filesystem::path& path) {
        std::error_code ec;
        const auto type = std::filesystem::symlink_status(path, ec).type();
        return type != std::filesystem::file_type::not_found &&
               type != std::filesystem::file_type::none;
    };
    std::filesystem::path candidate = dir / name;
    for (int n = 1; n < 10000 && taken(candidate); ++n) {
        candidate = dir / fmt::format("{} ({}){}", stem, n, extension);
    }
    return candidate;
}

}  // namespace

void GtkBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    WindowRecord* rec = nullptr;
    for (auto& [label, r] : self->windows_) {
        if (r->view == view) rec = r.get();
    }
    if (rec == nullptr) return;  // another backend's session, or a webview already gone
    WebKitURIRequest* request = webkit_download_get_request(download);
    auto* d = new DownloadData{self, rec->label, webkit_uri_request_get_uri(request), false};
    g_object_set_data_full(G_OBJECT(download), "tovrel-download", d,
                           [](gpointer p) { delete static_cast<DownloadData*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), d);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
}

gboolean GtkBackend::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                           gpointer data) {
    auto* d = static_cast<DownloadData*>(data);
    auto* host = d->backend->host_.load();
    if (host == nullptr ||
        !host->allow_download(
            d->label, DownloadEvent{d->url, DownloadPhase::Requested, std::nullopt, false})) {
        webkit_download_cancel(download);
        return TRUE;
    }
    d->allowed = true;
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path dir = folder != nullptr ? folder : g_get_home_dir();
    std::string name = suggested != nullptr && *suggested != '\0' ? suggested : "download";
    // The suggested name comes from the site: only its last part is used.
    name = std::filesystem::path(name).filename().string();
    if (name.empty() || name == "." || name == "..") name = "download";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // Never over a file already there: the engine refuses to, and a fresh name keeps the
    // download from failing for it.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, fresh_download_path(dir, name).c_str());
    return TRUE;
}

void GtkBackend::report_download(WebKitDownload* download, DownloadData* d, bool success) {
    auto* host = d->backend->host_.load();
    if (host == nullptr || !d->allowed) return;
    const char* destination = webkit_download_get_destination(download);
    std::optional<std::filesystem::path> path;
    if (destination != nullptr) path = std::filesystem::path(destination);
    host->allow_download(d->label, DownloadEvent{d->url, DownloadPhase::Finished, path, success});
}

void GtkBackend::on_download_finished(WebKitDownload* download, gpointer data) {
    auto* d = static_cast<DownloadData*>(data);
    if (!d->allowed) return;
    report_download(download, d, true);
    d->allowed = false;  // "failed" may come before "finished"; report once
}

void GtkBackend::on_download_failed(WebKitDownload* download, GError*, gpointer data) {
    auto* d = static_cast<DownloadData*>(data);
    report_download(download, d, false);
    d->allowed = false;
}

}  // namespace tovrel::framework::gtk
