#include "base/runtime/task_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace tovrel::runtime {

namespace {
constexpr std::string_view kTarget = "tovrel_lib::runtime";
}

namespace detail {

void report_task_exception(std::string_view what) {
    LOG_ERROR(kTarget, "A background task ended with an exception", log::display("error", what));
}

// An idle blocking thread waits on its own slot; a new blocking task is handed to exactly one
// of them, so two tasks can never both count on the same idle thread.
struct IdleSlot {
    std::condition_variable cv;
    TaskPool::Task task;
};

struct PoolState {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable thread_ended;
    std::deque<TaskPool::Task> queue;
    std::deque<TaskPool::Task> blocking_queue;  // waiting for one of the blocking threads
    std::vector<IdleSlot*> idle;                // most recently idle last
    std::size_t live_threads = 0;
    std::size_t blocking_threads = 0;
    std::size_t max_blocking_threads = 1;
    bool closed = false;
    std::chrono::milliseconds keep_alive{};
};

namespace {

void run(TaskPool::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        report_task_exception(e.what());
    } catch (...) {
        report_task_exception("unknown exception");
    }
}

// Refuses new tasks and tells every thread to end once the queued ones are done.
void close_locked(PoolState& s) {
    s.closed = true;
    s.work_ready.notify_all();
    for (auto* slot : s.idle) slot->cv.notify_one();
    s.idle.clear();
}

void thread_ended(PoolState& s) {
    if (--s.live_threads == 0) s.thread_ended.notify_all();
}

void worker_loop(const std::shared_ptr<PoolState>& state) {
    PoolState& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.work_ready.wait(lock, [&] { return s.closed || !s.queue.empty(); });
        if (s.queue.empty()) break;
        {
            TaskPool::Task task = std::move(s.queue.front());
            s.queue.pop_front();
            lock.unlock();
            run(task);
        }  // the task (and what it captured) is destroyed before the lock is taken again
        lock.lock();
    }
    thread_ended(s);
}

void blocking_loop(const std::shared_ptr<PoolState>& state, TaskPool::Task first) {
    PoolState& s = *state;
    run(first);
    first = nullptr;
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Queued work first, closed or not: a queued task runs as a spawned one would.
        if (!s.blocking_queue.empty()) {
            {
                TaskPool::Task task = std::move(s.blocking_queue.front());
                s.blocking_queue.pop_front();
                lock.unlock();
                run(task);
            }
            lock.lock();
            continue;
        }
        if (s.closed) break;
        IdleSlot slot;
        s.idle.push_back(&slot);
        slot.cv.wait_for(lock, s.keep_alive, [&] { return slot.task || s.closed; });
        if (!slot.task) {
            // Nobody handed us work: leave the idle list (closing already emptied it).
            std::erase(s.idle, &slot);
            break;
        }
        {
            TaskPool::Task task = std::move(slot.task);
            lock.unlock();
            run(task);
        }
        lock.lock();
    }
    --s.blocking_threads;
    thread_ended(s);
}

}  // namespace
}  // namespace detail

TaskPool::TaskPool(TaskPoolOptions options)
    : state_(std::make_shared<detail::PoolState>()),
      workers_(options.workers != 0 ? options.workers
                                    : std::max(2u, std::thread::hardware_concurrency())) {
    state_->keep_alive = options.blocking_keep_alive;
    state_->max_blocking_threads = std::max<std::size_t>(1, options.max_blocking_threads);
    for (std::size_t i = 0; i < workers_; ++i) {
        {
            std::lock_guard guard(state_->mutex);
            ++state_->live_threads;
        }
        std::thread([state = state_] { detail::worker_loop(state); }).detach();
    }
}

TaskPool::~TaskPool() {
    std::lock_guard guard(state_->mutex);
    detail::close_locked(*state_);
}

namespace {
void warn_closed() {
    LOG_WARN(kTarget, "A task was spawned after its pool closed; it will not run");
}
}  // namespace

void TaskPool::spawn(Task task) {
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->closed) {
            state_->queue.push_back(std::move(task));
            state_->work_ready.notify_one();
            return;
        }
    }
    warn_closed();
}

void TaskPool::spawn_blocking(Task task) {
    bool accepted = false;
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->closed) {
            if (!state_->idle.empty()) {
                detail::IdleSlot* slot = state_->idle.back();
                state_->idle.pop_back();
                slot->task = std::move(task);
                slot->cv.notify_one();
                return;
            }
            if (state_->blocking_threads >= state_->max_blocking_threads) {
                state_->blocking_queue.push_back(std::move(task));
                return;
            }
            // Counted before the thread exists, so that a shutdown from here on waits for it.
            ++state_->live_threads;
            ++state_->blocking_threads;
            accepted = true;
        }
    }
    if (!accepted) {
        warn_closed();
        return;
    }
    try {
        std::thread([state = state_, first = std::move(task)]() mutable {
            detail::blocking_loop(state, std::move(first));
        }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard guard(state_->mutex);
            --state_->blocking_threads;
            detail::thread_ended(*state_);
        }
        LOG_ERROR(kTarget, "Could not start a thread for a blocking task",
                  log::display("error", e.what()));
    }
}

bool TaskPool::shutdown(SteadyTime deadline) {
    std::unique_lock lock(state_->mutex);
    detail::close_locked(*state_);
    return state_->thread_ended.wait_until(lock, deadline,
                                           [&] { return state_->live_threads == 0; });
}

std::size_t TaskPool::blocking_thread_count() const {
    std::lock_guard guard(state_->mutex);
    return state_->blocking_threads;
}

struct WorkQueue::State {
    std::mutex mutex;
    std::deque<TaskPool::Task> tasks;
    std::size_t capacity = 1;
    std::size_t max_running = 1;
    std::size_t running = 0;  // pool tasks that take from the queue
};

WorkQueue::WorkQueue(TaskPool& pool, std::size_t max_running, std::size_t capacity)
    : pool_(pool), state_(std::make_shared<State>()) {
    state_->capacity = std::max<std::size_t>(1, capacity);
    state_->max_running = std::max<std::size_t>(1, max_running);
}

bool WorkQueue::try_post(TaskPool::Task task) {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->tasks.size() >= state_->capacity) return false;
        state_->tasks.push_back(std::move(task));
        if (state_->running >= state_->max_running) return true;
        ++state_->running;
    }
    // Each runner takes tasks until none waits, so a posted task never waits while fewer than
    // `max_running` run.
    pool_.spawn_blocking([state = state_] {
        std::unique_lock lock(state->mutex);
        while (!state->tasks.empty()) {
            {
                TaskPool::Task next = std::move(state->tasks.front());
                state->tasks.pop_front();
                lock.unlock();
                detail::run(next);
            }
            lock.lock();
        }
        --state->running;
    });
    return true;
}

}  // namespace tovrel::runtime
