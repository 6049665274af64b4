#pragma once
// A counting semaphore that serves waiters strictly in the order they arrived. A released
// permit goes straight to the longest waiter, so no later arrival (not even try_acquire) can
// take it first.

#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/runtime/wait.hpp"

namespace tovrel::runtime {

enum class AcquireError { Timeout, Stopped };

std::string_view describe(AcquireError error);
inline std::string log_display(AcquireError error) {
    return std::string(describe(error));
}

class FifoSemaphore {
    struct State;

  public:
    /// One permit, given back when the object is destroyed or `release` is called. It may
    /// outlive the semaphore it came from.
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release();
        explicit operator bool() const { return state_ != nullptr; }

      private:
        friend class FifoSemaphore;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit FifoSemaphore(std::size_t permits);
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    /// Waits in line until a permit is handed over or `stop` is requested.
    std::expected<Permit, AcquireError> acquire(const std::stop_token& stop = {});
    /// As `acquire`, giving up at `deadline`. A waiter that gives up leaves the line; the
    /// others keep their places.
    std::expected<Permit, AcquireError> acquire_until(SteadyTime deadline,
                                                      const std::stop_token& stop = {});
    /// A permit when one is free and nobody is waiting.
    std::optional<Permit> try_acquire();

    std::size_t available() const;
    /// How many threads are waiting in line.
    std::size_t waiting() const;

  private:
    std::expected<Permit, AcquireError> acquire_impl(const std::optional<SteadyTime>& deadline,
                                                     const std::stop_token& stop);

    struct Waiter {
        std::condition_variable cv;
        bool granted = false;
    };
    struct State {
        mutable std::mutex mutex;
        std::size_t available = 0;
        // Free permits exist only while nobody waits: a release hands its permit to the front.
        std::list<Waiter*> line;
    };

    std::shared_ptr<State> state_;
};

}  // namespace tovrel::runtime
