/*
 * Implements sleeping on real time and on hand-moved time, plus a timer thread that turns a clock
 * deadline into a stop request. ManualClock keeps its state under one mutex and uses one condition
 * variable both for sleepers and for tests watching them, so each change they wait on notifies
 * all. ClockDeadline runs its sleep on whichever clock it is given, and that clock must outlive
 * it.
 */
#include "base/runtime/clock.hpp"

namespace tovrel::runtime {

SleepResult SystemClock::do_sleep_until(SteadyTime deadline, const std::stop_token& stop) {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_until(deadline);
        return SleepResult::Completed;
    }
    std::mutex mutex;
    std::condition_variable cv;
    // Declared before the lock, so it is destroyed only after the mutex is released.
    detail::StopWake wake(stop, mutex, cv);
    std::unique_lock lock(mutex);
    const auto end = detail::wait(lock, cv, deadline, stop,
                                  [&] { return std::chrono::steady_clock::now() >= deadline; });
    return end == detail::WaitEnd::Stopped ? SleepResult::Stopped : SleepResult::Completed;
}

ManualClock::ManualClock(std::optional<WallTime> wall_start)
    : now_(SteadyTime(std::chrono::hours(1))),
      wall_(wall_start.value_or(WallTime(std::chrono::seconds(1735689600)))) {}

SteadyTime ManualClock::now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

WallTime ManualClock::wall_now() const {
    std::lock_guard guard(mutex_);
    return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard guard(mutex_);
    now_ += duration;
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
    changed_.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
    std::lock_guard guard(mutex_);
    // No notification is needed, since no wait here depends on wall time.
    wall_ = wall;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard guard(mutex_);
    return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real_limit, [&] { return sleepers_ == count; });
}

bool ManualClock::wait_for_sleeper_until(SteadyTime deadline,
                                         std::chrono::milliseconds real_limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real_limit, [&] { return deadlines_.contains(deadline); });
}

bool ManualClock::wait_for_woken(std::chrono::milliseconds real_limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real_limit,
                             [&] { return deadlines_.empty() || *deadlines_.begin() > now_; });
}

SleepResult ManualClock::do_sleep_until(SteadyTime deadline, const std::stop_token& stop) {
    detail::StopWake wake(stop, mutex_, changed_);
    std::unique_lock lock(mutex_);
    // Checked before the stop, so a reached deadline wins over a requested stop.
    if (now_ >= deadline) return SleepResult::Completed;
    if (stop.stop_requested()) return SleepResult::Stopped;
    ++sleepers_;
    const auto mine = deadlines_.insert(deadline);
    changed_.notify_all();
    const auto end =
        detail::wait(lock, changed_, std::nullopt, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    // Erasing by iterator removes this sleeper's entry alone; erasing by value would drop every
    // sleeper sharing the deadline.
    deadlines_.erase(mine);
    changed_.notify_all();
    return end == detail::WaitEnd::Ready ? SleepResult::Completed : SleepResult::Stopped;
}

ClockDeadline::ClockDeadline(Clock& clock, SteadyTime deadline, const std::stop_token& parent) {
    // A parent already stopped runs the callback right here, before the timer thread starts, and
    // the token check in the thread then keeps expired_ false.
    if (parent.stop_possible()) forward_.emplace(parent, Forward{&source_});
    timer_ = std::thread([this, &clock, deadline] {
        // Sleeping on our own token ends the timer as soon as the parent stops, so a deadline
        // reached after that is not reported as the cause.
        const auto token = source_.get_token();
        if (clock.sleep_until(deadline, token) == SleepResult::Completed &&
            !token.stop_requested()) {
            // Stored before the stop is requested, so a waiter woken by that request already sees
            // expired() as true.
            expired_.store(true, std::memory_order_release);
            source_.request_stop();
        }
    });
}

ClockDeadline::~ClockDeadline() {
    // Must precede the join, which would otherwise last until the clock reached the deadline.
    source_.request_stop();
    timer_.join();
}

}  // namespace tovrel::runtime
