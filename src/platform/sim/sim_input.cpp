/*
 * Records batches of input events and decides how many of each batch are accepted, by lowering one
 * count in turn: the closed state, a queued limit, the refusal predicate, then the stop question.
 * Only the accepted prefix changes what is held, while the whole batch goes into the call record.
 * One mutex guards this state.
 */
#include "platform/sim/sim_input.hpp"

#include <algorithm>

namespace tovrel::platform::sim {

std::uint32_t SimInput::send(std::span<const InputEvent> batch) {
    return send_until(batch, {});
}

std::uint32_t SimInput::send_until(std::span<const InputEvent> batch, const StopAsked& stop) {
    std::unique_lock lock(mutex_);
    auto accepted = closed_ ? 0 : static_cast<std::uint32_t>(batch.size());
    // The limit is used up by this call even if it changes nothing: a limit of 5 on a batch of 3
    // accepts 3 and is then gone.
    if (!limits_.empty()) {
        accepted = std::min(accepted, limits_.front());
        limits_.pop_front();
    }
    // The predicate runs under the mutex, so it must not call back into this object.
    if (refused_) {
        for (std::uint32_t i = 0; i < accepted; ++i) {
            if (refused_(batch[i])) {
                accepted = i;
                break;
            }
        }
    }
    if (stop) {
        // Asked without the lock: the test's answer may look at what was sent so far.
        HeldInput own;
        for (std::uint32_t i = 0; i < accepted; ++i) {
            // `own` starts empty and tracks this batch alone, not what earlier calls left held. A
            // stop at i = 2 of 5 accepts events 0 and 1. While `stop` runs, this batch is not yet
            // in `calls_` or `held_`.
            if (is_stop_point(batch, i, own)) {
                lock.unlock();
                const bool stopped = stop();
                lock.lock();
                if (stopped) {
                    accepted = i;
                    break;
                }
            }
            own.apply(batch[i]);
        }
    }
    for (std::uint32_t i = 0; i < accepted; ++i) held_.apply(batch[i]);
    calls_.push_back({{batch.begin(), batch.end()}, accepted});
    return accepted;
}

void SimInput::release_all_held() {
    std::lock_guard lock(mutex_);
    ++release_all_calls_;
    held_.clear();
}

void SimInput::close() {
    // Called before locking, because it takes the same non-recursive mutex; it also adds one to
    // `release_all_calls_`.
    release_all_held();
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool SimInput::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void SimInput::limit_next_call(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    limits_.push_back(count);
}

void SimInput::refuse_events(std::function<bool(const InputEvent&)> refused) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(refused);
}

std::vector<SimInput::Call> SimInput::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::vector<std::string>> SimInput::described_calls() const {
    std::vector<std::vector<std::string>> out;
    // Works on the copy that `calls()` returns, so the mutex is free while the events are
    // described.
    for (const auto& call : calls()) {
        auto& texts = out.emplace_back();
        for (const auto& e : call.events) texts.push_back(describe(e));
    }
    return out;
}

std::size_t SimInput::release_all_calls() const {
    std::lock_guard lock(mutex_);
    return release_all_calls_;
}

HeldInput SimInput::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool SimInput::nothing_held() const {
    std::lock_guard lock(mutex_);
    return held_.empty();
}

}  // namespace tovrel::platform::sim
