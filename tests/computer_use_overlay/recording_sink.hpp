#pragma once
// A stand-in for the overlay thread: it records every command it is handed and answers,
// keeps or drops the acknowledgement of a busy HUD as the test chooses.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "computer_use_overlay/computer_use_overlay.hpp"

namespace tovrel::computer_use_overlay::testing {

class RecordingSink final : public OverlayCommandSink {
  public:
    enum class Acks { Answer, Keep, Drop };

    explicit RecordingSink(Acks acks = Acks::Answer) : acks_(acks) {}

    void post(OverlayCommand command) override {
        std::lock_guard lock(mutex_);
        if (auto* busy = std::get_if<command::SetBusy>(&command); busy && busy->ack) {
            if (acks_ == Acks::Answer) (void)busy->ack->send({});
            if (acks_ == Acks::Keep) kept_.push_back(std::move(*busy->ack));
            busy->ack.reset();
        }
        commands_.push_back(std::move(command));
    }

    /// The names of the commands so far, with their main field: "Activate fresh",
    /// "SetBusy true", "SetPaused false", "SetLabel Typing...", "SetPointer 3,4 Clicking...".
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& c : commands_) {
            std::string name(command_name(c));
            if (const auto* a = std::get_if<command::Activate>(&c)) {
                name += a->fresh ? " fresh" : " again";
            } else if (const auto* b = std::get_if<command::SetBusy>(&c)) {
                name += b->busy ? " true" : " false";
            } else if (const auto* p = std::get_if<command::SetPaused>(&c)) {
                name += p->paused ? " true" : " false";
            } else if (const auto* l = std::get_if<command::SetLabel>(&c)) {
                name += " " + l->label.value_or("-");
            } else if (const auto* q = std::get_if<command::SetPointer>(&c)) {
                name += " " + std::to_string(q->x) + "," + std::to_string(q->y) + " " +
                        q->label.value_or("-");
            }
            out.push_back(std::move(name));
        }
        return out;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        commands_.clear();
    }

    /// Answers the acknowledgements kept so far.
    void answer_kept() {
        std::lock_guard lock(mutex_);
        for (auto& ack : kept_) (void)ack.send({});
        kept_.clear();
    }

  private:
    mutable std::mutex mutex_;
    Acks acks_;
    std::vector<OverlayCommand> commands_;
    std::vector<BusyAck> kept_;
};

/// A starter that hands out `sink` (null: the start fails) and counts its calls.
struct RecordingStarter {
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<int> starts = std::make_shared<int>(0);
    std::shared_ptr<std::weak_ptr<OverlayController>> last_controller =
        std::make_shared<std::weak_ptr<OverlayController>>();

    OverlayThreadStarter starter() const {
        return [sink = sink, starts = starts,
                last = last_controller](std::weak_ptr<OverlayController> controller)
                   -> std::shared_ptr<OverlayCommandSink> {
            ++*starts;
            *last = std::move(controller);
            return sink;
        };
    }
};

}  // namespace tovrel::computer_use_overlay::testing
