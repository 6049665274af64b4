/*
 * Runs a keyboard hook on its own thread and reports Escape through a callback. The starting
 * thread blocks on a future until the hook thread answers with an error or with a quit handle, and
 * that handle later ends the hook's loop so the thread can be joined.
 */
#include "computer_use_overlay/engine/escape_watch.hpp"

#include <pthread.h>

#include <future>

namespace tovrel::computer_use_overlay::engine {
namespace {

class EscapeFilter final : public platform::KeyHookHandler {
  public:
    explicit EscapeFilter(EscapeWatch::Deliver deliver) : deliver_(std::move(deliver)) {}
    void on_key(const platform::KeyEvent& event) override {
        if (event.key == platform::vk::kEscape && !event.injected) deliver_(event.down);
    }
    void on_timer(std::uint32_t) override {}

  private:
    EscapeWatch::Deliver deliver_;
};

using Installed = std::expected<std::shared_ptr<platform::KeyHookQuit>, std::string>;

}  // namespace

std::expected<std::unique_ptr<EscapeWatch>, std::string> EscapeWatch::start(
    platform::KeyHookPort& port, Deliver deliver) {
    std::promise<Installed> installed;
    std::future<Installed> result = installed.get_future();
    std::unique_ptr<EscapeWatch> watch(new EscapeWatch());
    // The thread holds `port` by reference, so the port must outlive the watch.
    watch->thread_ = std::thread(
        [&port, deliver = std::move(deliver), installed = std::move(installed)]() mutable {
            // A new thread inherits its creator's name; this one is not the overlay thread.
            pthread_setname_np(pthread_self(), "cu-overlay-esc");
            auto hook = port.install();
            if (!hook) {
                installed.set_value(std::unexpected(hook.error()));
                return;
            }
            // Answer before `run`, which blocks until quit; answered afterwards, `start` would
            // keep waiting.
            installed.set_value((*hook)->quit_handle());
            EscapeFilter filter(std::move(deliver));
            (*hook)->run(filter);
        });
    Installed outcome = result.get();
    if (!outcome) {
        watch->thread_.join();
        return std::unexpected(outcome.error());
    }
    watch->quit_ = std::move(*outcome);
    return watch;
}

EscapeWatch::~EscapeWatch() {
    // Quit comes before the join, which would otherwise wait on a loop nobody ends. `quit_` is
    // null when `start` failed.
    if (quit_) quit_->quit();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tovrel::computer_use_overlay::engine
