// The dictation threads for real: the hook thread on the simulated keyboard (its clock the
// manual one the script moves), the dictation state thread on a channel with a recording
// page, the gating of transcriptions by the recording cycle, and the delivery worker on the
// simulated input, clipboard and focus.

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_focus.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/sim/sim_key_hook.hpp"
#include "support/child_process.hpp"
#include "text_injector/text_injector.hpp"
#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::voice_hotkey {
namespace {

using namespace std::chrono_literals;
using platform::FocusedWindow;
using platform::vk::kRightControl;

// Scripts the page was asked to run, in order.
struct Page {
    // Both members sit behind shared pointers, so a closure made by eval() stays valid on another
    // thread even after the Page itself is gone, and still writes to the list that seen() reads.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> scripts =
        std::make_shared<std::vector<std::string>>();

    // The closure copies the two pointers, not the Page, and takes the lock for each script
    // because the dictation threads call it while the test may be reading.
    ScriptEval eval() const {
        return [mutex = mutex, scripts = scripts](const std::string& script) {
            std::lock_guard lock(*mutex);
            scripts->push_back(script);
        };
    }
    // Returns a copy made under the lock, so assertions compare a fixed snapshot while further
    // scripts may still arrive.
    std::vector<std::string> seen() const {
        std::lock_guard lock(*mutex);
        return *scripts;
    }
};

class HookThread : public ::testing::Test {
  protected:
    // Each test begins with window 7 in front, belonging to another program; tests that need
    // another focus change it before the press.
    HookThread() {
        auto [tx, rx] = runtime::UnboundedChannel<VoiceSignal>();
        sender = std::move(tx);
        events = std::move(rx);
        focus->set_focused(FocusedWindow{.id = 7, .ours = false});
    }
    ~HookThread() override {
        // Dropping dictation first ends a hook thread that is still running; otherwise its removal
        // line would not come and the wait below would run out.
        voice.reset();
        // Every hook thread has said its last line before the capture goes.
        EXPECT_TRUE(tovrel::testing::eventually([&] {
            std::size_t removed = 0;
            for (const auto& line : capture.lines()) {
                removed += line.find("Voice hotkey: hook removed") != std::string::npos;
            }
            // A refused hook is not counted as an install, so that test passes here at once with 0
            // == 0, while the test that starts twice needs two removal lines.
            return removed == keys->installs();
        }));
    }

    // Moves the fixture's sender into the hook thread, so a test can call this once. The function
    // it returns ends that thread.
    std::function<void()> install() {
        return voice->install_hook(std::move(sender), kHoldThreshold);
    }
    // Waits up to 10 s of real time, not of the manual clock. A missing signal comes back as
    // nullopt and fails the comparison instead of hanging the test.
    std::optional<VoiceSignal> next() {
        auto got = events.recv_for(10s);
        if (!got) return std::nullopt;
        return *got;
    }
    // Looks without waiting, so it means something only after wait_until_played() has returned;
    // before that a signal could still be on its way.
    bool nothing_more() { return !events.try_recv().has_value(); }
    bool installed() const { return voice->hook_installed(); }

