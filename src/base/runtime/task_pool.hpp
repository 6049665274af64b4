#pragma once
// Threads for background work. `spawn` runs short tasks on a fixed set of workers;
// `spawn_blocking` runs work that may block on a thread of its own (idle ones are reused for a
// while), up to a bound: beyond it blocking tasks wait in order for a thread to come free, so
// a flood of blocking work cannot start a thread per task. Tasks are fire-and-forget; the
// *_joinable forms return a JoinHandle.
//
// An exception that escapes a task is logged and never ends the process. Pool threads are
// detached and keep the pool's state alive, so a pool destroyed (or a process exiting) while
// tasks still run neither waits for them nor pulls state from under them.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/runtime/channel.hpp"

namespace tovrel::runtime {

enum class JoinErrorKind {
    Timeout,    // the task had not finished by the deadline; the handle can wait again
    Stopped,    // the stop token was triggered first
    Failed,     // the task ended with an exception; `message` holds its text
    Cancelled,  // the task never ran (the pool had shut down) or its result was already taken
};

struct JoinError {
    JoinErrorKind kind;
    std::string message;
};

/// The result of a task spawned with a handle.
template <class R>
class JoinHandle {
  public:
    using Outcome = std::expected<R, std::string>;  // the error is the exception's text

    explicit JoinHandle(OneShotReceiver<Outcome> receiver) : receiver_(std::move(receiver)) {}

    std::expected<R, JoinError> join(const std::stop_token& stop = {}) {
        return finish(receiver_.recv(stop));
    }
    std::expected<R, JoinError> join_until(SteadyTime deadline, const std::stop_token& stop = {}) {
        return finish(receiver_.recv_until(deadline, stop));
    }
    std::expected<R, JoinError> join_for(std::chrono::nanoseconds timeout,
                                         const std::stop_token& stop = {}) {
        return finish(receiver_.recv_for(timeout, stop));
    }

  private:
    static std::expected<R, JoinError> finish(RecvResult<Outcome> received) {
        if (!received) {
            switch (received.error()) {
                case RecvError::Timeout:
                    return std::unexpected(
                        JoinError{JoinErrorKind::Timeout, "the task is still running"});
                case RecvError::Stopped:
                    return std::unexpected(
                        JoinError{JoinErrorKind::Stopped, "stopped while waiting"});
                case RecvError::Empty:
                case RecvError::Closed:
                    break;
            }
            return std::unexpected(
                JoinError{JoinErrorKind::Cancelled, "the task never ran or was already joined"});
        }
        if (!*received) return std::unexpected(JoinError{JoinErrorKind::Failed, received->error()});
        if constexpr (std::is_void_v<R>) {
            return {};
        } else {
            return std::move(**received);
        }
    }

    OneShotReceiver<Outcome> receiver_;
};

namespace detail {

/// Logs an exception that escaped a task.
void report_task_exception(std::string_view what);

/// Runs `fn`, turning an escaping exception into its text (and a log line).
template <class R, class Fn>
std::expected<R, std::string> run_catching(Fn& fn) {
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const std::exception& e) {
        report_task_exception(e.what());
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        report_task_exception("unknown exception");
        return std::unexpected(std::string("unknown exception"));
    }
}

struct PoolState;

}  // namespace detail

struct TaskPoolOptions {
    /// Worker threads for `spawn`; 0 means one per processor (at least two).
    std::size_t workers = 0;
    /// How long an idle blocking thread waits for more work before it ends.
    std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
    /// The most threads that run blocking tasks at once (at least one).
    std::size_t max_blocking_threads = kDefaultBlockingThreads;

    static constexpr std::size_t kDefaultBlockingThreads = 64;
};

class TaskPool {
  public:
    using Task = std::move_only_function<void()>;

    explicit TaskPool(TaskPoolOptions options = {});
    /// Closes the pool without waiting: queued tasks still run, on threads that end afterwards.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    /// Queues a short task for the workers. Dropped (with a warning) once the pool is closed.
    void spawn(Task task);
    /// Runs a task that may block on a thread of its own, or queues it until one of the
    /// `max_blocking_threads` comes free.
    void spawn_blocking(Task task);

    template <class F>
    auto spawn_joinable(F&& fn) {
        auto [task, handle] = with_handle(std::forward<F>(fn));
        spawn(std::move(task));
        return std::move(handle);
    }
    template <class F>
    auto spawn_blocking_joinable(F&& fn) {
        auto [task, handle] = with_handle(std::forward<F>(fn));
        spawn_blocking(std::move(task));
        return std::move(handle);
    }

    /// Closes the pool and waits until every queued and running task is done and every pool
    /// thread has ended, or until `deadline`. True when everything ended in time.
    bool shutdown(SteadyTime deadline);

    std::size_t worker_count() const { return workers_; }
    /// The threads that run blocking tasks now, busy or idle.
    std::size_t blocking_thread_count() const;

  private:
    template <class F>
    static auto with_handle(F&& fn) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        static_assert(!std::is_reference_v<R>, "a joinable task returns a value, not a reference");
        OneShot<typename JoinHandle<R>::Outcome> shot;
        Task task = [fn = std::forward<F>(fn), tx = std::move(shot.sender)]() mutable {
            (void)tx.send(detail::run_catching<R>(fn));
        };
        return std::pair{std::move(task), JoinHandle<R>(std::move(shot.receiver))};
    }

    std::shared_ptr<detail::PoolState> state_;
    std::size_t workers_;
};

/// Tasks that start in the order they were posted, on a pool's blocking threads: at most
/// `max_running` run at once, each on a thread of its own, and none hold a thread while nothing
/// waits. At most `capacity` tasks wait to start; the queue outlives this handle until they
/// have run.
class WorkQueue {
  public:
    WorkQueue(TaskPool& pool, std::size_t max_running, std::size_t capacity);
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    /// Queues `task`; false (and the task dropped) when `capacity` tasks already wait.
    bool try_post(TaskPool::Task task);

  private:
    struct State;
    TaskPool& pool_;
    std::shared_ptr<State> state_;
};

/// Tasks that run one after another, in the order they were posted: a work queue that runs
/// one at a time.
class SerialQueue : public WorkQueue {
  public:
    SerialQueue(TaskPool& pool, std::size_t capacity) : WorkQueue(pool, 1, capacity) {}
};

}  // namespace tovrel::runtime
