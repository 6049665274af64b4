#pragma once
// Time as the system reads it: a steady clock for deadlines, a wall clock for what people see,
// and sleeps that end as soon as a stop is requested. Tests use ManualClock, whose time moves
// only when the test says so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "base/runtime/wait.hpp"

namespace tovrel::runtime {

enum class SleepResult { Completed, Stopped };

class Clock {
  public:
    virtual ~Clock() = default;

    virtual SteadyTime now() const = 0;
    virtual WallTime wall_now() const = 0;

    /// Sleeps until `deadline` on this clock. Returns Stopped as soon as `stop` is requested
    /// first; a deadline already reached is Completed even when a stop was requested.
    SleepResult sleep_until(SteadyTime deadline, const std::stop_token& stop = {}) {
        return do_sleep_until(deadline, stop);
    }
    SleepResult sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop = {}) {
        return do_sleep_until(deadline_after(now(), duration), stop);
    }

    /// `deadline` on the machine's steady clock, when this clock keeps the machine's time: a
    /// wait that blocks on something else can then bound itself without a timer. None when time
    /// moves only as this clock says (a ManualClock); such a wait sleeps on the clock instead.
    virtual std::optional<SteadyTime> machine_deadline(SteadyTime) const { return std::nullopt; }

  private:
    virtual SleepResult do_sleep_until(SteadyTime deadline, const std::stop_token& stop) = 0;
};

/// The real clocks of the machine. It has no state: the composition root makes the one the
/// program runs on, and a test makes its own.
class SystemClock final : public Clock {
  public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    std::optional<SteadyTime> machine_deadline(SteadyTime deadline) const override {
        return deadline;
    }

  private:
    SleepResult do_sleep_until(SteadyTime deadline, const std::stop_token& stop) override;
};

/// A clock for tests. Steady and wall time move together, and only through `advance`; a
/// sleeper wakes once time has reached its deadline.
class ManualClock final : public Clock {
  public:
    /// Wall time starts at 2025-01-01T00:00:00Z unless given.
    explicit ManualClock(std::optional<WallTime> wall_start = std::nullopt);

    SteadyTime now() const override;
    WallTime wall_now() const override;

    /// Moves both clocks forward and wakes every sleeper whose deadline has been reached.
    void advance(std::chrono::nanoseconds duration);
    /// Sets the wall clock alone, as when the user changes the system time.
    void set_wall(WallTime wall);

    /// How many threads are blocked in a sleep on this clock right now.
    std::size_t sleepers() const;
    /// Blocks (in real time, at most `real_limit`) until exactly `count` threads are blocked in
    /// a sleep, so a test can advance time knowing who is asleep. False when the limit passed.
    bool wait_for_sleepers(std::size_t count,
                           std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
    /// Blocks (in real time, at most `real_limit`) until a thread sleeps until exactly
    /// `deadline`, so a test can tell which of several waits a thread has reached.
    bool wait_for_sleeper_until(
        SteadyTime deadline, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
    /// Blocks (in real time, at most `real_limit`) until no sleeper's deadline has been reached:
    /// every thread the last `advance` woke has gone back to sleep for a later deadline or left
    /// the clock. Unlike waiting for zero sleepers, a thread that sleeps again at once is seen.
    bool wait_for_woken(std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

  private:
    SleepResult do_sleep_until(SteadyTime deadline, const std::stop_token& stop) override;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SteadyTime now_;
    WallTime wall_;
    std::size_t sleepers_ = 0;
    std::multiset<SteadyTime> deadlines_;  // of the sleepers
};

/// A stop token that is requested when `clock` reaches `deadline` or when `parent` is stopped.
/// It lets any wait that takes a stop token (channels, the semaphore, sleeps) be bounded by a
/// Clock, so that tests drive those time-outs with a ManualClock. It keeps one thread asleep on
/// the clock until the stop; the destructor requests the stop and joins that thread.
class ClockDeadline {
  public:
    ClockDeadline(Clock& clock, SteadyTime deadline, const std::stop_token& parent = {});
    ~ClockDeadline();
    ClockDeadline(const ClockDeadline&) = delete;
    ClockDeadline& operator=(const ClockDeadline&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    /// True when the deadline, not the parent, requested the stop.
    bool expired() const { return expired_.load(std::memory_order_acquire); }

  private:
    struct Forward {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };

    std::stop_source source_;
    std::atomic<bool> expired_{false};
    std::optional<std::stop_callback<Forward>> forward_;
    std::thread timer_;  // last: joined before the members it uses go away
};

}  // namespace tovrel::runtime
