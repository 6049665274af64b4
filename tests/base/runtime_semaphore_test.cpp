/*
 * Exercises a semaphore that hands its permits to waiting threads in arrival order. A permit moves
 * between owners and goes back when it is released or destroyed. The queueing tests hold the only
 * permit, line up waiters behind it, then release it and check who was served. They order their
 * steps by polling the `waiting()` count, so a thread is known to be in the queue before the test
 * goes on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; false after a bound no healthy run comes near.
template <class Pred>
bool eventually(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    // The condition is tested before the clock, so one that already holds returns at once without
    // sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(FifoSemaphore, TryAcquireTakesOnlyWhatIsFree) {
    for (std::size_t permits : {0u, 1u, 3u}) {
        FifoSemaphore sem(permits);
        std::vector<FifoSemaphore::Permit> held;
        for (std::size_t i = 0; i < permits; ++i) {
            auto p = sem.try_acquire();
            ASSERT_TRUE(p.has_value());
            held.push_back(std::move(*p));
        }
        EXPECT_FALSE(sem.try_acquire().has_value());
        // A deadline already past gives an immediate timeout instead of a wait, also when the
        // semaphore started with no permits.
        EXPECT_EQ(sem.acquire_until(std::chrono::steady_clock::now() - 1ms).error(),
                  AcquireError::Timeout);
        held.clear();
        EXPECT_EQ(sem.available(), permits);
    }
}

TEST(FifoSemaphore, PermitsReturnOnceAndMayOutliveTheSemaphore) {
    std::optional<FifoSemaphore::Permit> kept;
    {
        FifoSemaphore sem(1);
        auto permit = sem.acquire();
        ASSERT_TRUE(permit.has_value());
        FifoSemaphore::Permit moved = std::move(*permit);
        permit->release();  // moved-from: gives back nothing
        EXPECT_EQ(sem.available(), 0u);
        // Only the first of these two calls gives a permit back; otherwise the count below would
        // be 2.
        moved.release();
        moved.release();
        EXPECT_EQ(sem.available(), 1u);
        kept = sem.try_acquire();
        ASSERT_TRUE(kept.has_value());
    }
    kept.reset();  // the state it returns to outlived the semaphore object
}

// Threads queue one at a time behind a held permit; each records its turn when served.
class Line {
  public:
    explicit Line(FifoSemaphore& sem) : sem_(sem) {}

    // Starts waiter `id` and returns once it is in the queue (or, with a deadline, may already
    // have left it): every waiter that has not returned is then in line.
    void join(int id, std::optional<SteadyTime> deadline = {}, std::stop_token stop = {}) {
        waiters_.push_back(std::async(std::launch::async, [this, id, deadline, stop] {
            auto permit = deadline ? sem_.acquire_until(*deadline, stop) : sem_.acquire(stop);
            if (!permit) return std::optional(permit.error());
            // The guard is declared after the permit, so on return the mutex is unlocked first and
            // the permit passed on last. With a single permit, an id is therefore recorded before
            // the next waiter can be served.
            std::lock_guard guard(mutex_);
            served_.push_back(id);
            return std::optional<AcquireError>();
        }));
        // Fetched futures are no longer valid and finished ones are ready, so neither counts as
        // pending. With 1 and 2 in line, joining 3 ends when `waiting()` is 3, or 2 if waiter 3
        // has already timed out.
        ASSERT_TRUE(eventually([&] {
            const auto pending = std::ranges::count_if(waiters_, [](auto& w) {
                return w.valid() && w.wait_for(0s) != std::future_status::ready;
            });
            return sem_.waiting() == std::size_t(pending);
        }));
    }
    std::vector<std::future<std::optional<AcquireError>>>& waiters() { return waiters_; }
    std::vector<int> served() {
        for (auto& w : waiters_)
            if (w.valid()) w.wait();
        std::lock_guard guard(mutex_);
        return served_;
    }

  private:
    FifoSemaphore& sem_;
    std::mutex mutex_;
    std::vector<int> served_;
    // Declared last so that it is destroyed first: the futures' destructors wait for their
    // threads, which still use the mutex and the list above.
    std::vector<std::future<std::optional<AcquireError>>> waiters_;
};

TEST(FifoSemaphore, ServesWaitersInArrivalOrder) {
    FifoSemaphore sem(1);
    auto first = sem.acquire();
    ASSERT_TRUE(first);
    Line line(sem);
    for (int id = 1; id <= 6; ++id) line.join(id);
    first->release();
    EXPECT_EQ(line.served(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, AWaiterThatGivesUpLeavesTheOthersInOrder) {
    FifoSemaphore sem(1);
    auto held = sem.acquire();
    ASSERT_TRUE(held);
    Line line(sem);
    std::stop_source stop;
    line.join(1);
    line.join(2, std::nullopt, stop.get_token());
    line.join(3, std::chrono::steady_clock::now() + 20ms);
    line.join(4);

    stop.request_stop();
    EXPECT_EQ(line.waiters()[1].get(), AcquireError::Stopped);
    EXPECT_EQ(line.waiters()[2].get(), AcquireError::Timeout);
    // Giving up took 2 and 3 out of the queue, which leaves 1 and 4.
    EXPECT_EQ(sem.waiting(), 2u);

    held->release();
    EXPECT_EQ(line.served(), (std::vector<int>{1, 4}));
}

TEST(FifoSemaphore, TryAcquireCannotJumpTheLine) {
    FifoSemaphore sem(1);
    auto held = sem.acquire();
    ASSERT_TRUE(held);
    std::promise<void> release_it;
    auto waiter = std::async(std::launch::async, [&] {
        auto p = sem.acquire();
        // Keeps the permit until the test has tried to take it. `p` is destroyed before the future
        // becomes ready, so the permit is free again once `waiter.get()` returns.
        release_it.get_future().wait();
        return p.has_value();
    });
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    held->release();
    // The permit went to the waiter even if it has not woken yet.
    EXPECT_FALSE(sem.try_acquire().has_value());
    release_it.set_value();
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(sem.try_acquire().has_value());
}

}  // namespace
}  // namespace tovrel::runtime