    // The clock and the pool are declared before `voice`, which keeps plain pointers to them, so
    // they are destroyed after it.
    runtime::ManualClock clock;
    runtime::TaskPool pool{{.workers = 1}};
    std::shared_ptr<platform::sim::SimKeyHookPort> keys =
        std::make_shared<platform::sim::SimKeyHookPort>(clock);
    std::shared_ptr<platform::sim::SimFocus> focus = std::make_shared<platform::sim::SimFocus>();
    // Optional so that a test or the destructor can end dictation early with reset(), while the
    // port, the clock and the log capture are still there to be checked.
    std::optional<VoiceHotkey> voice{
        VoiceHotkeyInputs{.key_hook = keys,
                          .clock = &clock,
                          .pool = &pool,
                          .delivery = {.input = std::make_shared<platform::sim::SimInput>(),
                                       .clipboard = std::make_shared<platform::sim::SimClipboard>(),
                                       .focus = focus,
                                       .permit = std::make_shared<runtime::FifoSemaphore>(1),
                                       .eval = [](const std::string&) {}}}};
    VoiceSender sender;
    VoiceReceiver events;
    // As the last member this is destroyed first, before `voice`. That is why the destructor body
    // has to wait for the threads' last lines itself.
    log::ScopedCapture capture;
};

TEST_F(HookThread, AHoldStartsWithTheFocusedWindowAndTheReleaseStops) {
    const auto stop = install();
    // Checked without waiting: by the time install_hook returns, the hook's outcome is expected to
    // be both visible in hook_installed() and logged.
    EXPECT_TRUE(installed());
    EXPECT_TRUE(capture.contains(
        "INFO tovrel_lib::voice_hotkey::win_impl: Voice hotkey: WH_KEYBOARD_LL installed, "
        "listening for right-Control"));

    // One second passes on the manual clock between press and release, well past the hold
    // threshold, so the start is due before the release is played.
    keys->press(kRightControl);
    keys->advance(1s);
    keys->release(kRightControl);
    ASSERT_TRUE(keys->wait_until_played());
    EXPECT_EQ(next(), (VoiceSignal{VoiceEvent::StartedOther, 7}));
    EXPECT_EQ(next(), (VoiceSignal{VoiceEvent::Stopped, std::nullopt}));

    // With a window of our own in front, the same key gives StartedOurs. 300 ms is already a hold,
    // whereas the 100 ms of the tap test is not.
    focus->set_focused(FocusedWindow{.id = 9, .ours = true});
    keys->press(kRightControl);
    keys->advance(300ms);
    // The script has to be played out before the focus changes again: the window is looked up when
    // the hold begins, and an earlier change could be reported in place of window 9.
    ASSERT_TRUE(keys->wait_until_played());
    EXPECT_EQ(next(), (VoiceSignal{VoiceEvent::StartedOurs, 9}));

    // The focus is cleared while the key is still down. The stop carries no window in any case,
    // and the next hold finds nothing focused, which counts as StartedOther without a window.
    focus->set_focused(std::nullopt);
    keys->release(kRightControl);
    keys->press(kRightControl);
    keys->advance(350ms);
    ASSERT_TRUE(keys->wait_until_played());
    EXPECT_EQ(next(), (VoiceSignal{VoiceEvent::Stopped, std::nullopt}));
    EXPECT_EQ(next(), (VoiceSignal{VoiceEvent::StartedOther, std::nullopt}));
    EXPECT_TRUE(nothing_more());
    stop();
    ASSERT_TRUE(keys->wait_for_ended_loops(1));
}

TEST_F(HookThread, ATapSendsNothingAndLeavesNoTimerTicking) {
    const auto stop = install();
    keys->press(kRightControl);
    keys->advance(100ms);
    keys->release(kRightControl);
    // Five more seconds give a timer left behind plenty of time to tick and report a hold that had
    // already ended.
    keys->advance(5s);
    ASSERT_TRUE(keys->wait_until_played());
    EXPECT_TRUE(nothing_more());
    EXPECT_TRUE(keys->armed_timers().empty());
    using Kind = platform::sim::SimKeyHookPort::TimerRecord::Kind;
    const auto history = keys->timer_history();
    // Exactly one arming and one kill: the timer was not armed again while the key was down, nor
    // after it came up.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].kind, Kind::Armed);
    EXPECT_EQ(history[0].period, kHoldTimerPeriod);
    EXPECT_EQ(history[1].kind, Kind::Killed);
    // Killed by the release itself, not by some later tick.
    EXPECT_EQ(history[1].at - history[0].at, 100ms);
    stop();
}

TEST_F(HookThread, EndingTheThreadWhileRecordingStillSendsTheStop) {
    const auto stop = install();
    keys->press(kRightControl);
    keys->advance(400ms);
    ASSERT_TRUE(keys->wait_until_played());
    ASSERT_EQ(next(), (VoiceSignal{VoiceEvent::StartedOther, 7}));

    // The key is still down here, so no release will ever produce the stop. The ending thread has
    // to send it, or the page would stay in its recording state.
    stop();
    EXPECT_EQ(next(), (VoiceSignal{VoiceEvent::Stopped, std::nullopt}));
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        return capture.contains(
            "INFO tovrel_lib::voice_hotkey::win_impl: Voice hotkey: hook removed");
    }));
    EXPECT_FALSE(installed());
    // The hold timer was running when the thread ended, so leaving the loop must kill it as well.
    EXPECT_TRUE(keys->armed_timers().empty());
}

