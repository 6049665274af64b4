#pragma once
// Synthetic input on the simulated desktop: every batch is recorded, how much of it is accepted
// is scripted by the test, and what stays held is kept so any test can check that nothing was
// left down.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input.hpp"

namespace tovrel::platform::sim {

class SimInput final : public InputPort {
  public:
    /// The sentence of the desktop the simulation stands for.
    static constexpr std::string_view kRefusal =
        "Windows blocked synthetic input (target window may require administrator privileges "
        "/ UAC)";

    struct Call {
        std::vector<InputEvent> events;
        std::uint32_t accepted = 0;
    };

    std::uint32_t send(std::span<const InputEvent> batch) override;
    /// One recorded call; the events after the stop count as not accepted.
    std::uint32_t send_until(std::span<const InputEvent> batch, const StopAsked& stop) override;
    void release_all_held() override;
    /// Lets go of what is held; later calls accept nothing.
    void close() override;
    std::string refusal_sentence() const override { return std::string(kRefusal); }

    /// The next call accepts at most `count` events; queued limits apply to calls in order.
    void limit_next_call(std::uint32_t count);
    /// Every event matching `refused` stops its batch there, in every later call.
    void refuse_events(std::function<bool(const InputEvent&)> refused);

    std::vector<Call> calls() const;
    /// Each call's events in readable form, one list per call.
    std::vector<std::vector<std::string>> described_calls() const;
    std::size_t release_all_calls() const;
    HeldInput held() const;
    bool nothing_held() const;
    bool closed() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::deque<std::uint32_t> limits_;
    std::function<bool(const InputEvent&)> refused_;
    HeldInput held_;
    std::size_t release_all_calls_ = 0;
    bool closed_ = false;
};

}  // namespace tovrel::platform::sim
