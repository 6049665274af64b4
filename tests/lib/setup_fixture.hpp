#pragma once
// The program's builder on the simulated backend, with a packaged installation in a temporary
// folder, a recorder of the tasks that setup starts and a capture of the log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "framework/sim/sim_backend.hpp"
#include "framework/support.hpp"
#include "lib/lib.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/sim/sim_single_instance.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "support/temp_dir.hpp"
#include "window/internal.hpp"

namespace tovrel::lib::testing {

using namespace std::chrono_literals;

/// Logs each shortcut registration, so that its place among the other lines is kept.
class RecordingShortcuts : public framework::GlobalShortcuts {
  public:
    explicit RecordingShortcuts(std::shared_ptr<framework::GlobalShortcuts> inner)
        : inner_(std::move(inner)) {}
    std::expected<void, std::string> register_shortcut(
        const std::string& accelerator, framework::ShortcutHandler handler) override {
        LOG_INFO("test", "Shortcut registered", log::display("accelerator", accelerator));
        return inner_->register_shortcut(accelerator, std::move(handler));
    }
    std::expected<void, std::string> unregister_shortcut(const std::string& accelerator) override {
        return inner_->unregister_shortcut(accelerator);
    }
    bool is_registered(const std::string& accelerator) const override {
        return inner_->is_registered(accelerator);
    }

  private:
    std::shared_ptr<framework::GlobalShortcuts> inner_;
};

/// Records, at the moment of each window creation, whether the boot-page flag was set, and
/// logs window creations and shortcut registrations.
class RecordingBackend : public framework::sim::SimBackend {
  public:
    std::vector<bool> boot_page_pending_at_create;
    /// The program's side panel, once the application is built.
    window::PanelFlags* panel_flags = nullptr;

    std::expected<void, std::string> create_window(
        const framework::WebviewWindowDescription& description) override {
        boot_page_pending_at_create.push_back(panel_flags != nullptr &&
                                              panel_flags->snapshot().sidepanel_boot_pending);
        LOG_INFO("test", "Window created");
        return SimBackend::create_window(description);
    }
    std::shared_ptr<framework::GlobalShortcuts> global_shortcuts() override {
        if (!shortcuts_)
            shortcuts_ = std::make_shared<RecordingShortcuts>(SimBackend::global_shortcuts());
        return shortcuts_;
    }

  private:
    std::shared_ptr<RecordingShortcuts> shortcuts_;
};

/// Holds the tasks setup starts, logging a line for each start so that its place among the
/// other lines is kept, and runs them when the test says so.
class TaskRecorder {
  public:
    void spawn(runtime::TaskPool::Task task) {
        LOG_INFO("test", "Task started");
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    /// Runs the oldest held task; false when none is held.
    bool run_next() {
        runtime::TaskPool::Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return false;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }

  private:
    std::mutex mutex_;
    std::deque<runtime::TaskPool::Task> tasks_;
};

/// A log line without its time: "LEVEL target: message fields".
inline std::string without_time(const std::string& line) {
    auto rest = line.substr(line.find(' ') + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    return rest;
}

/// The one message box shown so far, with an OK button, still waiting for the user.
inline void expect_one_open_box(framework::sim::SimDialogs& dialogs, std::string_view title,
                                std::string_view message, framework::MessageKind kind) {
    const auto shown = dialogs.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message.title, title);
    EXPECT_EQ(shown[0].message.message, message);
    EXPECT_EQ(shown[0].message.kind, kind);
    EXPECT_EQ(shown[0].message.buttons, framework::MessageButtons::Ok);
    EXPECT_EQ(dialogs.pending(), 1u);
}

struct ProgramFixture : ::testing::Test {
    /// The clock the program runs on. A task may still sleep on it when the fixture goes away
    /// (a restart in its pause, a run's status poller returning from its stopped sleep); the
    /// clock it reads must outlive it, as the process clock does in the program.
    static runtime::ManualClock& lasting_clock() {
        static auto* clocks = new std::vector<std::unique_ptr<runtime::ManualClock>>;
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        return *clocks->emplace_back(std::make_unique<runtime::ManualClock>());
    }
    runtime::ManualClock& clock = lasting_clock();
    /// The pool the program runs on, which outlives the fixture for the same reason: a task
    /// still running may start another on it. One serves every fixture, as one serves the
    /// program.
    static runtime::TaskPool& lasting_pool() {
        static auto* const pool = new runtime::TaskPool;
        return *pool;
    }
    runtime::TaskPool& pool = lasting_pool();
    /// The machine's files, kept past the fixture too: a copy of the host a task holds reads
    /// them.
    static const platform::StandardFiles& lasting_files() {
        static const platform::StandardFiles files;
        return files;
    }
    const platform::Files& disk = lasting_files();
    tovrel::testing::TempDir dir;
    /// The desktop computer use would type on.
    std::shared_ptr<platform::sim::SimInput> input = std::make_shared<platform::sim::SimInput>();
    /// Stands in for `input` when set before the program is built.
    std::shared_ptr<platform::InputPort> input_in_place;
    std::shared_ptr<platform::sim::SimSystemFacts> facts =
        std::make_shared<platform::sim::SimSystemFacts>();
    /// The keyboard that dictation watches; none refuses the hook.
    std::shared_ptr<platform::KeyHookPort> key_hook;
    /// The system's sleep and wake announcements; none starts no power monitor.
    std::shared_ptr<platform::PowerEventsPort> power_events;
    TaskRecorder tasks;
    RecordingBackend* sim = nullptr;
    std::unique_ptr<log::ScopedCapture> capture;
    std::optional<framework::App> app;

