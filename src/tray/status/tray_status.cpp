/*
 * Renders the tray's status record as one line of text for the log, and folds IPC events into that
 * record. The fold reports whether anything changed, so a caller can tell a repeated event from
 * news. Browsers, storage figures and the tier are printed here but not written by the fold.
 */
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
        // Doubled braces print as single ones in fmt.
        browsers += fmt::format(
            "ConnectedBrowser {{ id: {}, type: {}, name: {}, is_active: {}, tab_count: {} }}",
            debug_text(b.id), debug_text(b.type), debug_text(b.name), b.is_active, b.tab_count);
    }
    browsers += "]";
    // Placeholders are matched to arguments by position, so a new field needs its name and its
    // argument at the same place in both lists.
    return fmt::format(
        "TrayStatus {{ extension_connected: {}, client_count: {}, "
        "https_enabled: {}, cert_fingerprint: {}, extension_build: {}, last_sync_timestamp: {}, "
        "threads_count: {}, skills_count: {}, attachments_count: {}, has_settings: {}, "
        "has_ui_assets: {}, has_agent_bundle: {}, ui_assets_version: {}, "
        "agent_bundle_version: {}, tier: {}, browsers: {}, storage_total_bytes: {}, "
        "storage_threads: {}, storage_attachments: {}, storage_skills: {} }}",
        s.extension_connected, s.client_count, s.https_enabled, debug_text(s.cert_fingerprint),
        debug_text(s.sync.extension_build), s.sync.last_sync_timestamp, s.sync.threads_count,
        s.sync.skills_count, s.sync.attachments_count, s.sync.has_settings, s.sync.has_ui_assets,
        s.sync.has_agent_bundle, debug_text(s.sync.ui_assets_version),
        debug_text(s.sync.agent_bundle_version), debug_text(s.tier), browsers,
        s.storage_total_bytes, s.storage_threads, s.storage_attachments, s.storage_skills);
}

bool apply_tray_status(TrayStatus& status, const ipc::IpcEvent& event) {
    namespace ev = ipc::event;
    // The comparison has to come before the assignments, or it would find no difference.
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
        // The sync part is replaced whole, so nothing from an earlier event survives in it.
        const bool changed = status.sync != *sync;
        status.sync = *sync;
        return changed;
    }
    // Other kinds of event leave the record untouched and count as no change.
    return false;
}

}  // namespace tovrel::tray
