/*
 * Checks how events from the relay change the session record and what callers can read from it
 * afterwards. The free function apply_relay_event edits a RelaySession in place and returns
 * whether the shown part changed; RelaySessionRecord is driven through its own apply and read
 * through its accessors. Helpers build the events and two starting records, one untouched and one
 * that has been through READY and STATUS. A case passes only if both the return value and the
 * whole record match.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "relay_session/relay_session.hpp"

namespace tovrel::relay_session {
namespace {

namespace ev = ipc::event;

// With no secret given the field stays empty, which is how the tests say "keep what you have" and
// not "clear it".
ev::Ready ready(std::uint16_t port, std::uint16_t https, std::optional<std::string> secret = {}) {
    ev::Ready r{port, https, std::nullopt, std::nullopt};
    if (secret) r.relay_session_secret = ipc::SessionSecret(*secret);
    return r;
}

// The defaults agree with the READY in running_session(), so status_event(true) on that record
// changes nothing and each argument can be varied alone.
ev::Status status_event(bool running, std::optional<std::uint16_t> https_port = 3848,
                        std::optional<std::string> fingerprint = "AB:CD") {
    return ev::Status{running, true, 2, true, https_port, std::move(fingerprint)};
}

RelaySession fresh_session() {
    return RelaySession{{false, 3847, std::nullopt}, std::nullopt};
}

// A running relay after READY and STATUS, with a secret.
RelaySession running_session() {
    RelaySession s = fresh_session();
    apply_relay_event(s, ready(3847, 3848, "first"));
    apply_relay_event(s, status_event(true));
    return s;
}

TEST(RelaySessionUpdates, ReadyStatusAndStoppedSetTheSession) {
    using Edit = std::function<void(RelaySession&)>;
    struct Case {
        const char* name;
        RelaySession before;
        ipc::IpcEvent event;
        // The return value, which is narrower than "the record changed": a READY with just a new
        // secret edits the record and still gives false.
        bool shown_change;
        Edit expected_change;  // applied to `before` to give the expected record
    };
    const RelaySession fresh = fresh_session();
    const RelaySession running = running_session();
    // STATUS replaces the HTTPS port even when it has none, so 3848 is cleared, whereas READY
    // without a secret and STOPPED leave earlier values standing. A fingerprint is not part of the
    // record, so a new one changes nothing.
    const std::vector<Case> cases = {
        {"first READY on the initial ports", fresh, ready(3847, 3848), true,
         [](RelaySession& s) {
             s.listening.running = true;
             s.listening.https_port = 3848;
         }},
        {"READY with only a new secret", running, ready(3847, 3848, "second"), false,
         [](RelaySession& s) { s.secret = ipc::SessionSecret("second"); }},
        {"READY without a secret keeps the old one", running, ready(3847, 3848), false, {}},
        {"READY on a moved port", running, ready(4000, 3848), true,
         [](RelaySession& s) { s.listening.port = 4000; }},
        {"READY on a new HTTPS port", running, ready(3847, 4001), true,
         [](RelaySession& s) { s.listening.https_port = 4001; }},
        {"STATUS equal to the record", running, status_event(true), false, {}},
        {"STATUS without the HTTPS port", running, status_event(true, std::nullopt), true,
         [](RelaySession& s) { s.listening.https_port.reset(); }},
        {"STATUS saying the relay is not running", running, status_event(false), true,
         [](RelaySession& s) { s.listening.running = false; }},
        {"STATUS with another fingerprint text only",
         running,
         status_event(true, 3848, "AB:CE"),
         false,
         {}},
        {"SYNC_STATUS",
         running,
         ev::SyncStatus{"1.2.3", 1000, 5, 0, 2, true, true, false, "ui-7", std::nullopt},
         false,
         {}},
        {"STOPPED while running keeps ports and secret", running, ev::Stopped{}, true,
         [](RelaySession& s) { s.listening.running = false; }},
        {"STOPPED while stopped", fresh, ev::Stopped{}, false, {}},
        {"ERROR", running, ev::Error{"boom"}, false, {}},
        {"NOTIFY_USER", running, ev::NotifyUser{"t", "b", std::nullopt}, false, {}},
    };
    for (const auto& c : cases) {
        RelaySession record = c.before;
        RelaySession expected = c.before;
        // An empty edit means the record must stay as it was; calling an empty std::function would
        // throw.
        if (c.expected_change) c.expected_change(expected);
        EXPECT_EQ(apply_relay_event(record, c.event), c.shown_change) << c.name;
        // Compares the full record, so an edit to a field the case does not mention fails too.
        EXPECT_EQ(record, expected) << c.name << "\n got " << log_debug(record);
    }
}

TEST(RelaySessionUpdates, ThePrintedRecordNeverShowsTheSecret) {
    const auto printed = log_debug(running_session());
    // "first" is the secret that running_session() sets. The second check shows that a secret was
    // there to hide, so this one cannot pass on an empty field.
    EXPECT_EQ(printed.find("first"), std::string::npos) << printed;
    EXPECT_NE(printed.find("secret: Some(SessionSecret(<redacted>))"), std::string::npos)
        << printed;
}

TEST(RelaySessionRecordReads, PortsAreHttpThenHttpsOnceReportedAndTheSecretOnceGiven) {
    RelaySessionRecord record(3847);
    // Before any event the list has one entry, the port given to the constructor.
    EXPECT_EQ(record.ports(), std::vector<std::uint16_t>{3847});
    EXPECT_FALSE(record.running());
    EXPECT_EQ(record.secret_text(), std::nullopt);

    EXPECT_TRUE(record.apply(ready(4000, 4001, "s3cr3t")));
    EXPECT_EQ(record.ports(), (std::vector<std::uint16_t>{4000, 4001}));
    EXPECT_EQ(record.port(), 4000);
    EXPECT_TRUE(record.running());
    EXPECT_EQ(record.secret_text(), "s3cr3t");

    // The relay stops serving HTTPS, then stops: its pages are still on the HTTP port, and
    // pages that hold the secret keep it.
    EXPECT_TRUE(record.apply(status_event(true, std::nullopt)));
    // STOPPED by itself would keep the HTTPS port; it is gone here because the STATUS before it
    // had none. That leaves 4000 alone.
    EXPECT_TRUE(record.apply(ev::Stopped{}));
    EXPECT_EQ(record.ports(), std::vector<std::uint16_t>{4000});
    EXPECT_EQ(record.listening(), (Listening{false, 4000, std::nullopt}));
    EXPECT_EQ(record.secret_text(), "s3cr3t");
}

}  // namespace
}  // namespace tovrel::relay_session
