/*
 * Keeps the state of an overlay session and mirrors its changes as commands to a sink, which the
 * starter supplies when a session begins and there is none yet. One mutex guards that state and is
 * held while such a command is posted, so commands follow the order of the changes. The stop and
 * pause handlers sit behind a second mutex and are called with neither lock held. Overlapping
 * activities are counted in an atomic, and only the step up from zero and the step back to it are
 * posted, with a guard object pairing the two.
 */
#include <chrono>

#include "base/text.hpp"
#include "computer_use_overlay/computer_use_overlay.hpp"

namespace tovrel::computer_use_overlay {

namespace {

// A blank id is treated as no id, so callers need to test for one case only.
std::optional<std::string> trimmed_id(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    const auto trimmed = text::trim(*id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

/// How long an action waits for the HUD to let its clicks through.
constexpr auto kBusyAckWait = std::chrono::milliseconds(100);

}  // namespace

// Takes six hex digits with or without a leading '#', ignoring white space around them; anything
// else gives the default colour and no error.
Rgb parse_accent_color(const std::optional<std::string>& text) {
    if (!text) return kDefaultAccent;
    std::string_view digits = text::trim(*text);
    if (!digits.empty() && digits.front() == '#') {
        if (digits.size() != 7) return kDefaultAccent;
        digits.remove_prefix(1);
    } else if (digits.size() != 6) {
        return kDefaultAccent;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        const int digit = text::hex_digit_value(c);
        if (digit < 0) return kDefaultAccent;
        // Each digit shifts the value by four bits: "#3B82F6" ends as 0x3B82F6, which the casts
        // below split into 59, 130 and 246.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

std::string_view command_name(const OverlayCommand& command) {
    // Must stay in the order of the variant's alternatives, since the index picks the name; the
    // assertion below checks the count alone.
    static constexpr std::string_view kNames[] = {
        "Activate", "Deactivate", "SetPaused", "SetLabel", "SetPointer", "SetBusy", "Quit"};
    static_assert(std::size(kNames) == std::variant_size_v<OverlayCommand>);
    return kNames[command.index()];
}

ActivityGuard::ActivityGuard(ActivityGuard&& other) noexcept
    : overlay_(std::exchange(other.overlay_, nullptr)), keep_(std::move(other.keep_)) {}

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& other) noexcept {
    if (this != &other) {
        // The activity this guard already holds must end first, or its count would never be given
        // back.
        end();
        overlay_ = std::exchange(other.overlay_, nullptr);
        keep_ = std::move(other.keep_);
    }
    return *this;
}

ActivityGuard::~ActivityGuard() {
    end();
}

void ActivityGuard::end() {
    // Clearing the pointer first makes a second call harmless. `keep_` is released only
    // afterwards, because it may be the last owner of the controller being called.
    if (auto* overlay = std::exchange(overlay_, nullptr)) overlay->end_activity();
    keep_.reset();
}

OverlayController::OverlayController(std::shared_ptr<std::atomic<bool>> session_paused,
                                     runtime::Clock& clock)
    : session_paused_(std::move(session_paused)), clock_(&clock) {}

OverlayController::~OverlayController() {
    if (sink_) sink_->post(command::Quit{});
}

// The caller holds `mutex_`. Without a sink the command is dropped, but the state has already been
// changed.
void OverlayController::post_locked(OverlayCommand command) {
    if (sink_) sink_->post(std::move(command));
}

void OverlayController::begin_session(const std::optional<std::string>& session_id,
                                      const std::optional<std::string>& accent) {
    auto id = trimmed_id(session_id);
    const Rgb colour = parse_accent_color(accent);
    std::lock_guard lock(mutex_);
    const bool was_active = active_;
    active_ = true;
    session_active_.store(true);
    // A session that begins while another is active takes over without lifting a pause or losing
    // the label.
    if (!was_active) {
        session_paused_->store(false);
        label_.reset();
    }
    if (id) session_ = std::move(id);
    accent_ = colour;
    // Held across the start on purpose: two sessions beginning at once must not start two
    // threads. The starter bounds its own wait.
    if (!sink_ && starter_) sink_ = starter_(weak_from_this());
    post_locked(command::Activate{colour, !was_active});
}

bool OverlayController::end_session_if_current(const std::optional<std::string>& session_id) {
    const auto id = trimmed_id(session_id);
    std::lock_guard lock(mutex_);
    // Refuses only when both ids are known and differ: with "a" current, "b" is turned away, while
    // a blank id ends the session.
    if (id && session_ && *id != *session_) return false;
    active_ = false;
    session_.reset();
    label_.reset();
    pointer_.reset();
    session_active_.store(false);
    session_paused_->store(false);
    post_locked(command::Deactivate{});
    return true;
}

std::optional<std::string> OverlayController::current_session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

bool OverlayController::visible() const {
    std::lock_guard lock(mutex_);
    return active_;
}

Rgb OverlayController::accent() const {
    std::lock_guard lock(mutex_);
    return accent_;
}

std::optional<std::string> OverlayController::label() const {
    std::lock_guard lock(mutex_);
    return label_;
}

std::optional<OverlayPointer> OverlayController::pointer() const {
    std::lock_guard lock(mutex_);
    return pointer_;
}

bool OverlayController::has_overlay_thread() const {
    std::lock_guard lock(mutex_);
    return sink_ != nullptr;
}

bool OverlayController::toggle_pause() {
    bool paused = false;
    {
        std::lock_guard lock(mutex_);
        bool was = session_paused_->load();
        // A failed exchange reloads `was`, so the loop flips the latest value even if the shared
        // flag is changed elsewhere meanwhile.
        while (!session_paused_->compare_exchange_weak(was, !was)) {
        }
        paused = !was;
        post_locked(command::SetPaused{paused});
    }
    // Called after the lock is released, so the handler can use the controller without waiting on
    // it.
    notify_pause_handler(*this, paused);
    return paused;
}

void OverlayController::request_stop() {
    std::shared_ptr<StopHandler> handler;
    {
        std::lock_guard lock(handlers_mutex_);
        // The copied pointer keeps the handler alive during the call even if another is set
        // meanwhile.
        handler = stop_handler_;
    }
    auto session = current_session();
    // The handler ends the session, which takes the state lock again.
    if (handler && *handler) (*handler)(std::move(session));
}

void OverlayController::set_label(std::string label) {
    std::lock_guard lock(mutex_);
    // Stored even while inactive, but not posted; the next `begin_session` then clears it.
    label_ = label;
    if (active_) post_locked(command::SetLabel{std::move(label)});
}

void OverlayController::set_pointer(std::int32_t x, std::int32_t y, std::string label) {
    std::lock_guard lock(mutex_);
    label_ = label;
    pointer_ = OverlayPointer{x, y, label};
    if (active_) post_locked(command::SetPointer{x, y, std::move(label)});
}

ActivityGuard OverlayController::begin_activity() {
    const std::uint32_t previous = busy_count_.fetch_add(1);
    // Made straight after the count goes up, so that each way out of this function, an exception
    // included, leaves something that will lower it again.
    ActivityGuard guard(this, weak_from_this().lock());
    // An activity that joins a running one returns at once, without waiting for the first one's
    // acknowledgement.
    if (previous != 0 || !session_active_.load()) return guard;
    auto [ack, acknowledged] = runtime::OneShot<std::monostate>();
    bool sent = false;
    {
        std::lock_guard lock(mutex_);
        if (sink_) {
            sink_->post(command::SetBusy{true, std::move(ack)});
            sent = true;
        }
    }
    // The wait comes after the lock is released, so other callers are not held up for as long as
    // 100 ms.
    if (sent) {
        // Neither an answer, a dropped acknowledgement nor the time-out is reported: the
        // action goes on either way.
        (void)acknowledged.recv_until(*clock_,
                                      runtime::deadline_after(clock_->now(), kBusyAckWait));
    }
    return guard;
}

void OverlayController::end_activity() {
    std::uint32_t previous = busy_count_.load();
    // Stops at zero, so a surplus call cannot wrap the unsigned count round.
    while (previous != 0 && !busy_count_.compare_exchange_weak(previous, previous - 1)) {
    }
    if (previous != 1) return;
    std::lock_guard lock(mutex_);
    post_locked(command::SetBusy{false, std::nullopt});
}

void set_stop_handler(OverlayController& overlay, std::shared_ptr<StopHandler> handler) {
    std::lock_guard lock(overlay.handlers_mutex_);
    overlay.stop_handler_ = std::move(handler);
}

void set_pause_handler(OverlayController& overlay, std::shared_ptr<PauseHandler> handler) {
    std::lock_guard lock(overlay.handlers_mutex_);
    overlay.pause_handler_ = std::move(handler);
}

void notify_pause_handler(OverlayController& overlay, bool paused) {
    std::shared_ptr<PauseHandler> handler;
    {
        std::lock_guard lock(overlay.handlers_mutex_);
        handler = overlay.pause_handler_;
    }
    if (handler && *handler) (*handler)(paused);
}

void set_overlay_thread_starter(OverlayController& overlay, OverlayThreadStarter starter) {
    // Takes effect at the next `begin_session` that finds no sink; a sink already in place is
    // kept.
    std::lock_guard lock(overlay.mutex_);
    overlay.starter_ = std::move(starter);
}

}  // namespace tovrel::computer_use_overlay