TEST_F(HookThread, ARefusedHookLeavesDictationInactive) {
    keys->refuse_install("the X server has no XInput extension");
    // A refusal is not thrown at the caller: install_hook still returns a function that can be
    // called, and the failure shows only in the log and in hook_installed().
    const auto stop = install();
    EXPECT_FALSE(installed());
    EXPECT_TRUE(capture.contains(
        "ERROR tovrel_lib::voice_hotkey::win_impl: Voice hotkey: failed to install keyboard hook: "
        "the X server has no XInput extension"));
    stop();  // nothing to end
    EXPECT_EQ(keys->installs(), 0u);
}

TEST_F(HookThread, ASecondStartEndsTheFirstHookThread) {
    voice->start();
    ASSERT_EQ(keys->installs(), 1u);
    // The old thread is told to end and a new hook goes in, so installs() counts 2 although one
    // hook remains.
    voice->start();
    EXPECT_EQ(keys->installs(), 2u);
    ASSERT_TRUE(keys->wait_for_ended_loops(1));
    // Asked after the first loop has ended: the old thread's clean-up must not clear the installed
    // state that now belongs to the second hook.
    EXPECT_TRUE(installed());
    // Dropping dictation ends the hook thread it started last.
    voice.reset();
    // The count runs over the whole test: one loop ended by the second start, one by the reset.
    ASSERT_TRUE(keys->wait_for_ended_loops(2));
}

TEST(DictationStateThread, TellsThePageInOrderNotesTheFocusAndEndsWithTheChannel) {
    log::ScopedCapture capture;
    runtime::ManualClock clock;
    auto cycles = std::make_shared<DictationCycles>(clock);
    Page page;
    auto [tx, rx] = runtime::UnboundedChannel<VoiceSignal>();
    std::atomic<bool> ours_focused{false};
    // std::thread copies its arguments, so the flag goes in through std::ref to let the test see
    // the loop's own writes; the receiver is moved in and belongs to the loop.
    std::thread thread(dictation_state_loop, std::move(rx), page.eval(), cycles,
                       std::ref(ours_focused));

    ASSERT_TRUE(tx.send({VoiceEvent::StartedOurs, 3}));
    ASSERT_TRUE(tx.send({VoiceEvent::Stopped, std::nullopt}));
    // Two scripts mean that both signals have been reached, so the flag and the cycle can be read
    // without racing the thread.
    ASSERT_TRUE(tovrel::testing::eventually([&] { return page.seen().size() == 2; }));
    // Still true after the stop: the flag tells where the latest recording started, not whether
    // one is running.
    EXPECT_TRUE(ours_focused.load());
    // A recording started in our own window goes to the side panel, and the claim drops window id
    // 3, since nothing will be typed into it.
    EXPECT_EQ(cycles->claim(), (Claim{Route::SidePanel, std::nullopt}));

    ASSERT_TRUE(tx.send({VoiceEvent::StartedOther, 5}));
    ASSERT_TRUE(tx.send({VoiceEvent::Stopped, std::nullopt}));
    // Signals already queued are still handled before the loop sees the closed channel, which is
    // why the second pair's scripts can be expected right after join().
    tx = VoiceSender{};  // the last sender goes: the thread ends
    thread.join();
    EXPECT_FALSE(ours_focused.load());
    EXPECT_EQ(cycles->claim(), (Claim{Route::Type, 5}));

    // The optional call in the script makes it do nothing on a page that has not defined the
    // handler.
    const std::string recording = R"(window.__voiceHotkeyStateChange?.("recording");)";
    const std::string idle = R"(window.__voiceHotkeyStateChange?.("idle");)";
    EXPECT_EQ(page.seen(), (std::vector<std::string>{recording, idle, recording, idle}));
    for (const char* line : {"INFO tovrel_lib: Voice dictation: recording (ours_focused=true)",
                             "INFO tovrel_lib: Voice dictation: recording (ours_focused=false)",
                             "INFO tovrel_lib: Voice dictation: stopped"}) {
        EXPECT_TRUE(capture.contains(line)) << line;
    }
}

