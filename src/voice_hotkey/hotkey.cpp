#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::voice_hotkey {

// What the object, its hook threads and its dictation state thread share; the threads keep it
// for as long as they run.
struct VoiceHotkey::Shared {
    explicit Shared(VoiceHotkeyInputs in) : inputs(std::move(in)) {}

    /// Sends on the channel of the latest start; nothing when none was started or it has
    /// closed.
    void send(VoiceSignal signal) {
        std::lock_guard lock(mutex);
        // A receiver that has gone is no one's concern here.
        if (sender) (void)sender->send(signal);
    }

    const VoiceHotkeyInputs inputs;
    /// True while a hook thread has its hook installed.
    std::atomic<bool> hook_installed{false};
    /// The last recording started while this program had the focus.
    std::atomic<bool> ours_focused{false};

    std::mutex mutex;
    /// Hook threads between their install and their end.
    int hooks_running = 0;
    std::optional<VoiceSender> sender;
    std::function<void()> stop;
    std::shared_ptr<Dictation> dictation;
};

namespace {

// Thread names show in /proc, where tests and people tell the dictation threads apart.
void name_this_thread(std::string_view name) {
    ::pthread_setname_np(::pthread_self(), std::string(name).c_str());
}

template <class F>
void start_detached(std::string_view name, F body) {
    try {
        std::thread([name, body = std::move(body)]() mutable {
            name_this_thread(name);
            body();
        }).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

// Runs the hold machine on one hook's events and carries out what it decides.
class HookHandler final : public platform::KeyHookHandler {
  public:
    HookHandler(VoiceHotkey::Shared& shared, platform::KeyHook& hook, platform::FocusPort& focus,
                runtime::Clock& clock, std::chrono::milliseconds threshold)
        : shared_(shared), hook_(hook), focus_(focus), clock_(clock), machine_(threshold) {}

    void on_key(const platform::KeyEvent& event) override {
        apply(machine_.on_key(event.key, event.down, event.injected, clock_.now()));
    }
    void on_timer(std::uint32_t timer) override {
        if (timer != 0 && timer == timer_) apply(machine_.on_tick(clock_.now()));
    }
    void finish() { apply(machine_.on_end()); }

  private:
    void apply(const HoldStep& step) {
        if (step.kill_timer && timer_ != 0) {
            (void)hook_.kill_timer(timer_);
            timer_ = 0;
        }
        if (step.arm_timer) {
            timer_ = hook_.arm_timer(kHoldTimerPeriod);
            if (timer_ == 0) machine_.timer_refused();
        }
        if (step.transition == Transition::Start) {
            const auto focused = focus_.focused_top_level();
            shared_.send({.event = focused && focused->ours ? VoiceEvent::StartedOurs
                                                            : VoiceEvent::StartedOther,
                          .window = focused ? std::optional(focused->id) : std::nullopt});
        } else if (step.transition == Transition::Stop) {
            shared_.send({.event = VoiceEvent::Stopped, .window = std::nullopt});
        }
    }

    VoiceHotkey::Shared& shared_;
    platform::KeyHook& hook_;
    platform::FocusPort& focus_;
    runtime::Clock& clock_;
    HoldMachine machine_;
    std::uint32_t timer_ = 0;
};

// Where the composition root gave no keyboard hook or focus: a hook that is refused, and no
// window ever focused.
class NoKeyHook final : public platform::KeyHookPort {
  public:
    std::expected<std::unique_ptr<platform::KeyHook>, std::string> install() override {
        return std::unexpected("this desktop has no keyboard hook");
    }
};

class NoFocus final : public platform::FocusPort {
  public:
    std::optional<platform::FocusedWindow> focused_top_level() override { return std::nullopt; }
};

// The body of a hook thread: installs a hook, reports its quit handle (null when the hook was
// refused), runs the hold machine on the hook's events until the quit handle is used or the
// hook loses its events, and sends a stop for a recording still under way.
void voice_hook_thread_main(VoiceHotkey::Shared& g, std::chrono::milliseconds threshold,
                            runtime::OneShotSender<std::shared_ptr<platform::KeyHookQuit>> report) {
    auto hook = g.inputs.key_hook->install();
    if (!hook) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Voice hotkey: failed to install keyboard hook: {}", hook.error()));
        (void)report.send(nullptr);
        return;
    }
    LOG_INFO(kLogTarget, "Voice hotkey: WH_KEYBOARD_LL installed, listening for right-Control");
    {
        // A new hook is installed before the one it replaces has ended; the flag stays up
        // until the last of them is gone.
        std::lock_guard lock(g.mutex);
        ++g.hooks_running;
        g.hook_installed.store(true);
    }
    (void)report.send((*hook)->quit_handle());

    HookHandler handler(g, **hook, *g.inputs.delivery.focus, *g.inputs.clock, threshold);
    if (!(*hook)->run(handler)) {
        LOG_WARN(kLogTarget, "Voice hotkey: the keyboard hook lost its source of key events");
    }
    {
        std::lock_guard lock(g.mutex);
        if (--g.hooks_running == 0) g.hook_installed.store(false);
    }
    handler.finish();
    hook->reset();
    LOG_INFO(kLogTarget, "Voice hotkey: hook removed");
}

}  // namespace

VoiceHotkey::VoiceHotkey(VoiceHotkeyInputs inputs) {
    if (!inputs.key_hook) inputs.key_hook = std::make_shared<NoKeyHook>();
    if (!inputs.delivery.focus) inputs.delivery.focus = std::make_shared<NoFocus>();
    shared_ = std::make_shared<Shared>(std::move(inputs));
}

VoiceHotkey::~VoiceHotkey() {
    if (!shared_) return;  // moved from
    auto& g = *shared_;
    std::function<void()> stop;
    {
        std::lock_guard lock(g.mutex);
        stop = std::exchange(g.stop, {});
        // The last sender goes: the dictation state thread ends once the hook threads have.
        g.sender.reset();
        g.dictation.reset();
    }
    if (stop) stop();
}

bool VoiceHotkey::hook_installed() const {
    return shared_->hook_installed.load();
}

std::function<void()> VoiceHotkey::install_hook(VoiceSender sender,
                                                std::chrono::milliseconds threshold) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->sender = std::move(sender);
    }
    auto [report, reported] = runtime::OneShot<std::shared_ptr<platform::KeyHookQuit>>();
    start_detached(kHookThreadName,
                   [shared = shared_, threshold, report = std::move(report)]() mutable {
                       voice_hook_thread_main(*shared, threshold, std::move(report));
                   });
    // A thread that ends without a report counts as a refused hook.
    auto quit = reported.recv().value_or(nullptr);
    return [quit = std::move(quit)] {
        if (quit) quit->quit();
    };
}

