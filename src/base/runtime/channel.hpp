#pragma once
// Channels between threads. Senders and receivers are separate handles that share the queue:
// copies of a sender are counted, so "every sender is gone" is a fact the receiver sees, and
// the one receiver going away is a fact every sender sees.
//
// Values are never destroyed while the channel's lock is held: a value may own a handle to the
// same channel, and its destructor would otherwise deadlock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/runtime/clock.hpp"
#include "base/runtime/wait.hpp"

namespace tovrel::runtime {

enum class SendError {
    Full,     // try_send only: no room right now
    Timeout,  // no room before the deadline
    Stopped,  // the stop token was triggered first
    Closed,   // the receiver is gone
};

enum class RecvError {
    Empty,    // try_recv only: nothing queued right now
    Timeout,  // nothing arrived before the deadline
    Stopped,  // the stop token was triggered first
    Closed,   // every sender is gone and the queue is empty
};

std::string_view describe(SendError error);
std::string_view describe(RecvError error);
inline std::string log_display(SendError error) {
    return std::string(describe(error));
}
inline std::string log_display(RecvError error) {
    return std::string(describe(error));
}

/// A send that did not happen hands the value back.
template <class T>
struct SendFailure {
    SendError reason;
    T value;
};

template <class T>
using SendResult = std::expected<void, SendFailure<T>>;
template <class T>
using RecvResult = std::expected<T, RecvError>;

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable readable;  // the receiver waits here
    std::condition_variable writable;  // senders wait here for room
    std::deque<T> queue;
    const std::size_t capacity;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool receiver_waiting = false;
    std::size_t senders_waiting = 0;

    bool has_room() const { return capacity == 0 || queue.size() < capacity; }

    void push_locked(T value) {
        queue.push_back(std::move(value));
        if (receiver_waiting) readable.notify_one();
    }
};

template <class T>
SendResult<T> send_failure(SendError reason, T&& value) {
    return std::unexpected(SendFailure<T>{reason, std::move(value)});
}

/// The counted part of every sender: copying adds a sender, destroying the last one closes the
/// channel for the receiver. A moved-from handle counts for nothing and reports Closed.
template <class T>
class SenderBase {
  public:
    SenderBase() = default;
    explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard guard(state_->mutex);
        ++state_->senders;
    }
    SenderBase(const SenderBase& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard guard(state_->mutex);
            ++state_->senders;
        }
    }
    SenderBase(SenderBase&& other) noexcept : state_(std::move(other.state_)) {}
    SenderBase& operator=(SenderBase other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~SenderBase() { reset(); }

    /// True when the receiver is gone (or this handle is empty): every send would fail.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard guard(state_->mutex);
        return !state_->receiver_alive;
    }

    /// Drops this handle now rather than at the end of its scope.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard guard(state_->mutex);
            if (--state_->senders == 0) state_->readable.notify_all();
        }
        state_.reset();
    }

  protected:
    SendResult<T> try_send_impl(T&& value) {
        if (!state_) return send_failure(SendError::Closed, std::move(value));
        std::lock_guard guard(state_->mutex);
        if (!state_->receiver_alive) return send_failure(SendError::Closed, std::move(value));
        if (!state_->has_room()) return send_failure(SendError::Full, std::move(value));
        state_->push_locked(std::move(value));
        return {};
    }

    SendResult<T> send_impl(T&& value, const std::optional<SteadyTime>& deadline,
                            const std::stop_token& stop) {
        if (!state_) return send_failure(SendError::Closed, std::move(value));
        auto& s = *state_;
        StopWake wake(stop, s.mutex, s.writable);
        std::unique_lock lock(s.mutex);
        ++s.senders_waiting;
        const auto end = wait(lock, s.writable, deadline, stop,
                              [&] { return !s.receiver_alive || s.has_room(); });
        --s.senders_waiting;
        switch (end) {
            case WaitEnd::Ready:
                if (!s.receiver_alive) return send_failure(SendError::Closed, std::move(value));
                s.push_locked(std::move(value));
                return {};
            case WaitEnd::Stopped:
                return send_failure(SendError::Stopped, std::move(value));
            case WaitEnd::Timeout:
                break;
        }
        return send_failure(SendError::Timeout, std::move(value));
    }

    std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

/// The sending side of a BoundedChannel. Copyable: every copy is a sender.
template <class T>
class BoundedSender : public detail::SenderBase<T> {
  public:
    using detail::SenderBase<T>::SenderBase;

    /// Queues `value` when there is room now.
    SendResult<T> try_send(T value) { return this->try_send_impl(std::move(value)); }
    /// Waits for room until `stop` is requested (forever without one).
    SendResult<T> send(T value, const std::stop_token& stop = {}) {
        return this->send_impl(std::move(value), std::nullopt, stop);
    }
    /// Waits for room until `deadline` or until `stop` is requested.
    SendResult<T> send_until(T value, SteadyTime deadline, const std::stop_token& stop = {}) {
        return this->send_impl(std::move(value), deadline, stop);
    }
};

/// The sending side of an UnboundedChannel: a send never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  public:
    using detail::SenderBase<T>::SenderBase;

    /// Fails only when the receiver is gone.
    SendResult<T> send(T value) { return this->try_send_impl(std::move(value)); }
};