TEST(DictationCycles, OneTranscriptionPerRecordingFromItsStartUntilAMinuteAfterItsStop) {
    enum class Kind { Other, Ours };
    enum class Arrival { BeforeStart, WhileRecording, At59sAfterStop, At61sAfterStop, Second };
    struct Case {
        Kind kind;
        Arrival arrival;
        Route route;
    };
    // Both kinds of recording are open for exactly the same time; the kind decides only between
    // typing and the side panel.
    const Case cases[] = {
        {Kind::Other, Arrival::BeforeStart, Route::Unsolicited},
        {Kind::Other, Arrival::WhileRecording, Route::Type},
        {Kind::Other, Arrival::At59sAfterStop, Route::Type},
        {Kind::Other, Arrival::At61sAfterStop, Route::Unsolicited},
        {Kind::Other, Arrival::Second, Route::Unsolicited},
        {Kind::Ours, Arrival::BeforeStart, Route::Unsolicited},
        {Kind::Ours, Arrival::WhileRecording, Route::SidePanel},
        {Kind::Ours, Arrival::At59sAfterStop, Route::SidePanel},
        {Kind::Ours, Arrival::At61sAfterStop, Route::Unsolicited},
        {Kind::Ours, Arrival::Second, Route::Unsolicited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ours " << (c.kind == Kind::Ours) << " arrival "
                                          << static_cast<int>(c.arrival));
        runtime::ManualClock clock;
        DictationCycles cycles(clock);
        Claim claim;
        // This claim comes before started(), so it must find nothing, and the recording that
        // begins afterwards does not change its answer.
        if (c.arrival == Arrival::BeforeStart) claim = cycles.claim();
        cycles.started(c.kind == Kind::Ours, 42);
        // The two seconds of recording separate the two possible starting points of the minute: 59
        // s after the stop is 61 s after the start, and the claim must still succeed.
        clock.advance(2s);
        if (c.arrival == Arrival::WhileRecording) claim = cycles.claim();
        cycles.stopped();
        if (c.arrival == Arrival::At59sAfterStop || c.arrival == Arrival::At61sAfterStop) {
            clock.advance(c.arrival == Arrival::At59sAfterStop ? 59s : 61s);
            claim = cycles.claim();
        }
        if (c.arrival == Arrival::Second) {
            clock.advance(1s);
            // The first claim, one second after the stop, uses the recording up. The next one is
            // refused for that reason and not for its age, as the minute has barely begun.
            EXPECT_NE(cycles.claim().route, Route::Unsolicited);
            claim = cycles.claim();
        }
        EXPECT_EQ(claim.route, c.route);
        // The window matters only when text is to be typed; it must be the one given to started().
        if (c.route == Route::Type) {
            EXPECT_EQ(claim.window, 42u);
        }
    }
}

// The ASCII text the simulated input took, in order.
std::string typed_on(const platform::sim::SimInput& input) {
    std::string out;
    for (const auto& call : input.calls()) {
        // A call may take just part of its batch, so events past `accepted` never reached the
        // window and are left out.
        for (std::uint32_t i = 0; i < call.accepted; ++i) {
            // A character is sent as a down and an up; counting the downs gives each one once.
            if (call.events[i].kind == platform::InputEvent::Kind::UnitDown) {
                // The narrowing cast is exact only for ASCII, which is all that the tests using
                // this helper send.
                out.push_back(static_cast<char>(call.events[i].code));
            }
        }
    }
    return out;
}

