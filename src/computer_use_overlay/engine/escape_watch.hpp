#pragma once
// Esc presses as the overlay needs them: a keyboard hook from the key-hook port, run on a small
// thread of its own (a hook delivers on the thread that installed it, and the overlay thread
// has its own loop), handing each press and release of Escape that a keyboard made (injected
// ones never count) to a callback on the hook's thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "computer_use_overlay/engine/engine.hpp"
#include "platform/key_hook.hpp"

namespace tovrel::computer_use_overlay::engine {

class EscapeWatch final : public EscapeHook {
  public:
    using Deliver = std::function<void(bool down)>;

    /// Installs the hook on a new thread; the error says why the port refused it.
    static std::expected<std::unique_ptr<EscapeWatch>, std::string> start(
        platform::KeyHookPort& port, Deliver deliver);
    /// Ends the hook's loop and waits for its thread.
    ~EscapeWatch() override;
    EscapeWatch(const EscapeWatch&) = delete;
    EscapeWatch& operator=(const EscapeWatch&) = delete;

  private:
    EscapeWatch() = default;

    std::shared_ptr<platform::KeyHookQuit> quit_;
    std::thread thread_;
};

}  // namespace tovrel::computer_use_overlay::engine
