/*
 * Checks, case by case from a table, how one relay event changes the tray's status record. Each
 * case applies its event to a copy of a starting record, then compares the returned rebuild flag
 * and the whole record with what is expected. The helpers build both the starting record and the
 * events from the same values, so an unaltered helper event must count as no change.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "tray/status/tray_status.hpp"

namespace tovrel::tray {
namespace {

namespace ev = ipc::event;

// The defaults are the values running_status() applies, so a case overrides just the member it is
// about. The 2 is the client count, and the true after it says that HTTPS is enabled.
ev::Status status_event(bool running, std::optional<std::uint16_t> https_port = 3848,
                        std::optional<std::string> fingerprint = "AB:CD") {
    return ev::Status{running, true, 2, true, https_port, std::move(fingerprint)};
}

// Only the timestamp varies. The 0 is the skills count and the closing nullopt the agent version,
// which two cases below change on their own.
ev::SyncStatus sync_event(std::uint64_t at) {
    return ev::SyncStatus{"1.2.3", at, 5, 0, 2, true, true, false, "ui-7", std::nullopt};
}

// A running relay after STATUS and SYNC_STATUS, with what the poller found.
TrayStatus running_status() {
    TrayStatus s;
    apply_tray_status(s, status_event(true));
    apply_tray_status(s, sync_event(1000));
    // Set directly, as poller results rather than event members. Being non-empty, they let the
    // cases also show that events leave them alone.
    s.browsers = {{"b1", "chrome", "Chrome", true, 2}};
    s.storage_threads = 4;
    return s;
}

// Whether the relay runs, its ports and its secret are the session's (tests/relay_session).
TEST(TrayStatusUpdates, EachEventComparesAndStoresItsMembers) {
    using Edit = std::function<void(TrayStatus&)>;
    struct Case {
        const char* name;
        TrayStatus before;
        ipc::IpcEvent event;
        bool rebuild;
        // Left empty when the record must stay as it was.
        Edit expected_change;  // applied to `before` to give the expected record
    };
    const TrayStatus fresh;
    const TrayStatus running = running_status();
    // Flag and edit go together: a case expects a rebuild exactly when it has an edit. An absent
    // optional is a value too, so a STATUS without a fingerprint clears "AB:CD" instead of keeping
    // it.
    const std::vector<Case> cases = {
        {"READY leaves the tray's own record alone",
         running,
         ev::Ready{4000, 4001, std::nullopt, ipc::SessionSecret("s")},
         false,
         {}},
        {"STATUS equal to the record", running, status_event(true), false, {}},
        {"STATUS without the HTTPS port", running, status_event(true, std::nullopt), false, {}},
        {"STATUS with another fingerprint text", running, status_event(true, 3848, "AB:CE"), true,
         [](TrayStatus& s) { s.cert_fingerprint = "AB:CE"; }},
        {"STATUS without a fingerprint", running, status_event(true, 3848, std::nullopt), true,
         [](TrayStatus& s) { s.cert_fingerprint.reset(); }},
        {"STATUS with another client count", running,
         ev::Status{true, true, 3, true, 3848, "AB:CD"}, true,
         [](TrayStatus& s) { s.client_count = 3; }},
        {"STATUS with HTTPS turned off", running, ev::Status{true, true, 2, false, 3848, "AB:CD"},
         true, [](TrayStatus& s) { s.https_enabled = false; }},
        {"SYNC_STATUS equal to the record", running, sync_event(1000), false, {}},
        {"SYNC_STATUS with a new timestamp only", running, sync_event(2000), true,
         [](TrayStatus& s) { s.sync.last_sync_timestamp = 2000; }},
        {"SYNC_STATUS with a new skills count only", running,
         ev::SyncStatus{"1.2.3", 1000, 5, 9, 2, true, true, false, "ui-7", std::nullopt}, true,
         [](TrayStatus& s) { s.sync.skills_count = 9; }},
        {"SYNC_STATUS with the agent version appearing", running,
         ev::SyncStatus{"1.2.3", 1000, 5, 0, 2, true, true, false, "ui-7", "a-1"}, true,
         [](TrayStatus& s) { s.sync.agent_bundle_version = "a-1"; }},
        {"SYNC_STATUS without an extension build", running,
         ev::SyncStatus{std::nullopt, 1000, 5, 0, 2, true, true, false, "ui-7", std::nullopt}, true,
         [](TrayStatus& s) { s.sync.extension_build.reset(); }},
        {"STOPPED keeps the counts", running, ev::Stopped{}, false, {}},
        {"STOPPED while stopped", fresh, ev::Stopped{}, false, {}},
        {"ERROR", running, ev::Error{"boom"}, false, {}},
        {"NOTIFY_USER", running, ev::NotifyUser{"t", "b", std::nullopt}, false, {}},
    };
    for (const auto& c : cases) {
        TrayStatus record = c.before;
        TrayStatus expected = c.before;
        // Calling an empty std::function would throw, hence the check.
        if (c.expected_change) c.expected_change(expected);
        // This call also modifies the record, so it has to precede the comparison below.
        EXPECT_EQ(apply_tray_status(record, c.event), c.rebuild) << c.name;
        // Comparing whole records also catches a change to a member the case doesn't mention, such
        // as the browsers after STOPPED.
        EXPECT_EQ(record, expected) << c.name << "\n got " << log_debug(record);
    }
}

}  // namespace
}  // namespace tovrel::tray
