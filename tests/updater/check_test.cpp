// One update check on scripted ports and a manual clock: what each trigger shows or logs for
// each outcome, the prompt and progress texts, the in-flight guard, the hand-over around the
// installer and the daily schedule.

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "updater/sim/sim_updater.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater {
namespace {

using namespace std::chrono_literals;
using sim::SimUiPort;
using sim::SimUpdaterPort;

// value() throws on a version text that does not parse, so a mistyped version stops the test
// instead of offering an unintended release.
Release release_of(std::string_view version, std::optional<std::string> notes = {}) {
    Release release;
    release.version = semver::parse(version).value();
    release.version_text = std::string(version);
    release.notes = std::move(notes);
    release.url = "https://updates.example.invalid/p";
    release.signature = "sig";
    return release;
}

// A server that offers `release`, with the step that throws, if any.
SimUpdaterPort::Script offering(std::optional<Release> release,
                                std::optional<std::string> throw_at = std::nullopt) {
    // Fields not set here keep their defaults, with which a check goes through to a started
    // installer once the user accepts. A release of nullopt means that the server has nothing to
    // offer.
    SimUpdaterPort::Script script;
    script.release = std::move(release);
    script.throw_at = std::move(throw_at);
    return script;
}

// Repeats whole pieces, so a multi-byte character counts once per repetition: 400 emoji of four
// bytes each give 1600 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A complete updater host at version 1.4.0 whose time moves only when a test advances the clock.
// The host points at the clock member and its callbacks capture this, so a Fixture must stay where
// it was built. Each test reads the outcome from the port's calls, the UI's messages and the
// handoff list.
struct Fixture {
    Fixture() {
        host.port = port;
        host.ui = ui;
        host.clock = &clock;
        host.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
        host.current_version = semver::parse("1.4.0").value();
        // Without a build record there is neither a build label nor a build time, so the offered
        // version alone decides whether there is an update.
        host.read_build_record = [] { return std::optional<BuildRecord>{}; };
        host.handoff.prepare = [this]() -> std::expected<void, std::string> {
            // Recorded before the answer is looked at, so a refused hand-over also leaves
            // "prepare" in the list.
            handoff.push_back("prepare");
            if (!prepare_answer)
                return std::unexpected(std::string("the program is already exiting"));
            return {};
        };
        host.handoff.exit = [this] { handoff.push_back("exit"); };
        host.handoff.recover = [this] { handoff.push_back("recover"); };
    }