// The delivery worker with every port simulated; the pool is shut down to wait for it.
struct Delivery {
    runtime::ManualClock clock;
    // With a single worker, deliveries run one after another in the order they were queued.
    runtime::TaskPool pool{{.workers = 1}};
    std::shared_ptr<platform::sim::SimInput> input = std::make_shared<platform::sim::SimInput>();
    std::shared_ptr<platform::sim::SimClipboard> clipboard =
        std::make_shared<platform::sim::SimClipboard>();
    std::shared_ptr<platform::sim::SimFocus> focus = std::make_shared<platform::sim::SimFocus>();
    std::shared_ptr<runtime::FifoSemaphore> permit = std::make_shared<runtime::FifoSemaphore>(1);
    Page page;
    // Declared last because it uses the clock, the pool and the ports above, and so is destroyed
    // before them.
    Dictation dictation{clock, pool, DeliveryPorts{input, clipboard, focus, permit, page.eval()}};

    // Shutting the pool down waits for the queued deliveries, so call this before looking at the
    // results. A failed ASSERT here leaves only this function; the test goes on with the failure
    // recorded.
    void finish() { ASSERT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + 10s)); }
    std::string typed() const { return typed_on(*input); }
};

TEST(DictationDelivery, TypesOnlyTheAnswerToARecordingIntoTheWindowItStartedIn) {
    log::ScopedCapture capture;
    Delivery d;
    d.focus->set_focused(FocusedWindow{.id = 7});
    // No recording has started yet, so this text goes to the page and not to the keyboard, even
    // though window 7 has the focus.
    d.dictation.on_transcription("early", 0.5f);
    d.dictation.cycles()->started(false, 7);
    d.dictation.cycles()->stopped();
    // Blank text is dropped without using up the recording: the next transcription is still typed,
    // and the page hears nothing of this one.
    d.dictation.on_transcription("   \t\n", 1.0f);
    d.dictation.on_transcription("hello there", 0.9f);
    // The recording was answered by the line before, so this one takes the same way to the page as
    // the early one.
    d.dictation.on_transcription("again", 0.8f);
    d.finish();

    EXPECT_EQ(d.typed(), "hello there");
    EXPECT_TRUE(d.clipboard->texts().empty());
    // The confidence must be written in its short form: 0.8f widened to a double would print as
    // 0.800000011920929.
    EXPECT_EQ(d.page.seen(),
              (std::vector<std::string>{R"(window.__voiceHotkeyTranscription?.("early", 0.5);)",
                                        R"(window.__voiceHotkeyTranscription?.("again", 0.8);)"}));
    EXPECT_TRUE(
        capture.contains("INFO tovrel_lib: Voice dictation: transcription delivered "
                         "outcome=Typed"));
    EXPECT_TRUE(capture.contains("INFO tovrel_lib: Voice dictation: no recording is waiting"));
}

