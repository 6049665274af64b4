#pragma once
// The application's core: the one object behind every handle, which owns the backend, the
// windows, the managed state, the task queue of the main thread, the event listeners and the
// command calls. Not part of the framework's interface.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "framework/framework.hpp"

namespace tovrel::framework {

inline constexpr std::string_view kTarget = "tovrel_framework::app";

inline bool valid_label(std::string_view label) {
    return !label.empty() && std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

inline bool valid_event_name(std::string_view name) {
    return valid_label(name);
}

inline std::string bad_event_name(const std::string& name) {
    return "invalid event name: " + name + " (letters, digits, \"-\", \"/\", \":\" and \"_\" only)";
}

class Core : public BackendHost, public LoopDriver, public std::enable_shared_from_this<Core> {
  public:
    struct WindowRecord {
        NavigationHandler on_navigation;
        NewWindowHandler on_new_window;
        DownloadHandler on_download;
        PageLoadHandler on_page_load;
        std::vector<std::function<void(WindowEvent&)>> event_handlers;
        bool command_bridge = true;
    };
    std::unique_ptr<Backend> backend;
    Context context;
    std::shared_ptr<const AccessCheck> access;
    mutable std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;
    /// The types in `states`, in the order they were registered: the values are let go in the
    /// reverse order, since one registered later may use those registered before it.
    std::vector<std::type_index> state_order;
    /// Registers `value` under `type` unless a value of the type is there; false then. Called
    /// with `state_mutex` held, or before the core is shared.
    bool add_state(std::type_index type, std::shared_ptr<void> value);
    ~Core() override;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::string> registration;
    InvokeHandler invoke_handler;
    SetupHook setup;
    RunEventHandler run_handler;
    mutable std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowRecord>> windows;
    std::mutex loop_mutex;
    std::condition_variable loop_cv;
    std::deque<std::function<void()>> tasks;
    bool ended = false;
    std::atomic<std::thread::id> main_thread{};
    std::optional<int> stop_code;

    // Application events: the program's listeners and the pages' (each a callback id inside
    // one webview's page).
    struct AppListener {
        std::string event;
        std::shared_ptr<std::function<void(const nlohmann::json&)>> handler;
    };
    struct PageListener {
        std::string event;
        std::string label;
        std::uint64_t handler = 0;
    };
    std::mutex events_mutex;
    std::uint64_t next_listener = 1;
    std::map<std::uint64_t, AppListener> app_listeners;
    std::map<std::uint64_t, PageListener> page_listeners;
    AppHandle handle() { return AppHandle(shared_from_this()); }
    bool on_main() const { return main_thread.load() == std::this_thread::get_id(); }

    bool enqueue(std::function<void()> task);

    // ---- LoopDriver: the backend's loop drains the queue ----

    bool has_tasks() override;
    bool run_tasks(std::size_t max) override;
    std::shared_ptr<WindowRecord> record(const std::string& label) const;
    void dispatch(RunEvent& event);
    void handle_exit_request(std::optional<int> code);
    int run_loop(RunEventHandler handler);
    void release_handlers();

    // ---- BackendHost ----

    void post(std::function<void()> task) override { (void)enqueue(std::move(task)); }

    std::optional<std::string> asset(const std::string& path) override;
    std::vector<std::string> bridge_scripts() override;
    void page_message(const std::string& label, std::string raw, PageDocument from) override;
    void window_event(const std::string& label, WindowEvent event) override;
    void page_load(const std::string& label, PageLoadEvent event) override;
    bool allow_navigation(const std::string& label, const std::string& url) override;
    NewWindowResponse new_window(const std::string& label, const std::string& url) override;
    bool allow_download(const std::string& label, const DownloadEvent& event) override;
    void dispatch_window_event(const std::string& label, WindowEvent& event);

    // ---- application events ----

    std::uint64_t add_listener(std::string event, std::optional<std::string> label,
                               std::uint64_t handler,
                               std::function<void(const nlohmann::json&)> fn);
    void forget_page_listeners(const std::string& label);
    void deliver_event(const std::string& event, const nlohmann::json& payload,
                       const std::optional<std::string>& only);
    void event_command(Invoke& call, const std::string& command);
    void handle_call(const std::string& label, const std::string& raw, PageDocument from);
    void deliver(const std::string& label, std::uint64_t load, std::uint64_t call_id, bool ok,
                 std::string json);
};

}  // namespace tovrel::framework
