// The rules of the sidecar host that need no sidecar: dialog text and cool-down, the
// supervisor's restart policy and the READY deadline.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

// Appends whole pieces, so `times` counts pieces and not bytes: 500 of the two-byte U+00E9 make
// 1000 bytes. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ServerErrorText, TrimsCutsAtFiveHundredCharactersAndFillsInAnEmptyError) {
    const std::string empty_text =
        "Tovrel hit a server error with no further detail. Check the debug log for more.";
    struct Case {
        std::string input;
        std::string expected;
    };
    // The inputs sit on both sides of the limit: 500 letters come back unchanged, while 501 become
    // 500 plus an ellipsis. Trimming comes before counting, as the last case shows: its outer
    // spaces neither appear in the result nor use up any of the 500.
    const Case cases[] = {
        {"", empty_text},
        {" \t\n\u3000", empty_text},
        {"  relay crashed\n", "relay crashed"},
        {repeat("a", 500), repeat("a", 500)},
        {repeat("a", 501), repeat("a", 500) + "\u2026"},
        // Characters, not bytes: 500 two-byte letters stay whole, 501 are cut.
        {repeat("\u00e9", 500), repeat("\u00e9", 500)},
        {" " + repeat("\u00e9", 501) + " ", repeat("\u00e9", 500) + "\u2026"},
    };
    for (const auto& c : cases) {
        // The inputs all differ in byte size, so the size alone tells which case failed without
        // printing hundreds of letters.
        EXPECT_EQ(server_error_text(c.input), c.expected) << c.input.size() << " bytes";
    }
}

TEST(ServerErrorDialogGate, ShowsOncePerCooldownCountedFromTheLastDialogShown) {
    ServerErrorDialogGate gate;
    const runtime::SteadyTime t0{std::chrono::hours(1)};
    EXPECT_TRUE(gate.try_show(t0));
    EXPECT_FALSE(gate.try_show(t0 + 10s));
    // A refused try must not move the window. If this one did, the try at 31 s would be refused as
    // well.
    EXPECT_FALSE(gate.try_show(t0 + 29'999ms));
    EXPECT_TRUE(gate.try_show(t0 + 31s));
    // The window runs from 31 s, the last dialog shown.
    EXPECT_FALSE(gate.try_show(t0 + 60s));
    // 61 s is exactly 30 s after the dialog at 31 s, so the end of the window already counts as
    // outside it.
    EXPECT_TRUE(gate.try_show(t0 + 61s));
    // The window belongs to the gate: one built anew shows at once.
    ServerErrorDialogGate fresh;
    EXPECT_TRUE(fresh.try_show(t0 + 62s));
}

using Next = SupervisorPolicy::Next;
using Outcome = SupervisorPolicy::RunOutcome;

TEST(SupervisorPolicy, FiveFailedStartsBackOffTwoFourEightSixteenThenGiveUp) {
    SupervisorPolicy policy;
    EXPECT_EQ(policy.start_failed(), 2s);
    EXPECT_EQ(policy.start_failed(), 4s);
    EXPECT_EQ(policy.start_failed(), 8s);
    EXPECT_EQ(policy.start_failed(), 16s);
    // The fifth failure yields no delay, which tells the caller to give up, yet it is still
    // counted.
    EXPECT_EQ(policy.start_failed(), std::nullopt);
    EXPECT_EQ(policy.attempts(), 5u);
}

TEST(SupervisorPolicy, FailedStartsAndCrashesBeforeReadyShareOneCounter) {
    SupervisorPolicy policy;
    (void)policy.start_failed();
    (void)policy.start_failed();
    // With every flag false, this is a run that ended without READY and without a stop or respawn
    // request.
    const Outcome crash{};
    auto d = policy.run_ended(crash);
    EXPECT_EQ(d.next, Next::Restart);
    // The two failed starts used up 2 s and 4 s, so this crash is the third failure and waits 8 s.
    EXPECT_EQ(d.delay, 8s);
    d = policy.run_ended(crash);
    EXPECT_EQ(d.next, Next::Restart);
    EXPECT_EQ(d.delay, 16s);
    EXPECT_EQ(policy.run_ended(crash).next, Next::GiveUp);
    EXPECT_EQ(policy.attempts(), 5u);
}

TEST(SupervisorPolicy, ReadyResetsTheCounterAndSeventyFiveRespawnsOnlyWithoutAStop) {
    SupervisorPolicy policy;
    // Three failures would make the next delay 16 s. Getting 2 s below shows that READY cleared
    // the count before this end was counted as the first.
    for (int i = 0; i < 3; ++i) (void)policy.start_failed();
    auto d = policy.run_ended({.ready_seen = true, .relay_running = true});
    EXPECT_EQ(d.next, Next::Restart);
    EXPECT_EQ(d.delay, 2s);

    // The count stands at 1 here and READY was not seen, so the zero below comes from the respawn
    // itself.
    d = policy.run_ended({.respawn_requested = true});
    EXPECT_EQ(d.next, Next::Respawn);
    EXPECT_EQ(policy.attempts(), 0u);

    (void)policy.start_failed();
    // A requested stop outranks the respawn request, and READY does not clear the count on this
    // path.
    d = policy.run_ended({.ready_seen = true, .stop_requested = true, .respawn_requested = true});
    EXPECT_EQ(d.next, Next::EndQuietly);
    EXPECT_EQ(policy.run_ended({.stop_requested = true}).next, Next::EndQuietly);
    // A restart took the run over (and may already have cleared the flag).
    EXPECT_EQ(
        policy.run_ended({.ready_seen = true, .respawn_requested = true, .run_replaced = true})
            .next,
        Next::EndQuietly);
    // Neither kind of end touched the counter.
    EXPECT_EQ(policy.attempts(), 1u);
}

TEST(ReadyDeadline, OnlyAnOverTheAirRunHasOne) {
    sidecar::SidecarState state;
    const runtime::SteadyTime started{std::chrono::hours(2)};
    EXPECT_EQ(ready_deadline(state), std::nullopt);
    state.started_at = started;
    // A start time alone sets no deadline; the bundle is needed too.
    EXPECT_EQ(ready_deadline(state), std::nullopt);
    state.ota_bundle = sidecar_overlay::ActivatedBundle{"pub-1", "/b", "/b/relay/s.cjs", {}};
    EXPECT_EQ(ready_deadline(state), started + 120s);
    state.config.ready_timeout = 5s;
    EXPECT_EQ(ready_deadline(state), started + 5s);
}

}  // namespace
}  // namespace tovrel::lib