TEST(DictationDelivery, AFocusThatMovedSendsTheTextToTheClipboard) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> at_start;
        std::optional<FocusedWindow> at_delivery;
    };
    // Typing needs a known window at the start and the same one at delivery. In the last case
    // window 7 is in front, but there is nothing to compare it with.
    const Case cases[] = {
        {"another window", 7, FocusedWindow{.id = 8}},
        {"no window now", 7, std::nullopt},
        {"no window at the start", std::nullopt, FocusedWindow{.id = 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d;
        d.focus->set_focused(c.at_delivery);
        // There is no stopped() here: a transcription that arrives while the recording still runs
        // counts as its answer.
        d.dictation.cycles()->started(false, c.at_start);
        d.dictation.on_transcription("secret words", 1.0f);
        d.finish();
        // The focus is compared before the first key, so not even one character may have been
        // sent.
        EXPECT_TRUE(d.input->calls().empty());
        EXPECT_EQ(d.clipboard->texts(), std::vector<std::string>{"secret words"});
    }
}

TEST(DictationDelivery, TheRestGoesToTheClipboardOnceTheFocusMovesAndLongTextIsNotTyped) {
    log::ScopedCapture capture;
    std::string text;
    // Numbered words make the text differ along its length, so a lost, repeated or swapped piece
    // would break the comparison below.
    for (int i = 0; text.size() < 1500; ++i) text += "word" + std::to_string(i) + " ";
    {
        Delivery d;
        d.focus->set_focused(FocusedWindow{.id = 7});
        // The first 40 looks still see window 7, so the move falls in the middle of the typing
        // rather than before it.
        d.focus->move_after(40, FocusedWindow{.id = 8});
        d.dictation.cycles()->started(false, 7);
        d.dictation.on_transcription(text, 1.0f);
        d.finish();
        const std::string typed = d.typed();
        ASSERT_EQ(d.clipboard->texts().size(), 1u);
        EXPECT_FALSE(typed.empty());
        // The bound is 8 * 40 = 320 characters, far less than the 1500 of the text, so typing on
        // to the end would fail here.
        EXPECT_LT(typed.size(), 8u * 40);  // nothing typed past the first look at the new focus
        EXPECT_EQ(typed + d.clipboard->texts()[0], text);
        EXPECT_TRUE(d.input->nothing_held());
        EXPECT_TRUE(capture.contains("outcome=Clipboard"));
    }
    {
        Delivery d;
        d.focus->set_focused(FocusedWindow{.id = 7});
        d.dictation.cycles()->started(false, 7);
        // One unit over the limit. The text goes to the clipboard whole; its first part is not
        // typed, even though the focus never moved.
        const std::string long_text(text_injector::kMaxTypedUnits + 1, 'x');
        d.dictation.on_transcription(long_text, 1.0f);
        d.finish();
        EXPECT_TRUE(d.input->calls().empty());
        EXPECT_EQ(d.clipboard->texts(), std::vector<std::string>{long_text});
    }
}

// An input port that, like the X11 adapter, looks at the stop only where one of its stretches
// of 128 events begins (in a dictated batch every even event is a place it may stop).
class StretchedInput final : public platform::InputPort {
  public:
    explicit StretchedInput(std::shared_ptr<platform::sim::SimInput> sim) : sim_(std::move(sim)) {}
    std::uint32_t send(std::span<const platform::InputEvent> batch) override {
        // An empty stop means that the batch is sent without being interrupted.
        return send_until(batch, {});
    }
    std::uint32_t send_until(std::span<const platform::InputEvent> batch,
                             const platform::StopAsked& stop) override {
        std::size_t sent = 0;
        while (sent < batch.size()) {
            // Asked before the first stretch too, so a stop that is already due sends nothing and
            // returns 0.
            if (stop && stop()) break;
            // A character takes two events, so 128 events are 64 characters. A batch of 300 events
            // goes out as 128, 128 and 44.
            const auto part = batch.subspan(sent, std::min<std::size_t>(128, batch.size() - sent));
            const auto took = sim_->send(part);
            sent += took;
            // A short count means that the port refused the rest. The total then covers just what
            // was taken, which lets the caller work out the remaining text.
            if (took < part.size()) break;
        }
        return static_cast<std::uint32_t>(sent);
    }
    void release_all_held() override { sim_->release_all_held(); }
    std::string refusal_sentence() const override { return sim_->refusal_sentence(); }

  private:
    std::shared_ptr<platform::sim::SimInput> sim_;
};

// The user switches to window 8 right after the `switch_after`-th look at the focus, which
// still saw window 7: the worst moment, since nothing can notice before the next look.
class SwitchingFocus final : public platform::FocusPort {
  public:
    SwitchingFocus(std::size_t switch_after, std::function<std::size_t()> typed)
        : switch_after_(switch_after), typed_(std::move(typed)) {}
    std::optional<FocusedWindow> focused_top_level() override {
        // With switch_after 2, looks 1 and 2 answer window 7 and look 3 is the first to answer
        // window 8.
        if (++queries_ > switch_after_) return FocusedWindow{.id = 8};
        // The amount typed is noted during the last look that still says 7; whatever is typed
        // beyond it went to the wrong window.
        if (queries_ == switch_after_) typed_at_switch = typed_();
        return FocusedWindow{.id = 7};
    }
    // Stays empty if the typing ended before that look was reached, which the test checks before
    // using the value.
    std::optional<std::size_t> typed_at_switch;

  private:
    std::size_t switch_after_;
    std::size_t queries_ = 0;
    std::function<std::size_t()> typed_;
};

TEST(DictationDelivery, AfterASwitchAtMostOneShortStretchIsTypedAndTheRestIsOnTheClipboard) {
    std::string text;
    for (int i = 0; text.size() < 4000; ++i) text += "word" + std::to_string(i) + " ";
    // The loop may overshoot by part of a word; cutting to 4000 gives each case the same length.
    text.resize(4000);
    struct Case {
        std::string adapter;
        bool stretched;
        std::size_t switch_after;
    };
    // Switching after look 1 catches the very first check, look 2 the next one, and look 30 a
    // point well into the text, each with both ways of asking for the stop.
    const Case cases[] = {
        {"asks between characters", false, 1},  {"asks between characters", false, 2},
        {"asks between characters", false, 30}, {"asks every 64 characters", true, 1},
        {"asks every 64 characters", true, 2},  {"asks every 64 characters", true, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter + ", switch after look " + std::to_string(c.switch_after));
        log::ScopedCapture capture;
        runtime::ManualClock clock;
        runtime::TaskPool pool{{.workers = 1}};
        auto sim = std::make_shared<platform::sim::SimInput>();
        auto clipboard = std::make_shared<platform::sim::SimClipboard>();
        const auto typed = [&sim] { return typed_on(*sim); };
        auto focus =
            std::make_shared<SwitchingFocus>(c.switch_after, [&typed] { return typed().size(); });
        // Both adapters end in the same simulated input, so the typed text is read from `sim`
        // whichever one is used.
        std::shared_ptr<platform::InputPort> input = sim;
        if (c.stretched) input = std::make_shared<StretchedInput>(sim);
        Dictation dictation{
            clock, pool,
            DeliveryPorts{input, clipboard, focus, std::make_shared<runtime::FifoSemaphore>(1),
                          [](const std::string&) {}}};
        dictation.cycles()->started(false, 7);
        dictation.on_transcription(text, 1.0f);
        // The results are read after the worker has finished, so no delivery is still adding to
        // them.
        ASSERT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + 10s));

        ASSERT_TRUE(focus->typed_at_switch);
        const std::string got = typed();
        // The input's record only grows, so the subtraction cannot wrap below zero.
        EXPECT_LE(got.size() - *focus->typed_at_switch, text_injector::kDictationStretchUnits);
        ASSERT_EQ(clipboard->texts().size(), 1u);
        EXPECT_EQ(got + clipboard->texts()[0], text);  // the untyped rest, nothing twice
        EXPECT_TRUE(sim->nothing_held());
        EXPECT_TRUE(capture.contains("outcome=Clipboard"));
    }
}

