/*
 * Posts each action to the run's serial queue, where the ending flag is read and the answer sent
 * when its turn comes, or logs and answers a refusal when the queue takes no more.
 */
#include "computer_use/action_queue.hpp"

#include "base/log.hpp"

namespace tovrel::computer_use {

ActionQueue::ActionQueue(runtime::TaskPool& pool, std::function<bool()> ending,
                         std::size_t capacity)
    : queue_(pool, capacity), ending_(std::move(ending)) {}

void ActionQueue::hand_off(std::string request_id, Work work, ActionAnswers answers) {
    const bool queued = queue_.try_post(
        [work = std::move(work), send = answers.send, ending = ending_] { send(work(ending())); });
    if (queued) return;
    LOG_WARN(kActionsLogTarget, "Too many computer-use actions are waiting; the action is refused",
             log::display("request_id", request_id));
    ipc::command::ComputerUseResult refusal;
    // Moved only now, because the log line above still reads it.
    refusal.request_id = std::move(request_id);
    refusal.error = std::string(kTooManyActions);
    answers.post(std::move(refusal));
}

}  // namespace tovrel::computer_use