void dictation_state_loop(VoiceReceiver events, ScriptEval eval,
                          std::shared_ptr<DictationCycles> cycles,
                          std::atomic<bool>& ours_focused) {
    while (auto signal = events.recv()) {
        if (signal->event == VoiceEvent::Stopped) {
            // The cycle keeps its kind: the transcription after the stop goes where the
            // recording began.
            cycles->stopped();
            LOG_INFO(kDictationLogTarget, "Voice dictation: stopped");
            eval(voice_state_script("idle"));
            continue;
        }
        const bool ours = signal->event == VoiceEvent::StartedOurs;
        ours_focused.store(ours);
        cycles->started(ours, signal->window);
        LOG_INFO(kDictationLogTarget,
                 fmt::format("Voice dictation: recording (ours_focused={})", ours));
        eval(voice_state_script("recording"));
    }
}

void VoiceHotkey::start() {
    const auto& inputs = shared_->inputs;
    auto [sender, receiver] = runtime::UnboundedChannel<VoiceSignal>();
    auto dictation = std::make_shared<Dictation>(*inputs.clock, *inputs.pool, inputs.delivery);
    auto stop = install_hook(std::move(sender), kHoldThreshold);
    std::function<void()> earlier;
    {
        std::lock_guard lock(shared_->mutex);
        earlier = std::exchange(shared_->stop, std::move(stop));
        shared_->dictation = dictation;
    }
    // The earlier hook thread ends through its quit handle; a recording it had under way
    // still sends its stop.
    if (earlier) earlier();
    start_detached(kDictationThreadName,
                   [receiver = std::move(receiver), eval = inputs.delivery.eval,
                    cycles = dictation->cycles(), shared = shared_]() mutable {
                       dictation_state_loop(std::move(receiver), std::move(eval), std::move(cycles),
                                            shared->ours_focused);
                   });
}

void VoiceHotkey::deliver_transcription(std::string text, float confidence) {
    if (text::trim(text).empty()) return;
    std::shared_ptr<Dictation> dictation;
    {
        std::lock_guard lock(shared_->mutex);
        dictation = shared_->dictation;
    }
    if (!dictation) {
        LOG_WARN(kDictationLogTarget,
                 "Voice dictation: dictation is not running; the transcription is dropped");
        return;
    }
    dictation->on_transcription(std::move(text), confidence);
}

}  // namespace tovrel::voice_hotkey
