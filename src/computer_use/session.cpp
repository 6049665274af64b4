/*
 * Makes long actions interruptible. An action carries a token holding the stop count at queueing
 * time; the interruption test compares that with the live count, then reads the pause flag. The
 * sleep repeats this test around short waits on the session's shared signal, and the duration
 * check turns requested seconds into the nanoseconds a sleep takes. Whoever changes the count or
 * flag must do so before notifying, or a woken sleeper sees no change and waits another slice.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "computer_use/session.hpp"

namespace tovrel::computer_use {

namespace {
__extension__ typedef __int128 Int128;
}  // namespace

std::stop_token SessionSignal::token() const {
    std::lock_guard lock(mutex_);
    return source_.get_token();
}

void SessionSignal::notify() {
    std::stop_source ended;
    {
        std::lock_guard lock(mutex_);
        // The replacement goes in before the old source is stopped, so a sleeper that wakes and
        // asks for a token again gets one that is still live.
        ended = std::exchange(source_, std::stop_source{});
    }
    ended.request_stop();  // outside the lock: it runs the sleepers' wake callbacks
}

SessionToken SessionToken::fresh() {
    return {std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<bool>>(false), 0, std::make_shared<SessionSignal>()};
}

std::expected<void, ComputerUseError> session_interruption(const SessionToken& token) {
    if (token.stop_generation->load() != token.captured_generation) {
        return std::unexpected(ComputerUseError::interrupted(std::string(kStoppedByUser)));
    }
    if (token.session_paused->load()) {
        return std::unexpected(ComputerUseError::interrupted(std::string(kPausedByUser)));
    }
    return {};
}

std::expected<void, ComputerUseError> interruptible_sleep(runtime::Clock& clock,
                                                          std::chrono::nanoseconds duration,
                                                          const SessionToken& token) {
    constexpr auto kSlice = std::chrono::milliseconds(25);
    if (auto live = session_interruption(token); !live) return live;
    if (duration <= std::chrono::nanoseconds::zero()) return {};
    const auto deadline = runtime::deadline_after(clock.now(), duration);
    for (;;) {
        const std::stop_token wake = token.signal->token();
        if (auto live = session_interruption(token); !live) return live;
        const auto now = clock.now();
        if (now >= deadline) return {};
        // A 60 ms sleep waits 25, 25 and then 10 ms, with the session tested before each wait and
        // after the last.
        clock.sleep_until(std::min(deadline, runtime::deadline_after(now, kSlice)), wake);
    }
}

std::expected<std::chrono::nanoseconds, ComputerUseError> validate_duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxDurationSeconds) {
        const text::FloatFormat plain{.whole_with_fraction = false, .exponent_when_far = false};
        return std::unexpected(ComputerUseError::backend(fmt::format(
            "invalid duration {}: must be finite and between 0 and {} seconds",
            text::format_f64(seconds, plain), text::format_f64(kMaxDurationSeconds, plain))));
    }
    // seconds = mantissa * 2^exponent exactly; the nanoseconds are mantissa * 1e9 * 2^exponent,
    // formed in 128 bits so that no digit is lost before the one rounding.
    int exponent = 0;
    const double fraction = std::frexp(seconds, &exponent);
    // For 0.5 s the mantissa is 2^52 and the exponent becomes -53, so 2^52 * 1e9 shifted right by
    // 53 gives 500,000,000 ns.
    const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    Int128 ns = static_cast<Int128>(mantissa) * 1'000'000'000;
    if (exponent >= 0) {
        ns <<= exponent;
    } else if (-exponent >= 100) {
        // Also keeps the shift below the width of the type, since shifting by 128 or more is
        // undefined.
        ns = 0;  // below 2^-47 s: far under half a nanosecond
    } else {
        const int shift = -exponent;
        const Int128 whole = ns >> shift;
        const Int128 rest = ns - (whole << shift);
        const Int128 half = static_cast<Int128>(1) << (shift - 1);
        // 2^-10 s is 976562.5 ns, a tie on an even whole, and stays 976562; 3 * 2^-10 s is
        // 2929687.5 and goes up to 2929688.
        ns = whole + ((rest > half || (rest == half && (whole & 1) != 0)) ? 1 : 0);
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace tovrel::computer_use
