#pragma once
// The waiting rule every runtime primitive shares: wait on a condition variable until the
// caller's condition holds, a steady-clock deadline passes or a stop is requested.

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tovrel::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

/// `from + duration`, held at the end of time instead of overflowing, so that a "forever"
/// duration such as nanoseconds::max() is safe to pass.
inline SteadyTime deadline_after(SteadyTime from, std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero() && duration > SteadyTime::max() - from)
        return SteadyTime::max();
    return from + duration;
}

namespace detail {

enum class WaitEnd { Ready, Timeout, Stopped };

/// Wakes up to two condition variables when a stop is requested. The callback takes the
/// waiter's mutex before notifying, so a stop requested between the waiter's last check and its
/// wait is never lost. Construct it before locking `mutex` (when the stop was already requested
/// the callback runs inside the constructor) and after the condition variables it wakes.
class StopWake {
  public:
    StopWake(const std::stop_token& stop, std::mutex& mutex, std::condition_variable& first,
             std::condition_variable* second = nullptr)
        : callback_(stop, Notify{&mutex, {&first, second}}) {}

  private:
    struct Notify {
        std::mutex* mutex;
        std::array<std::condition_variable*, 2> cvs;
        void operator()() const {
            // Taking and dropping the lock is what orders us after the waiter's check; notifying
            // after it lets the woken waiter take the lock at once. The condition variables
            // outlive this call: the waiter's StopWake is destroyed first, and that waits for a
            // running callback to return.
            { std::lock_guard guard(*mutex); }
            for (auto* cv : cvs)
                if (cv != nullptr) cv->notify_all();
        }
    };
    std::stop_callback<Notify> callback_;
};

/// Waits with `lock` held on entry and exit. `ready` is checked first, then the stop, then the
/// deadline, so a waiter whose condition holds is never told it timed out.
template <class Ready>
WaitEnd wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             const std::optional<SteadyTime>& deadline, const std::stop_token& stop, Ready ready) {
    for (;;) {
        if (ready()) return WaitEnd::Ready;
        if (stop.stop_requested()) return WaitEnd::Stopped;
        if (!deadline) {
            cv.wait(lock);
        } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
            if (ready()) return WaitEnd::Ready;
            return stop.stop_requested() ? WaitEnd::Stopped : WaitEnd::Timeout;
        }
    }
}

}  // namespace detail
}  // namespace tovrel::runtime
