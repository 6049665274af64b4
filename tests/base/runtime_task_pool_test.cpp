/*
 * Exercises a task pool with worker threads and separate threads for blocking tasks, and two
 * bounded queues that run their tasks on those blocking threads. Tasks report back through join
 * handles or through local variables they capture by reference. Gates hold tasks at a known point,
 * so that the tests can check counts, order and refusals while the tasks are still inside. The
 * tests usually end with a successful `shutdown`, which waits for the tasks to finish before the
 * locals they refer to go away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that are expected to succeed: a lost task then shows up as a failed check
// instead of a test that hangs.
constexpr auto kHang = 30s;

// Turns a duration into the absolute steady-clock deadline that `shutdown` and `join_until` take.
SteadyTime soon(std::chrono::milliseconds d = kHang) {
    return std::chrono::steady_clock::now() + d;
}

TEST(TaskPool, RunsSpawnedTasksAndReturnsResultsThroughHandles) {
    TaskPool pool({.workers = 2});
    EXPECT_EQ(pool.worker_count(), 2u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) pool.spawn([&ran] { ++ran; });
    auto answer = pool.spawn_joinable([] { return std::string("forty-two"); });
    auto blocking = pool.spawn_blocking_joinable([] { return 7; });
    auto nothing = pool.spawn_joinable([] {});

    EXPECT_EQ(answer.join_for(kHang), "forty-two");
    EXPECT_EQ(blocking.join_for(kHang), 7);
    EXPECT_TRUE(nothing.join_for(kHang).has_value());
    EXPECT_EQ(answer.join().error().kind, JoinErrorKind::Cancelled);  // already taken
    ASSERT_TRUE(pool.shutdown(soon()));
    // These tasks have no handles; the successful shutdown is what guarantees that all 50 have run
    // before the count is read.
    EXPECT_EQ(ran.load(), 50);
}

TEST(TaskPool, AnEscapingExceptionIsLoggedAndTheWorkersCarryOn) {
    // Declared before the pool, so it is still capturing when the pool object is destroyed.
    log::ScopedCapture capture;
    TaskPool pool({.workers = 1});
    // Without a handle, the log is the only place where this failure shows.
    pool.spawn([] { throw std::runtime_error("disk on fire"); });
    auto failed = pool.spawn_joinable([]() -> int { throw std::logic_error("bad state"); });
    // An `int` has no `what()`, so both the handle and the log get a fixed text instead.
    auto odd = pool.spawn_blocking_joinable([] { throw 17; });
    auto after = pool.spawn_joinable([] { return 1; });

    const auto f = failed.join_for(kHang);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, JoinErrorKind::Failed);
    EXPECT_EQ(f.error().message, "bad state");
    EXPECT_EQ(odd.join_for(kHang).error().message, "unknown exception");
    EXPECT_EQ(after.join_for(kHang), 1);  // the single worker survived both exceptions
    ASSERT_TRUE(pool.shutdown(soon()));

    for (const char* what : {"disk on fire", "bad state", "unknown exception"}) {
        EXPECT_TRUE(capture.contains(
            std::string("ERROR tovrel_lib::runtime: A background task ended with an exception "
                        "error=") +
            what))
            << what;
    }
}

// A gate that tasks wait at until the test opens it.
class Gate {
  public:
    // The gate stays open, so a task that arrives after this call passes straight through.
    void open() {
        std::lock_guard guard(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns false if the gate is still shut after `kHang`. Tasks pass that result on through
    // their handles, so a gate that was not opened in time fails the test.
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHang, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(TaskPool, BlockingTasksDoNotWaitForEachOther) {
    // More blocking tasks than workers, each waiting for all the others to start: this only
    // finishes when every one has a thread of its own.
    TaskPool pool({.workers = 1});
    constexpr int kTasks = 12;
    std::atomic<int> started{0};
    Gate all_started;
    std::vector<JoinHandle<bool>> handles;
    for (int i = 0; i < kTasks; ++i) {
        handles.push_back(pool.spawn_blocking_joinable([&] {
            // The increments give distinct values, so exactly one task sees 12 and opens the gate
            // for the others.
            if (++started == kTasks) all_started.open();
            return all_started.wait();
        }));
    }
    for (auto& h : handles) EXPECT_EQ(h.join_for(kHang), true);

    // Idle blocking threads are reused: a second round runs as well.
    auto again = pool.spawn_blocking_joinable([] { return 2; });
    EXPECT_EQ(again.join_for(kHang), 2);
    ASSERT_TRUE(pool.shutdown(soon()));
}

TEST(TaskPool, BlockingTasksBeyondTheBoundWaitInOrderForAThread) {
    for (const int bound : {1, 3}) {
        TaskPool pool({.workers = 1, .max_blocking_threads = std::size_t(bound)});
        constexpr int kTasks = 6;
        Gate all_bound_running;
        Gate gate;
        std::mutex mutex;
        std::vector<int> order;
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::vector<JoinHandle<bool>> handles;
        for (int i = 0; i < kTasks; ++i) {
            handles.push_back(pool.spawn_blocking_joinable([&, i] {
                const int now = ++running;
                // Raises `most` to `now` unless it is already as high. A failed exchange reloads
                // `seen`: with `now` 2 and `seen` 1, if another thread stores 3 first, `seen`
                // becomes 3 and the loop ends.
                for (int seen = most.load();
                     now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                if (now == bound) all_bound_running.open();
                {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                }
                const bool opened = gate.wait();
                --running;
                return opened;
            }));
        }
        // Threads are counted when a task is handed to one, so the bound holds at once.
        EXPECT_EQ(pool.blocking_thread_count(), std::size_t(bound)) << bound;
        // Waits until `bound` tasks are inside together. Opening the gate earlier could let tasks
        // finish one by one, and `most` might then stay below the bound.
        ASSERT_TRUE(all_bound_running.wait());
        gate.open();
        for (auto& h : handles) EXPECT_EQ(h.join_for(kHang), true);
        EXPECT_EQ(most.load(), bound);
        // With three threads, tasks started in order may still reach the mutex in another order,
        // so the exact sequence is checked for a single thread only.
        if (bound == 1) {
            EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        }
        EXPECT_EQ(order.size(), std::size_t{kTasks});
        ASSERT_TRUE(pool.shutdown(soon()));
    }
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrderAndRefusesBeyondItsCapacity) {
    TaskPool pool({.workers = 1});
    SerialQueue queue(pool, 3);
    Gate gate;
    Gate first_started;
    Gate last_done;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto task = [&](int i) {
        return [&, i] {
            // With tasks run one at a time the count goes from 0 to 1 and back, so a 2 proves that
            // two were inside together.
            if (++running > 1) overlapped = true;
            if (i == 0) {
                first_started.open();
                (void)gate.wait();
            }
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --running;
            // Comes after the task has recorded itself, so with tasks in order all four entries
            // are there when the test wakes.
            if (i == 3) last_done.open();
        };
    };
    ASSERT_TRUE(queue.try_post(task(0)));
    // Task 0 must be known to be running, not waiting, before the three places are filled.
    ASSERT_TRUE(first_started.wait());
    // The first one runs; three wait, and a fourth finds no room.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.try_post(task(i))) << i;
    EXPECT_FALSE(queue.try_post(task(99)));
    EXPECT_EQ(pool.blocking_thread_count(), 1u);
    gate.open();
    ASSERT_TRUE(last_done.wait());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    }
    EXPECT_FALSE(overlapped.load());
    // Drained queues start again on the next post.
    Gate later;
    EXPECT_TRUE(queue.try_post([&] { later.open(); }));
    EXPECT_TRUE(later.wait());
    // `later.wait()` can return while the task is still leaving `open()`. Shutdown waits for the
    // task to end before the gates are destroyed.
    ASSERT_TRUE(pool.shutdown(soon()));
}

TEST(WorkQueue, RunsUpToItsBoundAtOnceStartsTheRestInOrderAndRefusesBeyondItsCapacity) {
    TaskPool pool({.workers = 1});
    // Two tasks may run at once and two more may wait, so four fit in all.
    WorkQueue queue(pool, 2, 2);
    Gate release[4];
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;
    int running = 0;
    int most = 0;
    auto task = [&](int i) {
        return [&, i] {
            {
                std::lock_guard lock(mutex);
                started.push_back(i);
                // `running` and `most` are plain integers, so they are touched only under the
                // mutex while tasks run.
                most = std::max(most, ++running);
                changed.notify_all();
            }
            (void)release[i].wait();
            std::lock_guard lock(mutex);
            --running;
        };
    };
    const auto started_count = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHang, [&] { return started.size() >= count; });
    };
    ASSERT_TRUE(queue.try_post(task(0)));
    ASSERT_TRUE(queue.try_post(task(1)));
    // Neither gate is open yet, so a count of two means that both tasks are running at the same
    // time.
    ASSERT_TRUE(started_count(2)) << "the second task waited for the first";
    // Two run; two wait, and a fifth finds no room.
    EXPECT_TRUE(queue.try_post(task(2)));
    EXPECT_TRUE(queue.try_post(task(3)));
    EXPECT_FALSE(queue.try_post([] {}));
    EXPECT_EQ(pool.blocking_thread_count(), 2u);
    // Whichever ends, the longest waiter takes its place, while the other still runs.
    release[1].open();
    // Task 1 has ended while 0 is still held, so the third start is task 2. Opening gate 0 then
    // makes room for task 3.
    ASSERT_TRUE(started_count(3));
    release[0].open();
    ASSERT_TRUE(started_count(4));
    release[2].open();
    release[3].open();
    // Once this succeeds the tasks have ended, and the results below can be read without the
    // mutex.
    ASSERT_TRUE(pool.shutdown(soon()));
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(most, 2);
}

TEST(TaskPool, ShutdownWaitsForRunningTasksWithinItsDeadline) {
    log::ScopedCapture capture;
    TaskPool pool({.workers = 2});
    Gate gate;
    auto stuck = pool.spawn_blocking_joinable([&gate] { return gate.wait(); });
    auto queued = pool.spawn_joinable([] { return 3; });

    // Running out of time still closes the pool to new tasks, but the running one carries on and a
    // later call can wait for it again.
    EXPECT_FALSE(pool.shutdown(soon(20ms)));  // the blocking task still runs
    // A timeout does not use up the handle: the same one delivers the result at the end of the
    // test.
    EXPECT_EQ(stuck.join_until(soon(1ms)).error().kind, JoinErrorKind::Timeout);
    // A refused task still yields a handle, and joining it reports the cancellation rather than
    // waiting for the limit.
    auto late = pool.spawn_joinable([] { return 4; });
    EXPECT_EQ(late.join_for(kHang).error().kind, JoinErrorKind::Cancelled);
    EXPECT_TRUE(capture.contains("A task was spawned after its pool closed"));

    gate.open();
    EXPECT_TRUE(pool.shutdown(soon()));
    EXPECT_EQ(stuck.join(), true);
    EXPECT_EQ(queued.join(), 3);
}

TEST(TaskPool, DestroyingThePoolNeitherWaitsForNorBreaksARunningTask) {
    // Held in an optional so that the pool can be destroyed in the middle of the test, while both
    // handles live on.
    std::optional<TaskPool> pool(TaskPoolOptions{.workers = 1});
    Gate gate;
    auto running = pool->spawn_blocking_joinable([&gate] { return gate.wait(); });
    auto queued = pool->spawn_joinable([] { return 5; });
    pool.reset();  // returns at once although a task is still running
    // The task may still have been queued when the pool went away; it runs all the same, and its
    // handle still gets the result.
    EXPECT_EQ(queued.join_for(kHang), 5);
    gate.open();
    EXPECT_EQ(running.join_for(kHang), true);
}

}  // namespace
}  // namespace tovrel::runtime
