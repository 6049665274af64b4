#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "tray/status/tray_status.hpp"

namespace tovrel::tray {
namespace {

namespace ev = ipc::event;

ev::Ready ready(std::uint16_t port, std::uint16_t https, std::optional<std::string> secret = {}) {
    ev::Ready r{port, https, std::nullopt, std::nullopt};
    if (secret) r.relay_session_secret = ipc::SessionSecret(*secret);
    return r;
}

ev::Status status_event(bool running, std::optional<std::uint16_t> https_port = 3848,
                        std::optional<std::string> fingerprint = "AB:CD") {
    return ev::Status{running, true, 2, true, https_port, std::move(fingerprint)};
}

ev::SyncStatus sync_event(std::uint64_t at) {
    return ev::SyncStatus{"1.2.3", at, 5, 0, 2, true, true, false, "ui-7", std::nullopt};
}

// A running relay after READY, STATUS and SYNC_STATUS, with a secret.
TrayStatus running_status() {
    TrayStatus s;
    apply_tray_status(s, ready(3847, 3848, "first"));
    apply_tray_status(s, status_event(true));
    apply_tray_status(s, sync_event(1000));
    s.browsers = {{"b1", "chrome", "Chrome", true, 2}};
    s.storage_threads = 4;
    return s;
}

TEST(TrayStatusUpdates, EachEventComparesAndStoresItsMembers) {
    using Edit = std::function<void(TrayStatus&)>;
    struct Case {
        const char* name;
        TrayStatus before;
        ipc::IpcEvent event;
        bool rebuild;
        Edit expected_change;  // applied to `before` to give the expected record
    };
    const TrayStatus fresh;
    const TrayStatus running = running_status();
    const std::vector<Case> cases = {
        {"first READY on the initial ports", fresh, ready(3847, 3848), true,
         [](TrayStatus& s) {
             s.is_running = true;
             s.https_port = 3848;
         }},
        {"READY with only a new secret", running, ready(3847, 3848, "second"), false,
         [](TrayStatus& s) { s.relay_session_secret = ipc::SessionSecret("second"); }},
        {"READY without a secret keeps the old one", running, ready(3847, 3848), false, {}},
        {"READY on a moved port", running, ready(4000, 3848), true,
         [](TrayStatus& s) { s.port = 4000; }},
        {"READY on a new HTTPS port", running, ready(3847, 4001), true,
         [](TrayStatus& s) { s.https_port = 4001; }},
        {"STATUS equal to the record", running, status_event(true), false, {}},
        {"STATUS without the HTTPS port", running, status_event(true, std::nullopt), true,
         [](TrayStatus& s) { s.https_port.reset(); }},
        {"STATUS with another fingerprint text", running, status_event(true, 3848, "AB:CE"), true,
         [](TrayStatus& s) { s.cert_fingerprint = "AB:CE"; }},
        {"STATUS without a fingerprint", running, status_event(true, 3848, std::nullopt), true,
         [](TrayStatus& s) { s.cert_fingerprint.reset(); }},
        {"STATUS with another client count", running,
         ev::Status{true, true, 3, true, 3848, "AB:CD"}, true,
         [](TrayStatus& s) { s.client_count = 3; }},
        {"SYNC_STATUS equal to the record", running, sync_event(1000), false, {}},
        {"SYNC_STATUS with a new timestamp only", running, sync_event(2000), true,
         [](TrayStatus& s) { s.last_sync_timestamp = 2000; }},
        {"SYNC_STATUS with a new skills count only", running,
         ev::SyncStatus{"1.2.3", 1000, 5, 9, 2, true, true, false, "ui-7", std::nullopt}, true,
         [](TrayStatus& s) { s.skills_count = 9; }},
        {"SYNC_STATUS with the agent version appearing", running,
         ev::SyncStatus{"1.2.3", 1000, 5, 0, 2, true, true, false, "ui-7", "a-1"}, true,
         [](TrayStatus& s) { s.agent_bundle_version = "a-1"; }},
        {"SYNC_STATUS without an extension build", running,
         ev::SyncStatus{std::nullopt, 1000, 5, 0, 2, true, true, false, "ui-7", std::nullopt}, true,
         [](TrayStatus& s) { s.extension_build.reset(); }},
        {"STOPPED while running keeps ports and counts", running, ev::Stopped{}, true,
         [](TrayStatus& s) { s.is_running = false; }},
        {"STOPPED while stopped", fresh, ev::Stopped{}, false, {}},
        {"ERROR", running, ev::Error{"boom"}, false, {}},
        {"NOTIFY_USER", running, ev::NotifyUser{"t", "b", std::nullopt}, false, {}},
    };
    for (const auto& c : cases) {
        TrayStatus record = c.before;
        TrayStatus expected = c.before;
        if (c.expected_change) c.expected_change(expected);
        EXPECT_EQ(apply_tray_status(record, c.event), c.rebuild) << c.name;
        EXPECT_EQ(record, expected) << c.name << "\n got " << log_debug(record);
    }
}

TEST(TrayStatusUpdates, ThePrintedRecordNeverShowsTheSecret) {
    const auto printed = log_debug(running_status());
    EXPECT_EQ(printed.find("first"), std::string::npos);
    EXPECT_NE(printed.find("relay_session_secret: Some("), std::string::npos);
}

}  // namespace
}  // namespace tovrel::tray
