#pragma once
// The tray's cached picture of the relay, beside the relay's session record: what the relay
// reports about its clients, its sync and its storage. The tray object owns it; the record and
// its event rule are apart from the icon and the menu so that they are tested as plain data.
// Whether the relay runs and where it listens are the session record's, and the secret is never
// here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/ipc.hpp"

namespace tovrel::tray {

inline constexpr std::string_view kLogTarget = "tovrel_lib::tray";

/// One browser connected to the relay.
struct ConnectedBrowser {
    std::string id;
    std::string type;
    std::string name;
    bool is_active = false;
    std::uint32_t tab_count = 0;
    bool operator==(const ConnectedBrowser&) const = default;
};

/// The tray's cached picture of the relay, besides its session.
struct TrayStatus {
    bool extension_connected = false;
    std::uint32_t client_count = 0;
    bool https_enabled = false;
    std::optional<std::string> cert_fingerprint;
    /// The last SYNC_STATUS as it came; all zero and absent before the first.
    ipc::event::SyncStatus sync{};
    std::optional<std::string> tier;
    std::vector<ConnectedBrowser> browsers;
    std::uint64_t storage_total_bytes = 0;
    std::uint32_t storage_threads = 0;
    std::uint32_t storage_attachments = 0;
    std::uint32_t storage_skills = 0;
    bool operator==(const TrayStatus&) const = default;
};
std::string log_debug(const TrayStatus& status);

/// Takes what the tray shows, besides the session, from one sidecar event (the caller holds the
/// status's lock). True when something the menu shows changed.
bool apply_tray_status(TrayStatus& status, const ipc::IpcEvent& event);
}  // namespace tovrel::tray
