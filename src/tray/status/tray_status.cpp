#include <fmt/format.h>

#include "base/log.hpp"
#include "tray/status/tray_status.hpp"

namespace tovrel::tray {

std::string log_debug(const TrayStatus& s) {
    using log::debug_text;
    std::string browsers = "[";
    for (std::size_t i = 0; i < s.browsers.size(); ++i) {
        const auto& b = s.browsers[i];
        if (i > 0) browsers += ", ";
        browsers += fmt::format(
            "ConnectedBrowser {{ id: {}, type: {}, name: {}, is_active: {}, tab_count: {} }}",
            debug_text(b.id), debug_text(b.type), debug_text(b.name), b.is_active, b.tab_count);
    }
    browsers += "]";
    return fmt::format(
        "TrayStatus {{ extension_connected: {}, client_count: {}, "
        "https_enabled: {}, cert_fingerprint: {}, extension_build: {}, last_sync_timestamp: {}, "
        "threads_count: {}, skills_count: {}, attachments_count: {}, has_settings: {}, "
        "has_ui_assets: {}, has_agent_bundle: {}, ui_assets_version: {}, "
        "agent_bundle_version: {}, tier: {}, browsers: {}, storage_total_bytes: {}, "
        "storage_threads: {}, storage_attachments: {}, storage_skills: {} }}",
        s.extension_connected, s.client_count, s.https_enabled, debug_text(s.cert_fingerprint),
        debug_text(s.extension_build), s.last_sync_timestamp, s.threads_count, s.skills_count,
        s.attachments_count, s.has_settings, s.has_ui_assets, s.has_agent_bundle,
        debug_text(s.ui_assets_version), debug_text(s.agent_bundle_version), debug_text(s.tier),
        browsers, s.storage_total_bytes, s.storage_threads, s.storage_attachments,
        s.storage_skills);
}

bool apply_tray_status(TrayStatus& status, const ipc::IpcEvent& event) {
    namespace ev = ipc::event;
    if (const auto* s = std::get_if<ev::Status>(&event)) {
        // Absent optionals are stored as absent: the record must equal the last event.
        const bool changed = status.extension_connected != s->extension_connected ||
                             status.client_count != s->client_count ||
                             status.https_enabled != s->https_enabled ||
                             status.cert_fingerprint != s->cert_fingerprint;
        status.extension_connected = s->extension_connected;
        status.client_count = s->client_count;
        status.https_enabled = s->https_enabled;
        status.cert_fingerprint = s->cert_fingerprint;
        return changed;
    }
    if (const auto* sync = std::get_if<ev::SyncStatus>(&event)) {
        const bool changed = status.extension_build != sync->extension_build ||
                             status.last_sync_timestamp != sync->last_sync_timestamp ||
                             status.threads_count != sync->threads_count ||
                             status.skills_count != sync->skills_count ||
                             status.attachments_count != sync->attachments_count ||
                             status.has_settings != sync->has_settings ||
                             status.has_ui_assets != sync->has_ui_assets ||
                             status.has_agent_bundle != sync->has_agent_bundle ||
                             status.ui_assets_version != sync->ui_assets_version ||
                             status.agent_bundle_version != sync->agent_bundle_version;
        status.extension_build = sync->extension_build;
        status.last_sync_timestamp = sync->last_sync_timestamp;
        status.threads_count = sync->threads_count;
        status.skills_count = sync->skills_count;
        status.attachments_count = sync->attachments_count;
        status.has_settings = sync->has_settings;
        status.has_ui_assets = sync->has_ui_assets;
        status.has_agent_bundle = sync->has_agent_bundle;
        status.ui_assets_version = sync->ui_assets_version;
        status.agent_bundle_version = sync->agent_bundle_version;
        return changed;
    }
    return false;
}

}  // namespace tovrel::tray