TEST(DictationDelivery, WaitsForTheAgentsActionAndNeverMixesWithItsInput) {
    Delivery d;
    d.focus->set_focused(FocusedWindow{.id = 7});
    d.dictation.cycles()->started(false, 7);

    // The test plays the agent and takes the single permit, so the delivery has to queue behind
    // it.
    auto agent = d.permit->acquire();
    ASSERT_TRUE(agent);
    const platform::InputEvent shift[] = {platform::InputEvent::key_down(0xA0)};
    ASSERT_EQ(d.input->send(shift), 1u);
    d.dictation.on_transcription("ok", 1.0f);
    // Waiting until the delivery is queued on the permit gives the next check its meaning;
    // otherwise nothing might be typed merely because the worker had not got that far.
    ASSERT_TRUE(tovrel::testing::eventually([&] { return d.permit->waiting() == 1; }));
    const platform::InputEvent unshift[] = {platform::InputEvent::key_up(0xA0)};
    ASSERT_EQ(d.input->send(unshift), 1u);
    EXPECT_EQ(d.input->calls().size(), 2u);  // nothing typed while the agent holds the permit
    // Released only after the agent's key is up again, so the dictated text cannot be combined
    // with a key that is still held.
    agent->release();
    d.finish();

    const auto calls = d.input->described_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], std::vector<std::string>{platform::describe(unshift[0])});
    // Two characters, each a down and an up, make 4 events, all in one call after the agent's two.
    EXPECT_EQ(calls[2].size(), 4u);
    EXPECT_EQ(d.typed(), "ok");
    // The delivery has given the permit back, so the agent's next action would not be blocked.
    EXPECT_EQ(d.permit->available(), 1u);
}

}  // namespace
}  // namespace tovrel::voice_hotkey
