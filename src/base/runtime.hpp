#pragma once
// Threads and blocking primitives: clocks and stoppable sleeps, channels, a first-come
// first-served semaphore and the task pool. Every wait takes a steady-clock deadline and/or a
// std::stop_token; a wait that must follow a Clock (a ManualClock in tests) takes the token of
// a ClockDeadline.

#include "base/runtime/channel.hpp"    // IWYU pragma: export
#include "base/runtime/clock.hpp"      // IWYU pragma: export
#include "base/runtime/semaphore.hpp"  // IWYU pragma: export
#include "base/runtime/task_pool.hpp"  // IWYU pragma: export
