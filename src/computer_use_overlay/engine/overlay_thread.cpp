/*
 * Runs the overlay engine on a detached thread and feeds it through a mutex-guarded inbox. The
 * starter shares the port and the inbox with that thread, then blocks until it reports success or
 * the wait runs out. From then on the sink and the Escape hook queue their input and wake the
 * port, and the loop drains the inbox into the engine on the overlay thread. Queueing always
 * precedes the wake, because a thread woken first could find nothing and go back to sleep.
 */
#include "computer_use_overlay/engine/overlay_thread.hpp"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "computer_use_overlay/engine/escape_watch.hpp"
#include "computer_use_overlay/engine/loop.hpp"

namespace tovrel::computer_use_overlay::engine {
namespace {

// What the controller posts and the keyboard reports, waiting for the overlay thread.
class Inbox {
  public:
    /// False once the thread has ended: the command is dropped with its acknowledgement.
    bool post(OverlayCommand command) {
        // The check and the push share one lock with `end`, so a command is either refused here or
        // swapped out there, never left behind in a dead queue.
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        commands_.push_back(std::move(command));
        return true;
    }
    void post_escape(bool down) {
        std::lock_guard lock(mutex_);
        if (!ended_) escapes_.push_back(down);
    }
    /// Every sink is gone: the thread ends at its next look.
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    /// The thread ended: what is queued, and anything posted later, is dropped.
    void end() {
        // Declared before the lock, so destroyed after it is released: the dropped commands and
        // their acknowledgements run their destructors without holding the mutex.
        std::deque<OverlayCommand> dropped;
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(commands_);
    }

    /// Applies what is queued, in order; true on Quit (later commands are never applied) or
    /// when every sink is gone.
    bool apply(OverlayEngine& engine) {
        std::deque<OverlayCommand> commands;
        std::deque<bool> escapes;
        bool abandoned = false;
        {
            // Take everything in one swap and release the lock before calling the engine, so other
            // threads, or a call made from within the engine, can post meanwhile. What they add
            // waits for the next pass.
            std::lock_guard lock(mutex_);
            commands.swap(commands_);
            escapes.swap(escapes_);
            abandoned = abandoned_;
        }
        for (OverlayCommand& command : commands) {
            // With SetLabel, Quit, SetPaused queued, the label is set, Quit returns true and
            // SetPaused is discarded, as are the Escape events taken in the same swap.
            if (apply_one(engine, command)) return true;
        }
        // Order is kept within each queue but not between the two: an Activate posted after an
        // Escape press is still applied before it.
        for (bool down : escapes) {
            if (engine.on_escape_key(down)) engine.stop_from_keyboard();
        }
        // Returned last, so commands posted before the sink went away still reach the engine.
        return abandoned;
    }

  private:
    static bool apply_one(OverlayEngine& engine, OverlayCommand& command) {
        // A command type without a branch below still compiles and is silently ignored, so a new
        // one needs its own branch.
        return std::visit(
            [&](auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, command::Activate>) {
                    engine.activate(c.accent.packed(), c.fresh);
                } else if constexpr (std::is_same_v<C, command::Deactivate>) {
                    engine.deactivate();
                } else if constexpr (std::is_same_v<C, command::SetPaused>) {
                    engine.set_paused(c.paused);
                } else if constexpr (std::is_same_v<C, command::SetLabel>) {
                    engine.set_label(std::move(c.label));
                } else if constexpr (std::is_same_v<C, command::SetPointer>) {
                    engine.set_pointer(c.x, c.y, std::move(c.label));
                } else if constexpr (std::is_same_v<C, command::SetBusy>) {
                    // The callback refers to the command inside `apply`'s local queue, so it is
                    // valid only until that `apply` returns.
                    engine.set_busy(c.busy, [&] {
                        if (c.ack) (void)c.ack->send(std::monostate{});
                    });
                } else if constexpr (std::is_same_v<C, command::Quit>) {
                    return true;
                }
                return false;
            },
            command);
    }

    // Guards the four fields below, which the posting threads and the overlay thread share.
    std::mutex mutex_;
    std::deque<OverlayCommand> commands_;
    std::deque<bool> escapes_;
    bool abandoned_ = false;
    bool ended_ = false;
};

// The controller's end of the inbox. Its destruction is itself a signal: it marks the inbox
// abandoned, then wakes the thread, which might otherwise sleep on without a deadline.
class Sink final : public OverlayCommandSink {
  public:
    Sink(std::shared_ptr<Inbox> inbox, std::shared_ptr<platform::OverlayWindowsPort> port)
        : inbox_(std::move(inbox)), port_(std::move(port)) {}
    ~Sink() override {
        inbox_->abandon();
        port_->wake();
    }
    void post(OverlayCommand command) override {
        if (inbox_->post(std::move(command))) port_->wake();
    }