    std::shared_ptr<SimUpdaterPort> port = std::make_shared<SimUpdaterPort>();
    std::shared_ptr<SimUiPort> ui = std::make_shared<SimUiPort>();
    runtime::ManualClock clock;
    UpdaterHost host;
    // Hand-over callbacks in the order they ran. A check that gets past a successful prepare must
    // add exactly one more entry: "exit" when the installer started, "recover" when it did not.
    std::vector<std::string> handoff;
    bool prepare_answer = true;
};

// The notes are trimmed first, and notes of nothing but white space, the wide U+3000 space
// included, drop out together with their blank line. 400 characters pass unchanged; 401 become the
// first 400 plus an ellipsis.
TEST(UpdatePromptText, CutsNotesAtFourHundredCharactersAndSkipsBlankOnes) {
    const std::string head = "Tovrel 1.5.0 is available (you have 1.4.0).\n\n";
    const std::string tail =
        "Download and install it now? Tovrel will close and reopen to finish installing.";
    struct Case {
        std::optional<std::string> notes;
        std::string middle;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {" \n\t\u3000 ", ""},
        {"  Fixes.  ", "Fixes.\n\n"},
        {repeat("a", 400), repeat("a", 400) + "\n\n"},
        {repeat("a", 401), repeat("a", 400) + "…\n\n"},
        // Characters, not bytes: four-byte ones are never split.
        {repeat("\U0001F600", 400), repeat("\U0001F600", 400) + "\n\n"},
        {repeat("\U0001F600", 401), repeat("\U0001F600", 400) + "…\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_prompt_text("1.4.0", "1.5.0", c.notes), head + c.middle + tail)
            << c.notes.value_or("<none>").size() << " bytes";
    }
}

// A megabyte is 1,048,576 bytes here, so 524,288 shows as 0.5. A total of zero counts as unknown,
// which also avoids dividing by it. Percentages round down, so 999,999 of 1,000,000 is still 99%,
// and they stop at 100 when more arrives than announced. The last case would wrap if the byte
// count were multiplied by 100 in 64 bits.
TEST(ProgressText, ShowsPercentWithATotalAndMegabytesWithout) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        std::string_view expected;
    };
    const Case cases[] = {
        {0, std::nullopt, "Tovrel — downloading update… 0.0 MB"},
        {524'288, std::nullopt, "Tovrel — downloading update… 0.5 MB"},
        {3 * 1'048'576 + 104'858, std::nullopt, "Tovrel — downloading update… 3.1 MB"},
        {524'288, 0, "Tovrel — downloading update… 0.5 MB"},
        {999'999, 1'000'000, "Tovrel — downloading update… 99%"},
        {1'000'000, 1'000'000, "Tovrel — downloading update… 100%"},
        {2'000'000, 1'000'000, "Tovrel — downloading update… 100%"},
        {~std::uint64_t{0}, ~std::uint64_t{0}, "Tovrel — downloading update… 100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_text(c.received, c.total), c.expected);
}

// One scripted check with everything it must leave behind. The same case runs under both triggers,
// and only the dialog expectation differs between them.
struct OutcomeCase {
    std::string name;
    SimUpdaterPort::Script script;
    // What the scripted user does with the prompt: true accepts, false declines. Empty means
    // closed without a choice, and is also used where the check never gets as far as asking.
    std::optional<bool> answer;
    // What a Manual check shows; a Scheduled one shows only prompts and "Update failed".
    std::optional<SimUiPort::Message> dialog;
    // True for failures after the user accepted: someone is then waiting for the installation, so
    // even a scheduled check must speak up.
    bool scheduled_shows_dialog;
    std::vector<std::string> log_lines;  // expected in the log of either trigger
    // Steps the port saw, in order. The last entry shows where the check stopped, which proves
    // that no later step ran after a failure.
    std::vector<std::string> calls;
    std::vector<std::string> handoff;
};

// The cases follow the check from its first step to its last, each one stopping at the same point
// as the case before it or later. A new step in the updater needs a case here and an entry in the
// calls of the cases that pass it.
std::vector<OutcomeCase> outcome_cases() {
    using Script = SimUpdaterPort::Script;
    std::vector<OutcomeCase> cases;
    {
        // Opening fails before the server is contacted, so "fetch" must be missing from the calls.
        Script s;
        s.open_result = std::unexpected("updater disabled: no public key");
        cases.push_back({"no updater",
                         s,
                         std::nullopt,
                         SimUiPort::Message{"Update check failed",
                                            "Tovrel couldn't start the updater.\n\nupdater "
                                            "disabled: no public key",
                                            DialogKind::Error},
                         false,
                         {"ERROR tovrel_lib::updater: Update check failed: updater disabled: no "
                          "public key"},
                         {"open"},
                         {}});
    }
    {
        Script s;
        s.release = std::unexpected("the server answered 500");
        cases.push_back({"check fails",
                         s,
                         std::nullopt,
                         SimUiPort::Message{"Update check failed",
                                            "Tovrel couldn't check for updates. Check your "
                                            "internet connection and try again.\n\nthe server "
                                            "answered 500",
                                            DialogKind::Error},
                         false,
                         {"Update check failed: the server answered 500"},
                         {"open", "fetch"},
                         {}});
    }
    {
        // The default script offers no release, which is a normal answer and not an error, hence
        // the Info dialog.
        cases.push_back(
            {"no release",
             Script{},
             std::nullopt,
             SimUiPort::Message{"You're up to date", "Tovrel 1.4.0 is the latest version.",
                                DialogKind::Info},
             false,
             {"No updates available (current 1.4.0)"},
             {"open", "fetch"},
             {}});
    }
    {
        Script s;
        // Lower than the running 1.4.0, so it ends exactly like no release at all and the user is
        // never asked.
        s.release = std::optional(release_of("1.3.9"));
        cases.push_back(
            {"older release",
             s,
             std::nullopt,
             SimUiPort::Message{"You're up to date", "Tovrel 1.4.0 is the latest version.",
                                DialogKind::Info},
             false,
             {"No updates available (current 1.4.0)"},
             {"open", "fetch"},
             {}});
    }
    {
        Script s;
        s.release = std::optional(release_of("1.5.0"));
        cases.push_back({"declined",
                         s,
                         false,
                         std::nullopt,
                         false,
                         {"Update available", "version=1.5.0", "User declined update 1.5.0"},
                         {"open", "fetch"},
                         {}});
        // Same script without an answer: closing the prompt counts as declining, down to the same
        // log line, and nothing is downloaded.
        cases.push_back({"closed unanswered",
                         s,
                         std::nullopt,
                         std::nullopt,
                         false,
                         {"User declined update 1.5.0"},
                         {"open", "fetch"},
                         {}});
    }
    // Failures after the accepted prompt share the title and first sentence; only the detail after
    // the blank line varies.
    const auto failed = [](std::string detail) {
        return SimUiPort::Message{
            "Update failed", "Tovrel couldn't install the update.\n\n" + detail, DialogKind::Error};
    };
    {
        Script s;
        s.release = std::optional(release_of("1.5.0"));
        // Twenty bytes arrive before the error, so the download breaks in the middle. The partial
        // data must not reach "verify".
        s.pieces = {10, 10};
        s.download_error = "the download was cut short";
        cases.push_back({"download fails",
                         s,
                         true,
                         failed("the download was cut short"),
                         true,
                         {"Update check failed: the download was cut short"},
                         {"open", "fetch", "download"},
                         {}});
    }
    {
        Script s;
        s.release = std::optional(release_of("1.5.0"));
        // The log line about launching the installer is written once the download is complete,
        // ahead of verification. Seeing it therefore does not prove that the installer ran; the
        // calls here end at "verify".
        s.verify_result = std::unexpected("the signature does not match the data");
        cases.push_back({"bad signature",
                         s,
                         true,
                         failed("the signature does not match the data"),
                         true,
                         {"Update downloaded — launching installer",
                          "Update check failed: the signature does not match the data"},
                         {"open", "fetch", "download", "verify"},
                         {}});
    }
    {
        Script s;
        s.release = std::optional(release_of("1.5.0"));
        // A good signature alone is not enough. Verification yields the signed text, and that text
        // has to name the offered release: 1.3.0 does not match 1.5.0, so the package is refused
        // before the hand-over is prepared.
        s.verify_result = "tovrel-desktop 1.3.0 linux-x86_64";
        cases.push_back({"older package",
                         s,
                         true,
                         failed("the package is signed for another release (tovrel-desktop 1.3.0 "
                                "linux-x86_64)"),
                         true,
                         {"Update check failed: the package is signed for another release"},
                         {"open", "fetch", "download", "verify"},
                         {}});
    }
    {
        Script s;
        s.release = std::optional(release_of("1.5.0"));
        // The first case to get past prepare. The program has already made way for the installer
        // by then, so the failure has to be followed by "recover".
        s.install_result = std::unexpected("the installer could not be started");
        cases.push_back({"installer fails",
                         s,
                         true,
                         failed("the installer could not be started"),
                         true,
                         {"Update check failed: the installer could not be started"},
                         {"open", "fetch", "download", "verify", "install"},
                         {"prepare", "recover"}});
    }
    {
        Script s;
        // On success the program exits instead of recovering, and no dialog appears because the
        // installer takes over.
        s.release = std::optional(release_of("1.5.0"));
        cases.push_back({"installed",
                         s,
                         true,
                         std::nullopt,
                         false,
                         {"Update downloaded — launching installer"},
                         {"open", "fetch", "download", "verify", "install"},
                         {"prepare", "exit"}});
    }
    return cases;
}

TEST(CheckForUpdates, EachOutcomeShowsOrLogsByTrigger) {
    for (const auto trigger : {UpdateTrigger::Manual, UpdateTrigger::Scheduled}) {
        for (const auto& c : outcome_cases()) {
            SCOPED_TRACE(c.name +
                         (trigger == UpdateTrigger::Manual ? " (manual)" : " (scheduled)"));
            // New for every pass, so calls, messages and the in-flight flag of one case cannot
            // leak into the next.
            Fixture f;
            f.port->set_script(c.script);
            f.ui->answer_all(c.answer);
            // Has to exist before the check starts, since the expected lines are read back from it
            // afterwards.
            log::ScopedCapture log;
            check_for_updates(f.host, trigger);

            // Holds for every outcome, failures included. A flag left set would make the host turn
            // away all later checks.
            EXPECT_FALSE(f.host.check_in_flight->load());
            EXPECT_EQ(f.port->calls(), c.calls);
            EXPECT_EQ(f.handoff, c.handoff);
            const auto messages = f.ui->messages();
            const bool shown =
                c.dialog && (trigger == UpdateTrigger::Manual || c.scheduled_shows_dialog);
            // Fatal, because messages[0] is read below and does not exist when the list is empty.
            ASSERT_EQ(messages.size(), shown ? 1u : 0u);
            if (shown) {
                EXPECT_EQ(messages[0].title, c.dialog->title);
                EXPECT_EQ(messages[0].text, c.dialog->text);
                EXPECT_EQ(messages[0].kind, c.dialog->kind);
            } else if (c.dialog) {
                // A scheduled check writes what the dialog would have said.
                const auto level = c.dialog->kind == DialogKind::Error ? "WARN " : "INFO ";
                // Dialog texts may run over several lines while a log entry is searched line by
                // line, so only the part before the first line break is compared. Without a break,
                // find gives npos and substr keeps the whole text, as for "Tovrel 1.4.0 is the
                // latest version."
                const auto first_line = c.dialog->text.substr(0, c.dialog->text.find('\n'));
                bool found = false;
                for (const auto& line : log.lines()) {
                    // All four fragments must sit in one line; spread over several lines they
                    // would not show that this dialog was logged for this trigger.
                    found = found || (line.find(level) != std::string::npos &&
                                      line.find(first_line) != std::string::npos &&
                                      line.find("trigger=Scheduled") != std::string::npos &&
                                      line.find("outcome=") != std::string::npos);
                }
                EXPECT_TRUE(found) << first_line;
            }
            for (const auto& expected : c.log_lines)
                EXPECT_TRUE(log.contains(expected)) << expected;
            // Every check that reached the question asked it, whatever the trigger.
            EXPECT_EQ(f.ui->prompts().size(),
                      c.answer.has_value() || c.name == "closed unanswered" ? 1u : 0u);
        }
    }
}

TEST(CheckForUpdates, AsksWithTheFixedButtonsAndReleaseNotes) {
    Fixture f;
    f.port->set_script(offering(release_of("1.5.0", "Faster start.")));
    f.ui->answer_all(false);
    // A scheduled check asks just as a manual one does; the trigger only matters for what is shown
    // without a question.
    check_for_updates(f.host, UpdateTrigger::Scheduled);
    const auto prompts = f.ui->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, "Update available");
    EXPECT_EQ(prompts[0].accept_label, "Download & Install");
    EXPECT_EQ(prompts[0].decline_label, "Not Now");
    // The exact wording is pinned by the prompt text test, so this only checks that the right
    // versions and notes are passed in the right order.
    EXPECT_EQ(prompts[0].text, update_prompt_text("1.4.0", "1.5.0", "Faster start."));
}

TEST(CheckForUpdates, ProgressChangesOnlyWhenItsTextDoesAndEndsAsTheProductName) {
    Fixture f;
    SimUpdaterPort::Script s;
    s.release = std::optional(release_of("1.5.0"));
    // A thousand pieces of 1000 bytes make up the total of 1,000,000, so the percentage moves once
    // in ten pieces. The other nine updates must be swallowed, which gives 1 + 101 + 1 = 103
    // texts.
    s.pieces.assign(1000, 1000);
    s.total = 1'000'000;
    f.port->set_script(s);
    f.ui->answer_all(true);
    check_for_updates(f.host, UpdateTrigger::Manual);
    const auto texts = f.ui->progress_texts();
    // 0.0 MB, then 0% to 100% once each, then the product name again.
    ASSERT_EQ(texts.size(), 103u);
    EXPECT_EQ(texts.front(), "Tovrel — downloading update… 0.0 MB");
    EXPECT_EQ(texts[1], "Tovrel — downloading update… 0%");
    EXPECT_EQ(texts[2], "Tovrel — downloading update… 1%");
    EXPECT_EQ(texts[101], "Tovrel — downloading update… 100%");
    EXPECT_EQ(texts.back(), "Tovrel");

    Fixture unknown;
    // The sums are 314,573, 524,288 and 524,289 bytes, shown as 0.3, 0.5 and 0.5 MB. The last byte
    // changes no digit and so adds no text.
    s.pieces = {314'573, 209'715, 1};
    // The script is reused from above; with its old total still set, the texts would show
    // percentages instead of megabytes.
    s.total.reset();
    // The download now fails after the last piece, which shows that the product name comes back
    // after an error too.
    s.download_error = "reset by peer";
    unknown.port->set_script(s);
    unknown.ui->answer_all(true);
    check_for_updates(unknown.host, UpdateTrigger::Scheduled);
    EXPECT_EQ(unknown.ui->progress_texts(),
              (std::vector<std::string>{"Tovrel — downloading update… 0.0 MB",
                                        "Tovrel — downloading update… 0.3 MB",
                                        "Tovrel — downloading update… 0.5 MB", "Tovrel"}));
}

TEST(CheckForUpdates, ARefusedHandOverLeavesThePackageAloneAndSaysWhy) {
    for (const auto trigger : {UpdateTrigger::Manual, UpdateTrigger::Scheduled}) {
        Fixture f;
        // prepare now refuses, as it would when the program is already on its way out.
        f.prepare_answer = false;
        f.port->set_script(offering(release_of("1.5.0")));
        f.ui->answer_all(true);
        log::ScopedCapture log;
        check_for_updates(f.host, trigger);
        // No "recover" after a refusal: the hand-over never took place, so there is nothing to
        // bring back.
        EXPECT_EQ(f.handoff, std::vector<std::string>{"prepare"});
        // The package was checked, but "install" must not follow without a successful prepare.
        EXPECT_EQ(f.port->calls().back(), "verify");
        ASSERT_EQ(f.ui->messages().size(), 1u);
        EXPECT_EQ(f.ui->messages()[0].title, "Update failed");
        EXPECT_EQ(f.ui->messages()[0].text,
                  "Tovrel couldn't install the update.\n\nthe program is already exiting");
        EXPECT_TRUE(log.contains("Update check failed: the program is already exiting"));
        EXPECT_EQ(f.ui->progress_texts().back(), "Tovrel");
    }
}

// The prompt gets no answer at first, so the first check stays blocked inside it with the flag set
// for as long as the test needs.
TEST(CheckForUpdates, TheGuardTurnsAwaySecondChecksWhileThePromptIsOpen) {
    Fixture f;
    f.port->set_script(offering(release_of("1.5.0")));
    log::ScopedCapture log;
    std::thread first([&] { check_for_updates(f.host, UpdateTrigger::Scheduled); });
    // Without this wait, the second check could run before the first had taken the flag, and would
    // then become the running check itself.
    ASSERT_TRUE(f.ui->wait_for_prompts(1));

    check_for_updates(f.host, UpdateTrigger::Scheduled);
    // A refused scheduled check only logs. A refused manual one, below, has a user waiting and
    // therefore gets a dialog.
    EXPECT_TRUE(f.ui->messages().empty());
    // The daily loop runs on a copy of the host; a copy sees the same running check.
    const UpdaterHost copy = f.host;
    check_for_updates(copy, UpdateTrigger::Manual);
    const auto messages = f.ui->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Update check in progress");
    EXPECT_EQ(messages[0].text,
              "Tovrel is already checking for updates. If one is available you'll be asked in "
              "a moment.");
    EXPECT_EQ(messages[0].kind, DialogKind::Info);
    EXPECT_TRUE(log.contains("Update check already in flight — ignoring trigger=Scheduled"));
    EXPECT_TRUE(log.contains("Update check already in flight — ignoring trigger=Manual"));
    // Neither refused check touched the flag or the server.
    EXPECT_TRUE(f.host.check_in_flight->load());
    EXPECT_EQ(f.port->calls(), (std::vector<std::string>{"open", "fetch"}));

    // Releases the first check; joining before this answer would wait forever.
    ASSERT_TRUE(f.ui->answer(false));
    first.join();
    EXPECT_FALSE(f.host.check_in_flight->load());
}

// Up to and including verification an exception leaves check_for_updates, so the flag has to be
// cleared while the stack unwinds, not just on the normal return paths.
TEST(CheckForUpdates, TheFlagIsClearedWhenAStepThrows) {
    for (const std::string step : {"open", "fetch", "download", "verify"}) {
        Fixture f;
        f.port->set_script(offering(release_of("1.5.0"), step));
        f.ui->answer_all(true);
        EXPECT_THROW(check_for_updates(f.host, UpdateTrigger::Manual), std::runtime_error) << step;
        EXPECT_FALSE(f.host.check_in_flight->load()) << step;
        // Only a throw during the download interrupts a visible progress text, so this is where
        // the product name must be restored on unwinding.
        if (step == "download") {
            EXPECT_EQ(f.ui->progress_texts().back(), "Tovrel");
        }
    }
    // Once the sidecar is stopped for the installer, even a throwing installer brings it back.
    Fixture f;
    f.port->set_script(offering(release_of("1.5.0"), "install"));
    f.ui->answer_all(true);
    // Unlike the steps above, a throwing install does not escape: it is turned into an ordinary
    // failure, so that recovery runs and the exception's text ends up in the dialog.
    check_for_updates(f.host, UpdateTrigger::Manual);
    EXPECT_EQ(f.handoff, (std::vector<std::string>{"prepare", "recover"}));
    ASSERT_EQ(f.ui->messages().size(), 1u);
    EXPECT_EQ(f.ui->messages()[0].text,
              "Tovrel couldn't install the update.\n\nsimulated fault in install");
    EXPECT_FALSE(f.host.check_in_flight->load());
}

TEST(ScheduledUpdateLoop, ChecksAfterAMinuteThenADayFromStartToStart) {
    Fixture f;
    f.port->set_script(offering(release_of("1.5.0")));
    // Read before the loop starts. The clock stands still until advance(), so the loop's first
    // deadline is exactly launch + 60s.
    const auto launch = f.clock.now();
    std::stop_source stop;
    std::thread loop([&] { scheduled_update_loop(f.host, stop.get_token()); });

    // Each advance waits for the loop to be asleep first. If the clock moved earlier, the loop
    // would work out its deadline from the later time and the exact sums below would fail.
    ASSERT_TRUE(f.clock.wait_for_sleeper_until(launch + 60s));
    f.clock.advance(59s);
    EXPECT_TRUE(f.port->calls().empty());
    f.clock.advance(1s);
    ASSERT_TRUE(f.ui->wait_for_prompts(1));
    // Equals launch + 60s, the start of the first check. The later deadlines are counted from here
    // and not from when the user answered.
    const auto first_start = f.clock.now();
    // The user leaves the question open for ten minutes.
    f.clock.advance(10min);
    ASSERT_TRUE(f.ui->answer(false));

    // Ten minutes passed with the question open, yet the next check is due 24 hours after the
    // first one began, so slow answers do not push the schedule back.
    ASSERT_TRUE(f.clock.wait_for_sleeper_until(first_start + 24h));
    // Together with the ten minutes already gone this reaches 23:59:59 after the first start, one
    // second short of the next check.
    f.clock.advance(24h - 10min - 1s);
    EXPECT_EQ(f.ui->prompts().size(), 1u);
    f.clock.advance(1s);
    ASSERT_TRUE(f.ui->wait_for_prompts(2));
    ASSERT_TRUE(f.ui->answer(false));
    // The second check was answered at once, and its successor again lies a full day after its
    // start.
    ASSERT_TRUE(f.clock.wait_for_sleeper_until(first_start + 48h));

    // The loop sleeps on a clock that no longer moves, so the join returns only if the stop
    // request wakes the sleeper.
    stop.request_stop();
    loop.join();
}

TEST(ScheduledUpdateLoop, ACheckThatThrowsDoesNotEndTheSchedule) {
    Fixture f;
    // The server step throws before any release is seen, so the script needs none and no prompt
    // opens.
    f.port->set_script(offering(std::nullopt, "fetch"));
    const auto launch = f.clock.now();
    log::ScopedCapture log;
    std::stop_source stop;
    std::thread loop([&] { scheduled_update_loop(f.host, stop.get_token()); });
    ASSERT_TRUE(f.clock.wait_for_sleeper_until(launch + 60s));
    f.clock.advance(60s);
    // Seeing the loop asleep until the next day proves that it survived the exception. It also
    // means that the failed check is over, so the log line and the flag can be read without a
    // race.
    ASSERT_TRUE(f.clock.wait_for_sleeper_until(launch + 60s + 24h));
    EXPECT_TRUE(log.contains("Update check failed: simulated fault in fetch"));
    EXPECT_FALSE(f.host.check_in_flight->load());
    stop.request_stop();
    loop.join();
}

}  // namespace
}  // namespace tovrel::updater
