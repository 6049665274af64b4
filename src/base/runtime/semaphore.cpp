/*
 * Takes and hands back permits, with the counts and the line kept in one shared State under its
 * mutex. acquire and acquire_until both go through acquire_impl, which takes a free permit at once
 * or queues a Waiter from its own stack and sleeps until Permit::release grants it. A Permit holds
 * a share of the State, and a null state_ means it has nothing to give back.
 */
#include "base/runtime/semaphore.hpp"

namespace tovrel::runtime {

std::string_view describe(AcquireError error) {
    switch (error) {
        case AcquireError::Timeout:
            return "timed out waiting for a permit";
        case AcquireError::Stopped:
            return "stopped while waiting for a permit";
    }
    return "unknown";
}

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first; overwriting state_ alone would lose it for good.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void FifoSemaphore::Permit::release() {
    if (!state_) return;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->line.empty()) {
            ++state_->available;
        } else {
            // available stays as it is, since the permit passes straight to this waiter. The
            // notify happens under the lock because the Waiter is on the other thread's stack and
            // may be gone once that thread can run on.
            Waiter* next = state_->line.front();
            state_->line.pop_front();
            next->granted = true;
            next->cv.notify_one();
        }
    }
    // Dropping the share may destroy the State and its mutex, so the guard must have ended by now.
    state_.reset();
}

FifoSemaphore::FifoSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
    state_->available = permits;
}

std::expected<FifoSemaphore::Permit, AcquireError> FifoSemaphore::acquire(
    const std::stop_token& stop) {
    return acquire_impl(std::nullopt, stop);
}

std::expected<FifoSemaphore::Permit, AcquireError> FifoSemaphore::acquire_until(
    SteadyTime deadline, const std::stop_token& stop) {
    return acquire_impl(deadline, stop);
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::try_acquire() {
    std::lock_guard guard(state_->mutex);
    if (state_->available == 0) return std::nullopt;
    --state_->available;
    return Permit(state_);
}

std::size_t FifoSemaphore::available() const {
    std::lock_guard guard(state_->mutex);
    return state_->available;
}

std::size_t FifoSemaphore::waiting() const {
    std::lock_guard guard(state_->mutex);
    return state_->line.size();
}

std::expected<FifoSemaphore::Permit, AcquireError> FifoSemaphore::acquire_impl(
    const std::optional<SteadyTime>& deadline, const std::stop_token& stop) {
    State& s = *state_;
    Waiter self;
    // Locals end in reverse order: the lock is let go before wake waits for a running callback
    // that may need the mutex.
    detail::StopWake wake(stop, s.mutex, self.cv);
    std::unique_lock lock(s.mutex);
    if (s.available > 0) {
        --s.available;
        return Permit(state_);
    }
    const auto place = s.line.insert(s.line.end(), &self);
    const auto end = detail::wait(lock, self.cv, deadline, stop, [&] { return self.granted; });
    // release has already taken this waiter out of the line, so place must not be used here.
    if (end == detail::WaitEnd::Ready) return Permit(state_);
    s.line.erase(place);
    return std::unexpected(end == detail::WaitEnd::Stopped ? AcquireError::Stopped
                                                           : AcquireError::Timeout);
}

}  // namespace tovrel::runtime
