/*
 * Drives an OverlayController through sessions, labels, pauses, stops and activities with no real
 * overlay thread or real clock behind it. The first begin_session calls the installed starter,
 * which hands back a RecordingSink; from then on the controller posts its commands there, and the
 * tests compare their names and order with the controller's own state. Activities are the one
 * blocking part: they wait for the sink's acknowledgement or for the manual clock, so tests that
 * withhold the answer run them on a second thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "computer_use_overlay/computer_use_overlay.hpp"
#include "computer_use_overlay/recording_sink.hpp"

namespace tovrel::computer_use_overlay {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;
using testing::RecordingStarter;
using Names = std::vector<std::string>;

// Member order matters: the controller is built from the clock and the pause flag, so both are
// declared before it and outlive the fixture's own reference to it. The starter must be installed
// before the first begin_session, which is when it is called.
struct Fixture {
    explicit Fixture(RecordingSink::Acks acks = RecordingSink::Acks::Answer)
        : starter{std::make_shared<RecordingSink>(acks)} {
        set_overlay_thread_starter(*overlay, starter.starter());
    }
    runtime::ManualClock clock;
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<OverlayController> overlay = std::make_shared<OverlayController>(paused, clock);
    RecordingStarter starter;
    RecordingSink& sink() { return *starter.sink; }
};

TEST(ParseAccentColor, ReadsSixHexDigitsWithOrWithoutTheHash) {
    const struct {
        // After blanks and one leading hash, exactly six hex digits must remain. "##12345" still
        // has six characters after the first hash and "+12345" has six without one, so checking
        // the length alone would let both through.
        std::optional<std::string> text;
        Rgb want;
    } table[] = {
        {"#3b82f6", {0x3B, 0x82, 0xF6}},
        {"3B82F6", {0x3B, 0x82, 0xF6}},
        {" \t#10B981 ", {0x10, 0xB9, 0x81}},
        {"#000000", {0, 0, 0}},
        {"#12345", kDefaultAccent},
        {"red", kDefaultAccent},
        {"#GGGGGG", kDefaultAccent},
        {"#1234567", kDefaultAccent},
        {"##12345", kDefaultAccent},
        {"+12345", kDefaultAccent},
        {"", kDefaultAccent},
        {std::nullopt, kDefaultAccent},
    };
    for (const auto& c : table) {
        EXPECT_EQ(parse_accent_color(c.text), c.want) << c.text.value_or("(none)");
    }
    // Red goes in the lowest byte: 0x10 + (0xB9 << 8) + (0x81 << 16) = 0x81B910, the form the
    // painters take.
    EXPECT_EQ(Rgb(0x10, 0xB9, 0x81).packed(), 0x0081B910u);
}

TEST(BeginSession, StartsTheThreadOnceAndARefreshKeepsPauseAndLabel) {
    Fixture f;
    f.overlay->begin_session("a", "#10B981");
    EXPECT_EQ(*f.starter.starts, 1);
    EXPECT_EQ(f.starter.last_controller->lock(), f.overlay);
    f.overlay->set_label("Typing...");
    EXPECT_TRUE(f.overlay->toggle_pause());

    f.overlay->begin_session("  ", "nonsense");  // a blank id keeps "a"
    EXPECT_EQ(*f.starter.starts, 1);
    EXPECT_EQ(f.sink().names(),
              (Names{"Activate fresh", "SetLabel Typing...", "SetPaused true", "Activate again"}));
    EXPECT_TRUE(f.overlay->paused());
    EXPECT_EQ(f.overlay->label(), "Typing...");
    EXPECT_EQ(f.overlay->current_session(), "a");
    // The refresh does replace the accent, and unreadable text falls back to the default instead
    // of keeping the earlier colour.
    EXPECT_EQ(f.overlay->accent(), kDefaultAccent);

    // After an end, the next begin is fresh again: pause and label are gone.
    EXPECT_TRUE(f.overlay->end_session_if_current(std::nullopt));
    EXPECT_FALSE(f.overlay->paused());
    f.overlay->begin_session("b", "#10B981");
    EXPECT_EQ(f.sink().names().back(), "Activate fresh");
    EXPECT_EQ(f.overlay->label(), std::nullopt);
    EXPECT_EQ(f.overlay->accent(), Rgb(0x10, 0xB9, 0x81));
}

TEST(BeginSession, AFailedStartLeavesTheSessionOpenAndTheNextBeginTriesAgain) {
    runtime::ManualClock clock;
    auto overlay =
        std::make_shared<OverlayController>(std::make_shared<std::atomic<bool>>(), clock);
    // A null sink is how a starter reports failure; its call counter still runs.
    RecordingStarter failing{nullptr};
    set_overlay_thread_starter(*overlay, failing.starter());

    overlay->begin_session("a");
    EXPECT_TRUE(overlay->visible());
    EXPECT_FALSE(overlay->has_overlay_thread());
    overlay->begin_session("a");
    // The same id is begun twice, so the second start comes from the missing thread and not from a
    // new session.
    EXPECT_EQ(*failing.starts, 2);

    // Pause, stop and activities work without a thread; the activity does not wait.
    std::optional<std::string> stopped_for;
    set_stop_handler(*overlay, std::make_shared<StopHandler>(
                                   [&](std::optional<std::string> id) { stopped_for = id; }));
    EXPECT_TRUE(overlay->toggle_pause());
    { auto guard = overlay->begin_activity(); }
    overlay->request_stop();
    EXPECT_EQ(stopped_for, "a");
}

TEST(EndSession, ClearsTheSessionAndDeactivatesOnlyWhenItMatches) {
    Fixture f;
    f.overlay->begin_session("a");
    f.overlay->set_pointer(10, 20, "Clicking...");
    f.sink().clear();

    // An end meant for another session must change nothing and post nothing, or a late end from an
    // earlier task would close the current one.
    EXPECT_FALSE(f.overlay->end_session_if_current("b"));
    EXPECT_EQ(f.sink().names(), Names{});
    EXPECT_TRUE(f.overlay->session_active());

    // The id is trimmed before it is compared.
    EXPECT_TRUE(f.overlay->end_session_if_current(" a "));
    EXPECT_EQ(f.sink().names(), Names{"Deactivate"});
    EXPECT_FALSE(f.overlay->session_active());
    EXPECT_EQ(f.overlay->pointer(), std::nullopt);
    EXPECT_EQ(f.overlay->label(), std::nullopt);
}

TEST(LabelAndPointer, AreStoredAlwaysButSentOnlyDuringASession) {
    Fixture f;
    f.overlay->begin_session("a");
    f.overlay->end_session_if_current(std::nullopt);  // the thread exists, no session
    f.sink().clear();
    f.overlay->set_label("Typing...");
    f.overlay->set_pointer(5, 6, "Clicking...");
    EXPECT_EQ(f.sink().names(), Names{});
    // The pointer's label also replaces the general label, so the later call wins.
    EXPECT_EQ(f.overlay->label(), "Clicking...");
    EXPECT_EQ(f.overlay->pointer(), (OverlayPointer{5, 6, "Clicking..."}));

    f.overlay->begin_session("a");
    f.overlay->set_pointer(-3, 4, "Dragging...");
    f.overlay->set_label("Waiting...");
    EXPECT_EQ(f.sink().names(),
              (Names{"Activate fresh", "SetPointer -3,4 Dragging...", "SetLabel Waiting..."}));
}

TEST(TogglePause, PostsThenCallsTheHandlerOutsideTheLock) {
    Fixture f;
    f.overlay->begin_session("a");
    std::vector<bool> seen;
    // The handler reads the controller's state, which would hang if the controller still held a
    // non-recursive lock. Each recorded true also means the new pause state was stored before the
    // handler ran.
    set_pause_handler(*f.overlay, std::make_shared<PauseHandler>([&](bool paused) {
        // Calling back into the controller must not deadlock.
        seen.push_back(paused == f.overlay->paused() && f.overlay->visible());
    }));
    EXPECT_TRUE(f.overlay->toggle_pause());
    EXPECT_TRUE(f.paused->load());
    EXPECT_FALSE(f.overlay->toggle_pause());
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
    EXPECT_EQ(f.sink().names(), (Names{"Activate fresh", "SetPaused true", "SetPaused false"}));
}

TEST(RequestStop, HandsTheCurrentIdToTheHandlerWhichMayEndTheSession) {
    Fixture f;
    f.overlay->request_stop();  // no handler: nothing
    f.overlay->begin_session("t-7");
    std::vector<std::optional<std::string>> seen;
    set_stop_handler(*f.overlay, std::make_shared<StopHandler>([&](std::optional<std::string> id) {
        seen.push_back(id);
        f.overlay->end_session_if_current(std::nullopt);
    }));
    f.overlay->request_stop();
    f.overlay->request_stop();
    // The first stop passes "t-7" and the handler ends that session. The second still reaches the
    // handler, now with no id.
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"t-7", std::nullopt}));
    EXPECT_FALSE(f.overlay->visible());
}

TEST(Activity, TheFirstHolderOfASessionWaitsForTheAcknowledgement) {
    Fixture f;
    f.overlay->begin_session("a");
    f.sink().clear();
    {
        auto first = f.overlay->begin_activity();  // answered at once by the sink
        auto second = f.overlay->begin_activity();
        EXPECT_EQ(f.overlay->busy_count(), 2u);
        // Moving a guard must hand over its duty to end the activity. If the moved-from guard
        // ended it too, the count would be reduced twice for one activity.
        auto moved = std::move(second);
    }
    EXPECT_EQ(f.overlay->busy_count(), 0u);
    // Only the changes from 0 to 1 and from 1 to 0 are posted; the second, nested activity is
    // silent.
    EXPECT_EQ(f.sink().names(), (Names{"SetBusy true", "SetBusy false"}));

    // Without a session there is no wait and no SetBusy true, but the end is still posted.
    f.overlay->end_session_if_current(std::nullopt);
    f.sink().clear();
    { auto guard = f.overlay->begin_activity(); }
    EXPECT_EQ(f.sink().names(), (Names{"SetBusy false"}));
    f.overlay->end_activity();  // never below zero
    EXPECT_EQ(f.overlay->busy_count(), 0u);
}

TEST(Activity, AMissingAcknowledgementHoldsTheActionFor100Milliseconds) {
    Fixture f(RecordingSink::Acks::Keep);
    f.overlay->begin_session("a");
    auto begun = std::async(std::launch::async, [&] { return f.overlay->begin_activity(); });
    // The clock may move only once the other thread is asleep on it; otherwise the 99 ms could
    // pass before the wait began and the timing below would mean nothing.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.clock.advance(99ms);
    // These 20 ms are real time, a short chance for a wrong early return to show. The time-out
    // itself runs on the manual clock, now at 99 of 100 ms.
    EXPECT_EQ(begun.wait_for(20ms), std::future_status::timeout);
    f.clock.advance(1ms);
    ASSERT_EQ(begun.wait_for(10s), std::future_status::ready);
    // The returned guard is a temporary and dies here, which ends the activity. The next begin is
    // therefore a first holder again and waits anew.
    begun.get();

    // A late answer changes nothing; an answered one ends the wait before the time-out.
    f.sink().answer_kept();
    auto again = std::async(std::launch::async, [&] { return f.overlay->begin_activity(); });
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.sink().answer_kept();
    // The clock has not moved since the second wait began, so only the answer can have ended it.
    EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
}

TEST(Activity, ADroppedAcknowledgementEndsTheWaitAtOnce) {
    Fixture f(RecordingSink::Acks::Drop);
    f.overlay->begin_session("a");
    auto begun = std::async(std::launch::async, [&] { return f.overlay->begin_activity(); });
    // The sink destroys the acknowledgement without sending, and the waiter must take that as the
    // end of the wait and not sit out the 100 ms.
    EXPECT_EQ(begun.wait_for(10s), std::future_status::ready);  // the clock never moved
}

TEST(OverlayController, DestroyingItTellsTheThreadToQuit) {
    // Held outside the fixture so the commands can still be read after the controller is gone.
    auto sink = std::make_shared<RecordingSink>();
    {
        Fixture f;
        f.starter.sink = sink;
        // Installed again because the starter made in the fixture's constructor had already
        // captured the old sink.
        set_overlay_thread_starter(*f.overlay, f.starter.starter());
        f.overlay->begin_session("a");
    }
    // Destruction with a session still open posts Quit alone, with no Deactivate before it.
    EXPECT_EQ(sink->names(), (Names{"Activate fresh", "Quit"}));
}

}  // namespace
}  // namespace tovrel::computer_use_overlay
