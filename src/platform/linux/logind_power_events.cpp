/*
 * Turns logind's sleep signal into calls of the caller's function, made on the thread that is
 * blocked in run. That thread subscribes on its own main context, then publishes its loop under
 * the mutex so that stop, called from another thread, can reach it. The flag that stop sets is not
 * cleared again, so a later run on the same object returns without waiting for events.
 */
#include "platform/linux/logind_power_events.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include "platform/linux/system_bus.hpp"

namespace tovrel::platform::linux_os {

namespace {

struct Listener {
    const std::function<void(PowerEvent)>* on_event;
};

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    // g_variant_get needs contents that match its format, so a signal of another shape is dropped
    // first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    (*static_cast<Listener*>(data)->on_event)(start ? PowerEvent::GoingToSleep : PowerEvent::Woke);
}

}  // namespace

LogindPowerEvents::LogindPowerEvents(std::optional<std::string> bus_address)
    : bus_address_(std::move(bus_address)) {}

std::expected<void, std::string> LogindPowerEvents::run(
    const std::function<void(PowerEvent)>& on_event) {
    ::pthread_setname_np(::pthread_self(), "power-monitor");
    GMainContext* context = g_main_context_new();
    // GDBus delivers a signal to the context that was the thread's default at subscription, so
    // this push must come before the subscribe call.
    g_main_context_push_thread_default(context);
    const auto finish = [&] {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    };

    auto opened = open_system_bus(bus_address_);
    if (!opened) {
        finish();
        return std::unexpected(std::move(opened.error()));
    }
    GDBusConnection* bus = *opened;

    Listener listener{&on_event};
    // Only from logind's own name: anyone else on the bus may send a signal of that name.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep,
        &listener, nullptr);

    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool stopped = false;
    {
        // One lock covers reading the flag and publishing the loop: an earlier stop is seen here,
        // a later one finds loop_ set.
        std::lock_guard lock(mutex_);
        stopped = stopped_;
        if (!stopped) loop_ = loop;
    }
    if (!stopped) g_main_loop_run(loop);
    {
        std::lock_guard lock(mutex_);
        // Cleared before the unref below, so stop cannot reach a loop that is already freed.
        loop_ = nullptr;
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_loop_unref(loop);
    g_object_unref(bus);
    finish();
    return {};
}

void LogindPowerEvents::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (loop_ == nullptr) return;
    // Through the loop's own context: a quit made before the loop runs would be lost.
    GSource* source = g_idle_source_new();
    // The source holds its own reference to the loop, dropped with the callback, so the pointer
    // stays valid even if run finishes first.
    g_source_set_callback(
        source,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_),
        [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
    g_source_attach(source, g_main_loop_get_context(loop_));
    g_source_unref(source);
}

}  // namespace tovrel::platform::linux_os
