#pragma once
// One way to run a function on the main thread and wait, with a bound, for what it returns:
// shared by the application handle and the backends, which reach the main thread by different
// queues.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace tovrel::framework::detail {

/// `fn()` inline when `on_main`; otherwise handed to `post` (which queues a task for the main
/// thread, or fails with the reason). The bound is on the main thread taking the call up: a
/// call not started within `bound` fails and never runs (a window made after its caller heard
/// "failed" would belong to no one), while a call that has started is waited for to its end,
/// since the main thread is then working for the caller, not stuck; the first web view of a
/// web context alone can take longer than the bound on a loaded machine.
template <class F, class Post>
auto wait_on_main(bool on_main, Post&& post, F fn, std::chrono::milliseconds bound)
    -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
    if (on_main) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    }
    enum Stage : int { kQueued, kStarted, kAbandoned };
    auto stage = std::make_shared<std::atomic<int>>(kQueued);
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    std::expected<void, std::string> queued = post([promise, stage, fn = std::move(fn)]() mutable {
        int expected = kQueued;
        if (!stage->compare_exchange_strong(expected, kStarted)) return;
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    if (!queued) return std::unexpected(queued.error());
    if (future.wait_for(bound) != std::future_status::ready) {
        int expected = kQueued;
        if (stage->compare_exchange_strong(expected, kAbandoned)) {
            return std::unexpected("the main thread did not answer within " +
                                   std::to_string(bound.count()) + " ms");
        }
        future.wait();
    }
    try {
        if constexpr (std::is_void_v<R>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
    } catch (const std::future_error&) {
        // The task was dropped unrun: the loop ended first.
        return std::unexpected("the event loop ended before the task ran");
    }
}

}  // namespace tovrel::framework::detail