  private:
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<platform::OverlayWindowsPort> port_;
};

// The controller as the engine sees it, held strongly for one use.
class ControllerControls final : public OverlayControls {
  public:
    explicit ControllerControls(std::shared_ptr<OverlayController> controller)
        : controller_(std::move(controller)) {}
    bool paused() const override { return controller_->paused(); }
    std::uint32_t busy_count() const override { return controller_->busy_count(); }
    void request_stop() override { controller_->request_stop(); }
    bool toggle_pause() override { return controller_->toggle_pause(); }

  private:
    std::shared_ptr<OverlayController> controller_;
};

void thread_main(std::shared_ptr<platform::OverlayWindowsPort> port, std::shared_ptr<Inbox> inbox,
                 std::weak_ptr<OverlayController> controller,
                 std::shared_ptr<platform::KeyHookPort> key_hook,
                 runtime::OneShotSender<bool> ready) {
    // The copy into a string supplies the terminator that a string_view does not promise. Linux
    // rejects names longer than 15 characters; this one has 10.
    pthread_setname_np(pthread_self(), std::string(kThreadName).c_str());
    if (auto opened = port->open(); !opened) {
        LOG_WARN(kLogTarget, "Computer-use overlay: cannot open the display: " + opened.error());
        (void)ready.send(false);
        inbox->end();
        return;
    }
    // Captures the controller weakly, so a running overlay does not keep it alive. Each call locks
    // it anew, and the result holds it only as long as the caller keeps that result.
    ControlsLink link = [controller]() -> std::shared_ptr<OverlayControls> {
        auto strong = controller.lock();
        if (!strong) return nullptr;
        return std::make_shared<ControllerControls>(std::move(strong));
    };
    InstallEscapeHook install_escape;
    if (key_hook) {
        install_escape = [key_hook, inbox,
                          port]() -> std::expected<std::unique_ptr<EscapeHook>, std::string> {
            // This callback runs on the hook's thread, so it must not touch the engine; it only
            // queues the event, and `Inbox::apply` hands it over on the overlay thread.
            auto watch = EscapeWatch::start(*key_hook, [inbox, port](bool down) {
                inbox->post_escape(down);
                port->wake();
            });
            if (!watch) return std::unexpected(watch.error());
            return std::unique_ptr<EscapeHook>(std::move(*watch));
        };
    }
    {
        // The inner scope destroys the engine, and any Escape hook it still holds, before the
        // inbox is ended and while the port it refers to is alive.
        OverlayEngine engine(*port, std::move(link), std::move(install_escape));
        if (!engine.start()) {
            (void)ready.send(false);
        } else if (ready.send(true)) {
            run_overlay_loop(engine, *port, [&](OverlayEngine& e) { return inbox->apply(e); });
        }
        // A report that came too late finds nobody waiting: the windows go, the thread ends.
        engine.destroy_windows();
    }
    inbox->end();
}

}  // namespace

OverlayThreadStarter make_overlay_thread_starter(runtime::Clock& clock,
                                                 OverlayThreadOptions options) {
    // Each call of the starter builds its own port, inbox and thread; only the clock and the
    // options are shared between calls.
    return [clock = &clock, options = std::move(options)](
               std::weak_ptr<OverlayController> controller) -> std::shared_ptr<OverlayCommandSink> {
        std::shared_ptr<platform::OverlayWindowsPort> port = options.make_port();
        auto inbox = std::make_shared<Inbox>();
        runtime::OneShot<bool> ready;
        try {
            // Detached, so nobody joins it: the thread gets its own shared references to the port
            // and inbox and may outlive this call.
            std::thread(thread_main, port, inbox, std::move(controller), options.key_hook,
                        std::move(ready.sender))
                .detach();
        } catch (const std::system_error& error) {
            LOG_WARN(kLogTarget, std::string("Computer-use overlay: failed to spawn X11 thread: ") +
                                     error.what());
            return nullptr;
        }
        // A missing report and a false one are treated alike: the caller gets null.
        auto report = ready.receiver.recv_until(*clock, clock->now() + options.start_wait);
        if (!report || !*report) {
            // A report racing the deadline must not leave a thread nobody can reach.
            inbox->abandon();
            // If the thread's true report just beat the deadline, it may already be asleep in its
            // loop; the wake makes it apply the inbox again, see the abandoned flag and end.
            port->wake();
            LOG_WARN(kLogTarget, "Computer-use overlay: X11 thread failed to initialize");
            return nullptr;
        }
        return std::make_shared<Sink>(std::move(inbox), std::move(port));
    };
}

}  // namespace tovrel::computer_use_overlay::engine
