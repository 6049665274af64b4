#pragma once
// What the GTK backend's files share: the main-thread rule, the log target and the service
// makers. Not part of the framework's interface.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "framework/backend.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/wait_on_main.hpp"

namespace tovrel::framework::gtk {

inline constexpr std::string_view kLogTarget = "tovrel_framework::gtk";
/// How long a query from another thread waits for the main thread.
inline constexpr std::chrono::milliseconds kQueryBound{2000};

/// Runs work on the toolkit's thread: inline when already there, otherwise through the core's
/// queue (once the application is built) or an idle source of the default main context.
class MainThread {
  public:
    MainThread() : id_(std::this_thread::get_id()) {}
    bool here() const { return std::this_thread::get_id() == id_; }
    void set_host(BackendHost* host) { host_ = host; }

    void post(std::function<void()> task) const {
        if (auto* host = host_.load()) {
            host->post(std::move(task));
            return;
        }
        auto* boxed = new std::function<void()>(std::move(task));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    /// `fn()` on the main thread; from another thread, fails when it has not run within
    /// `kQueryBound`.
    template <class F>
    auto call(F fn) const -> std::expected<std::invoke_result_t<F&>, std::string> {
        return detail::wait_on_main(
            here(),
            [this](std::function<void()> task) -> std::expected<void, std::string> {
                post(std::move(task));
                return {};
            },
            std::move(fn), kQueryBound);
    }

  private:
    std::thread::id id_;
    std::atomic<BackendHost*> host_{nullptr};
};

/// A GLib-allocated string, freed with g_free.
struct GFreeString {
    explicit GFreeString(gchar* owned) : text(owned) {}
    ~GFreeString() { g_free(text); }
    GFreeString(const GFreeString&) = delete;
    GFreeString& operator=(const GFreeString&) = delete;
    std::string str() const { return text != nullptr ? std::string(text) : std::string(); }
    gchar* text;
};

struct Services {
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<Tray> tray;
    std::shared_ptr<GlobalShortcuts> shortcuts;
    std::shared_ptr<LaunchAtLogin> launch_at_login;
    std::shared_ptr<DeepLinks> deep_links;
    std::shared_ptr<Notifications> notifications;
    std::shared_ptr<Clipboard> clipboard;
};

/// The desktop services; each reaches the main thread through `main`.
Services make_services(const GtkOptions& options, std::shared_ptr<const MainThread> main);
/// Drops every handler the services hold (the application is ending).
void release_service_handlers(const Services& services);

}  // namespace tovrel::framework::gtk
