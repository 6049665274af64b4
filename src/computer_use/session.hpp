#pragma once
// What lets a long action stop at once: the token every action carries, the test it makes
// between its steps, and a sleep that wakes as soon as the user stops or pauses the agent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/runtime.hpp"
#include "computer_use/error.hpp"

namespace tovrel::computer_use {

inline constexpr std::string_view kStoppedByUser =
    "Stopped by user. Tovrel ended desktop control immediately.";
inline constexpr std::string_view kPausedByUser =
    "Paused by user. Click Resume on the Tovrel bar to continue.";

/// Wakes every sleeper of a session when its stop generation or pause flag changes. Each
/// `notify` ends the tokens handed out so far; a sleeper takes a fresh token before it tests
/// the session, so a change made after the test always wakes it.
class SessionSignal {
  public:
    std::stop_token token() const;
    void notify();

  private:
    mutable std::mutex mutex_;
    std::stop_source source_;
};

struct SessionToken {
    std::shared_ptr<std::atomic<std::uint64_t>> stop_generation;
    std::shared_ptr<std::atomic<bool>> session_paused;
    /// `stop_generation` when the action was queued.
    std::uint64_t captured_generation = 0;
    std::shared_ptr<SessionSignal> signal;

    /// A token of its own counter, flag and signal: it never reports an interruption.
    static SessionToken fresh();
};

/// Stopped since the action was queued (wins over a pause), or paused: ComputerUseError::
/// Interrupted with the matching sentence.
std::expected<void, ComputerUseError> session_interruption(const SessionToken& token);

/// Sleeps `duration` on `clock`, testing the session before every slice of at most 25 ms and
/// once after the last; a stop or pause wakes it at once through the token's signal.
std::expected<void, ComputerUseError> interruptible_sleep(runtime::Clock& clock,
                                                          std::chrono::nanoseconds duration,
                                                          const SessionToken& token);

/// Seconds from 0 to 30 (negative zero counts as zero) as whole nanoseconds, the exact value
/// rounded half to even; anything else is ComputerUseError::Backend naming the value.
std::expected<std::chrono::nanoseconds, ComputerUseError> validate_duration(double seconds);

/// The longest duration an action may ask for, in seconds.
inline constexpr double kMaxDurationSeconds = 30;

}  // namespace tovrel::computer_use
