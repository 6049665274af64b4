/*
 * Passes power events from a test's thread to the thread that sits in `run`. `inject` queues an
 * event, `run` takes them in order and calls the handler, and `stop` ends the loop. One condition
 * variable serves both the loop and the waiting test, so changes notify all waiters.
 */
#pragma once
// Announcements a test injects; `fail_next_run` makes the listening fail as an absent bus does.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/power_events.hpp"

namespace tovrel::platform::sim {

class SimPowerEvents final : public PowerEventsPort {
  public:
    std::expected<void, std::string> run(const std::function<void(PowerEvent)>& on_event) override {
        std::unique_lock lock(mutex_);
        // The error is not used up: once set, later runs fail with it too.
        if (fail_) return std::unexpected(*fail_);
        running_ = true;
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
            // Stopping is checked before the queue, so events still queued are not delivered. The
            // flag is never reset, so a run begun after `stop` returns at once.
            if (stopped_) break;
            const PowerEvent event = queue_.front();
            queue_.pop_front();
            // The handler runs unlocked, so it may call `inject` or `stop` itself.
            lock.unlock();
            on_event(event);
            lock.lock();
            // Counted after the handler returns, so `wait_delivered` also guarantees that its
            // effects are done. The count is a running total, not one per wait.
            ++delivered_;
            changed_.notify_all();
        }
        running_ = false;
        return {};
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    void inject(PowerEvent event) {
        std::lock_guard lock(mutex_);
        queue_.push_back(event);
        changed_.notify_all();
    }
    void fail_runs(std::string error) {
        std::lock_guard lock(mutex_);
        fail_ = std::move(error);
    }
    /// Waits (at most `bound`) until `count` events were handed over and handled.
    bool wait_delivered(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return delivered_ >= count; });
    }
    bool wait_running(std::chrono::seconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return running_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PowerEvent> queue_;
    std::optional<std::string> fail_;
    bool stopped_ = false;
    bool running_ = false;
    std::size_t delivered_ = 0;
};

}  // namespace tovrel::platform::sim
