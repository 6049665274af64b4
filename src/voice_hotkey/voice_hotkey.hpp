#pragma once
// Push-to-talk dictation on the right Control key. The hook thread ("voice-hook") watches the
// keyboard through the key-hook port and turns a long enough hold into a start and the release
// into a stop; the dictation state thread ("dictation") tells the side panel to record or go
// idle and opens a recording cycle for each start. The transcription that comes back from the
// sidecar is delivered against that cycle: typed into the window the user dictated into, handed
// to the side panel, or (when no recording asked for it) never typed at all. Typing without the
// user's hold would let anything that speaks as the sidecar inject keystrokes at any time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "framework/framework.hpp"
#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/input.hpp"
#include "platform/key_hook.hpp"
#include "voice_hotkey/hold_machine.hpp"  // IWYU pragma: export

namespace tovrel::voice_hotkey {

/// The hook thread's lines.
inline constexpr std::string_view kLogTarget = "tovrel_lib::voice_hotkey::win_impl";
/// The dictation state thread's and the delivery's lines.
inline constexpr std::string_view kDictationLogTarget = "tovrel_lib";
inline constexpr std::string_view kHookThreadName = "voice-hook";
inline constexpr std::string_view kDictationThreadName = "dictation";
/// How long after its stop a recording still accepts its transcription.
inline constexpr std::chrono::seconds kAnswerWindow{60};
/// Transcriptions waiting for the delivery worker beyond this are dropped with a warning.
inline constexpr std::size_t kMaxQueuedDeliveries = 64;

enum class VoiceEvent : std::uint8_t { StartedOther = 0, StartedOurs = 1, Stopped = 2 };

/// One start or stop from the hook thread. A start carries the top-level window that had the
/// focus, which the transcription will be typed into.
struct VoiceSignal {
    VoiceEvent event = VoiceEvent::Stopped;
    std::optional<std::uint64_t> window;

    friend bool operator==(const VoiceSignal&, const VoiceSignal&) = default;
};

using VoiceSender = runtime::UnboundedSender<VoiceSignal>;
using VoiceReceiver = runtime::Receiver<VoiceSignal>;
/// Runs a script in the side panel's page; never waits for the page.
using ScriptEval = std::function<void(const std::string& script)>;

// ---- page scripts ------------------------------------------------------------------------------

/// "window.__voiceHotkeyStateChange?.(<state as a JSON string>);"
std::string voice_state_script(std::string_view state);
/// "window.__voiceHotkeyTranscription?.(<text as a JSON string>, <confidence>);"
std::string voice_transcription_script(std::string_view text, float confidence);
/// The shortest decimal form that reads back as the same 32-bit value, without exponent and
/// without a trailing ".0"; "0" for a value that is not finite.
std::string confidence_text(float confidence);

/// Evaluates `script` in the side panel's page. Nothing happens when the side panel does not
/// exist; a failure is logged.
void eval_in_sidepanel(const framework::AppHandle& app, const std::string& script);

// ---- recording cycles --------------------------------------------------------------------------

enum class Route : std::uint8_t {
    /// Typed into the window the recording started in.
    Type,
    /// The recording started in this program: the side panel's dictation function.
    SidePanel,
    /// No recording is waiting for it: the side panel's function, never typed.
    Unsolicited,
};

struct Claim {
    Route route = Route::Unsolicited;
    /// For `Type`: the top-level window focused at the start; none when no window had it.
    std::optional<std::uint64_t> window;

    friend bool operator==(const Claim&, const Claim&) = default;
};

/// The recording the user started last, and whether its transcription has arrived. A start
/// opens a cycle that accepts one transcription, from its start until `kAnswerWindow` after
/// its stop. Shared by the dictation state thread and the event loop.
class DictationCycles {
  public:
    explicit DictationCycles(runtime::Clock& clock) : clock_(&clock) {}

    void started(bool ours, std::optional<std::uint64_t> window);
    void stopped();
    /// Decides the route of a transcription arriving now, using up the cycle it answers.
    Claim claim();

  private:
    struct Cycle {
        bool ours = false;
        std::optional<std::uint64_t> window;
        runtime::SteadyTime started_at{};
        std::optional<runtime::SteadyTime> stopped_at;
        bool answered = false;
    };

    runtime::Clock* clock_;
    std::mutex mutex_;
    std::optional<Cycle> cycle_;
};

// ---- delivery ----------------------------------------------------------------------------------

struct DeliveryPorts {
    std::shared_ptr<platform::InputPort> input;
    std::shared_ptr<platform::ClipboardPort> clipboard;
    std::shared_ptr<platform::FocusPort> focus;
    /// The computer-use permit: dictated keystrokes never interleave with an agent's input.
    std::shared_ptr<runtime::FifoSemaphore> permit;
    ScriptEval eval;
};

/// The cycles and the one worker that delivers transcriptions in arrival order.
class Dictation {
  public:
    Dictation(runtime::Clock& clock, runtime::TaskPool& pool, DeliveryPorts ports);

    const std::shared_ptr<DictationCycles>& cycles() const { return cycles_; }
    /// A VOICE_TRANSCRIPTION from the sidecar. Drops a text that is only white space; decides
    /// the route now and leaves the delivery to the worker, so the caller never waits.
    void on_transcription(std::string text, float confidence);

  private:
    std::shared_ptr<DictationCycles> cycles_;
    std::shared_ptr<const DeliveryPorts> ports_;
    runtime::SerialQueue worker_;
};

// ---- threads ---------------------------------------------------------------------------------

/// The body of the dictation state thread: until every sender is gone, notes each start and
/// stop in `ours_focused` and `cycles` and tells the side panel.
void dictation_state_loop(VoiceReceiver events, ScriptEval eval,
                          std::shared_ptr<DictationCycles> cycles, std::atomic<bool>& ours_focused);

struct VoiceHotkeyInputs {
    /// None: a hook that is always refused.
    std::shared_ptr<platform::KeyHookPort> key_hook;
    runtime::Clock* clock = nullptr;
    runtime::TaskPool* pool = nullptr;
    /// Its focus port is also the one the hook asks at each start; none: no window is ever
    /// focused.
    DeliveryPorts delivery;
};

/// Dictation: the hook threads, the dictation state thread and the delivery of transcriptions.
/// Built once by the composition root, which finds it again as managed state. Dropping it ends
/// the hook thread it started; the dictation state thread ends when the last hook has gone.
class VoiceHotkey {
  public:
    explicit VoiceHotkey(VoiceHotkeyInputs inputs);
    VoiceHotkey(VoiceHotkey&&) noexcept = default;
    VoiceHotkey& operator=(VoiceHotkey&&) = delete;
    ~VoiceHotkey();

    /// The channel, the hook thread (ending an earlier one), the dictation state thread and the
    /// delivery worker. A thread that cannot be started ends the program.
    void start();
    /// Keeps `sender` for the hook's events (dropping an earlier one), starts a hook thread
    /// that holds the key for `threshold` and waits for its report. Returns the function that
    /// ends that thread; it does nothing when the hook was refused.
    std::function<void()> install_hook(VoiceSender sender, std::chrono::milliseconds threshold);
    /// A VOICE_TRANSCRIPTION from the sidecar, handed to the dictation of the latest start;
    /// dropped with a line when dictation was never started.
    void deliver_transcription(std::string text, float confidence);
    /// True while a hook thread has its hook installed.
    bool hook_installed() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tovrel::voice_hotkey