/// The one receiving side of a channel. Move-only; destroying it closes the channel for every
/// sender and releases whatever is still queued.
template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    RecvResult<T> try_recv() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::lock_guard guard(state_->mutex);
        if (!state_->queue.empty()) return pop_locked();
        return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    }
    /// Waits for a value until `stop` is requested (forever without one).
    RecvResult<T> recv(const std::stop_token& stop = {}) { return recv_impl(std::nullopt, stop); }
    RecvResult<T> recv_until(SteadyTime deadline, const std::stop_token& stop = {}) {
        return recv_impl(deadline, stop);
    }
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const std::stop_token& stop = {}) {
        return recv_impl(deadline_after(std::chrono::steady_clock::now(), timeout), stop);
    }
    /// Waits for a value until `clock` reaches `deadline` (Timeout) or `stop` is requested, so a
    /// test drives the time-out with a ManualClock.
    RecvResult<T> recv_until(Clock& clock, SteadyTime deadline, const std::stop_token& stop = {}) {
        if (const auto machine = clock.machine_deadline(deadline)) return recv_impl(*machine, stop);
        const ClockDeadline timer(clock, deadline, stop);
        auto received = recv_impl(std::nullopt, timer.token());
        if (!received && received.error() == RecvError::Stopped && timer.expired()) {
            return std::unexpected(RecvError::Timeout);
        }
        return received;
    }

    /// Closes the channel now: senders fail from here on and queued values are released.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard guard(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            state_->writable.notify_all();
        }
        state_.reset();
    }

  private:
    RecvResult<T> pop_locked() {
        auto& s = *state_;
        RecvResult<T> value(std::in_place, std::move(s.queue.front()));
        s.queue.pop_front();
        if (s.senders_waiting > 0) s.writable.notify_all();
        return value;
    }

    RecvResult<T> recv_impl(const std::optional<SteadyTime>& deadline,
                            const std::stop_token& stop) {
        if (!state_) return std::unexpected(RecvError::Closed);
        auto& s = *state_;
        detail::StopWake wake(stop, s.mutex, s.readable);
        std::unique_lock lock(s.mutex);
        s.receiver_waiting = true;
        const auto end = detail::wait(lock, s.readable, deadline, stop,
                                      [&] { return !s.queue.empty() || s.senders == 0; });
        s.receiver_waiting = false;
        switch (end) {
            case detail::WaitEnd::Ready:
                if (s.queue.empty()) return std::unexpected(RecvError::Closed);
                return pop_locked();
            case detail::WaitEnd::Stopped:
                return std::unexpected(RecvError::Stopped);
            case detail::WaitEnd::Timeout:
                break;
        }
        return std::unexpected(RecvError::Timeout);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A channel holding at most `capacity` values (at least one).
/// `auto [tx, rx] = BoundedChannel<Event>(16);`
template <class T>
struct BoundedChannel {
    explicit BoundedChannel(std::size_t capacity)
        : BoundedChannel(std::make_shared<detail::ChannelState<T>>(checked(capacity))) {}

    BoundedSender<T> sender;
    Receiver<T> receiver;

  private:
    explicit BoundedChannel(const std::shared_ptr<detail::ChannelState<T>>& state)
        : sender(state), receiver(state) {}
    static std::size_t checked(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("a bounded channel needs room for a value");
        return capacity;
    }
};

/// A channel without a bound: sends never wait. `auto [tx, rx] = UnboundedChannel<Line>();`
template <class T>
struct UnboundedChannel {
    UnboundedChannel() : UnboundedChannel(std::make_shared<detail::ChannelState<T>>(0)) {}

    UnboundedSender<T> sender;
    Receiver<T> receiver;

  private:
    explicit UnboundedChannel(const std::shared_ptr<detail::ChannelState<T>>& state)
        : sender(state), receiver(state) {}
};

/// Sends one value, once. Move-only; dropping it unsent closes the receiver's side.
template <class T>
class OneShotSender {
  public:
    OneShotSender() = default;
    explicit OneShotSender(BoundedSender<T> inner) : inner_(std::move(inner)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) noexcept = default;
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;

    /// Fails with Closed when the receiver is gone or this sender was already used.
    SendResult<T> send(T value) {
        auto result = inner_.try_send(std::move(value));
        inner_.reset();
        return result;
    }
    bool is_closed() const { return inner_.is_closed(); }

  private:
    BoundedSender<T> inner_;
};

/// Receives the one value. `recv` reports Closed when the sender was dropped unsent, and after
/// the value has been taken.
template <class T>
class OneShotReceiver {
  public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}

    RecvResult<T> try_recv() { return inner_.try_recv(); }
    RecvResult<T> recv(const std::stop_token& stop = {}) { return inner_.recv(stop); }
    RecvResult<T> recv_until(SteadyTime deadline, const std::stop_token& stop = {}) {
        return inner_.recv_until(deadline, stop);
    }
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const std::stop_token& stop = {}) {
        return inner_.recv_for(timeout, stop);
    }
    RecvResult<T> recv_until(Clock& clock, SteadyTime deadline, const std::stop_token& stop = {}) {
        return inner_.recv_until(clock, deadline, stop);
    }

  private:
    Receiver<T> inner_;
};

/// `auto [tx, rx] = OneShot<Reply>();`
template <class T>
struct OneShot {
    OneShot() : OneShot(BoundedChannel<T>(1)) {}

    OneShotSender<T> sender;
    OneShotReceiver<T> receiver;

  private:
    explicit OneShot(BoundedChannel<T>&& channel)
        : sender(std::move(channel.sender)), receiver(std::move(channel.receiver)) {}
};

}  // namespace tovrel::runtime
