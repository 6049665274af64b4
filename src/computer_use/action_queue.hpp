#pragma once
// One run's actions between the relay's reader and the desktop: the queue they wait in, the
// hand-off of each to the thread that runs it, and the refusal when too many wait. The reader
// never waits here, neither for the permit nor for room to answer.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "ipc/ipc.hpp"

namespace tovrel::computer_use {

/// How many actions of one run wait behind the permit; one more is refused with an answer that
/// says so.
inline constexpr std::size_t kMaxQueuedActions = 256;
/// The refused action's answer.
inline constexpr std::string_view kTooManyActions = "too many computer-use actions are waiting";
/// The refusal's log line belongs to the program's own target.
inline constexpr std::string_view kActionsLogTarget = "tovrel_lib";

/// Where one run's answers go: each reaches that run only, and is dropped once the run has
/// ended.
struct ActionAnswers {
    /// May wait (for the sidecar's lock, for room in its channel).
    std::function<void(ipc::command::ComputerUseResult)> send;
    /// Never waits, and loses nothing while the run lasts: for a caller that must go on
    /// reading.
    std::function<void(ipc::command::ComputerUseResult)> post;
};

/// The actions of one run wait here in order, and run one after another on one of the pool's
/// blocking threads at a time: a relay that stops reading its answers holds one waiting
/// thread, not one per action. What is queued outlives the queue until it has run.
class ActionQueue {
  public:
    /// The work of one action, run in its turn: its answer. `ending` is true once the program
    /// has begun to end.
    using Work = std::function<ipc::command::ComputerUseResult(bool ending)>;

    /// `ending` is asked as each action's turn comes.
    ActionQueue(runtime::TaskPool& pool, std::function<bool()> ending,
                std::size_t capacity = kMaxQueuedActions);

    /// Queues `work`, whose answer goes out through `answers.send` on the thread that ran it.
    /// When `capacity` actions wait already, `work` is dropped and `request_id` is answered at
    /// once, through `answers.post`, with `kTooManyActions`.
    void hand_off(std::string request_id, Work work, ActionAnswers answers);

  private:
    runtime::SerialQueue queue_;
    std::function<bool()> ending_;
};

}  // namespace tovrel::computer_use