    ProgramFixture() {
        facts->roaming = dir / "roaming";
        for (const char* file : {"res/node/node.exe", "res/relay/server-bundle.cjs"}) {
            std::filesystem::create_directories((dir / file).parent_path());
            tovrel::testing::write_file(dir / file, "");
        }
        capture = std::make_unique<log::ScopedCapture>();
    }
    ~ProgramFixture() override { running.reset(); }

    /// Builds the program with these process arguments; `prepare` scripts the backend first.
    void build(std::vector<std::string> args = {"tovrel-desktop"},
               const std::function<void(RecordingBackend&)>& prepare = {}) {
        auto backend = std::make_unique<RecordingBackend>();
        backend->set_resource_dir(dir / "res");
        backend->set_single_instance(std::make_shared<platform::sim::SimSingleInstance>(
            std::make_shared<platform::sim::SimInstanceRegistry>(),
            platform::LaunchRequest{args, "/"}));
        if (prepare) prepare(*backend);
        sim = backend.get();
        SetupInputs inputs{
            .facts = facts,
            .args = std::move(args),
            .spawn = [this](runtime::TaskPool::Task task) { tasks.spawn(std::move(task)); },
            .input = input_in_place ? input_in_place : input,
            .clock = &clock,
            .pool = &pool,
            .voice_key_hook = key_hook,
            .power_events = power_events,
            .files = &disk};
        auto built = configure_builder(std::move(backend), std::move(inputs))
                         .build(generated_context({}).framework);
        ASSERT_TRUE(built) << built.error();
        app.emplace(std::move(*built));
        sim->panel_flags = &window::side_panel(app->handle()).flags();
    }

    /// Builds and runs the program; setup has run when this returns.
    void start(std::vector<std::string> args = {"tovrel-desktop"},
               const std::function<void(RecordingBackend&)>& prepare = {}) {
        build(std::move(args), prepare);
        running.emplace(std::move(*app), on_run_event);
    }

    framework::AppHandle handle() const { return running ? running->handle() : app->handle(); }
    std::shared_ptr<AppState> state() const { return app_state(handle()); }

    /// The captured lines of the program and of the task recorder, without their times; the
    /// framework's own lines are left out.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& line : capture->lines()) {
            auto text = without_time(line);
            if (text.find(" framework::") == std::string::npos) out.push_back(std::move(text));
        }
        return out;
    }
    /// Waits (at most ten seconds) until a line containing `needle` was logged.
    bool wait_for_line(std::string_view needle) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (capture->contains(needle)) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::optional<framework::testing::RunningApp> running;
};

}  // namespace tovrel::lib::testing
