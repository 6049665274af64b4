/*
 * Asks logind over the bus for a block on sleep and hands back an object that owns the resulting
 * descriptor. The connection serves the request alone and is released before the reply is read.
 * Failures come back as text that names the step that failed.
 */
#include "platform/linux/logind_sleep_hold.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/linux/system_bus.hpp"

namespace tovrel::platform::linux_os {

namespace {

constexpr int kCallTimeoutMs = 5'000;

class InhibitorLock final : public SleepHold {
  public:
    explicit InhibitorLock(int fd) : fd_(fd) {}
    ~InhibitorLock() override { ::close(fd_); }
    // A copy would close the same descriptor number twice, and by then the number could belong to
    // something else.
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;

  private:
    int fd_;
};

// Takes ownership of the error: its message is copied before the error is freed, and the caller's
// pointer must not be used afterwards. A null error gives "unknown error" after the prefix.
std::string take_error(GError* error, std::string_view what) {
    std::string text(what);
    text += ": ";
    text += error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

LogindSleepHold::LogindSleepHold(std::optional<std::string> bus_address)
    : bus_address_(std::move(bus_address)) {}

std::expected<std::unique_ptr<SleepHold>, std::string> LogindSleepHold::take_hold() {
    auto opened = open_system_bus(bus_address_);
    if (!opened) return std::unexpected("cannot reach the system bus: " + opened.error());
    GDBusConnection* bus = *opened;
    GError* error = nullptr;

    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit",
        g_variant_new("(ssss)", "sleep", "Tovrel", "Home Hub mode keeps this machine awake",
                      "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
        &error);
    g_object_unref(bus);
    if (reply == nullptr)
        return std::unexpected(take_error(error, "logind refused the sleep inhibitor"));

    // The reply holds an index into the descriptor list, not a descriptor: 0 means the first entry
    // of fds.
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    g_variant_unref(reply);
    int fd = -1;
    if (fds != nullptr) {
        fd = g_unix_fd_list_get(fds, handle, &error);  // a duplicate we own
        g_object_unref(fds);
    }
    // Either no list came, and error is still null, or the lookup failed and set it.
    if (fd < 0) {
        return std::unexpected(error != nullptr
                                   ? take_error(error, "logind sent no inhibitor descriptor")
                                   : std::string("logind sent no inhibitor descriptor"));
    }
    return std::make_unique<InhibitorLock>(fd);
}

}  // namespace tovrel::platform::linux_os
