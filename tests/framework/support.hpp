#pragma once
// A framework application on the simulated backend whose event loop runs on a thread of its
// own, so a test can act from outside the main thread and then wait until the loop has caught
// up.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/framework.hpp"
#include "framework/sim/sim_backend.hpp"

namespace tovrel::framework::testing {

using namespace std::chrono_literals;

struct SimApp {
    sim::SimBackend* sim;
    Builder builder;

    SimApp() : SimApp(std::make_unique<sim::SimBackend>()) {}

  private:
    explicit SimApp(std::unique_ptr<sim::SimBackend> backend)
        : sim(backend.get()), builder(std::move(backend)) {}
};

class RunningApp {
  public:
    RunningApp(App app, RunEventHandler handler = {})
        : app_(std::move(app)), handle_(app_.handle()) {
        loop_ = std::thread([this, handler = std::move(handler)]() mutable {
            code_ = app_.run_return(std::move(handler));
        });
        settle();
    }
    ~RunningApp() {
        if (loop_.joinable()) stop(0);
    }

    const AppHandle& handle() const { return handle_; }

    /// Returns once every task queued so far, and the tasks those queued, have run.
    void settle() const {
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(handle_.run_on_main_wait([] {}, 10s).has_value());
        }
    }

    /// Asks for exit with `code` and returns the loop's exit code.
    int stop(int code) {
        handle_.exit(code);
        loop_.join();
        return code_;
    }
    /// Waits for a loop that ends on its own.
    int join() {
        loop_.join();
        return code_;
    }

  private:
    App app_;
    AppHandle handle_;
    std::thread loop_;
    int code_ = -1;
};

inline WebviewWindowDescription described(std::string label, WebviewUrl url) {
    WebviewWindowDescription d;
    d.label = std::move(label);
    d.url = std::move(url);
    return d;
}

/// A context whose access check lets every page call, for tests of what a command does.
inline Context open_context() {
    struct AllowAll : AccessCheck {
        bool allows(std::string_view, const CommandCaller&) const override { return true; }
    };
    Context context;
    context.access_check = std::make_shared<AllowAll>();
    return context;
}

inline App build(Builder&& builder, Context context = {}) {
    auto app = std::move(builder).build(std::move(context));
    if (!app) throw std::runtime_error(app.error());
    return std::move(*app);
}

}  // namespace tovrel::framework::testing
