// fake-logind: a stand-in for logind on a private bus, so that sleep inhibitors and
// PrepareForSleep can be exercised without touching the machine's real system bus.
//
// It owns org.freedesktop.login1 on the bus named by DBUS_SYSTEM_BUS_ADDRESS (it refuses to run
// without one) and implements:
//   Manager.Inhibit(what, who, why, mode) -> h   the write end of a fresh pipe; the lock lives
//                                                 until every copy of it is closed
//   Manager.ListInhibitors() -> a(ssssuu)        the locks still held
//   SIGUSR1                                      emits PrepareForSleep(true), then (false)
// Standard output gets one line per event: "ready", "inhibit taken", "inhibit released",
// "PrepareForSleep true", "PrepareForSleep false".

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// GDBus checks incoming arguments against this description before calling the handler, so the
// signatures here must agree with the unpacking and the replies below.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/>
      <arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
      <arg name="fd" type="h" direction="out"/>
    </method>
    <method name="ListInhibitors">
      <arg name="inhibitors" type="a(ssssuu)" direction="out"/>
    </method>
    <signal name="PrepareForSleep">
      <arg name="start" type="b"/>
    </signal>
  </interface>
</node>)xml";

constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

// Owns copies of the strings, since the lock outlives the method call whose message they came
// from.
struct Inhibitor {
    std::string what, who, why, mode;
};

GMainLoop* loop = nullptr;
// Borrowed from the name owner in on_bus_acquired; no reference is taken here.
GDBusConnection* bus = nullptr;
std::map<int, Inhibitor> held;  // by the read end of the lock's pipe

// Flushes after each line, because output to a pipe is otherwise held in a buffer and a program
// waiting for an event would not see it.
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

gboolean on_lock_closed(gint fd, GIOCondition, gpointer) {
    // Every write end is closed once the read end reports hang-up (nothing is ever written).
    held.erase(fd);
    ::close(fd);
    say("inhibit released");
    // Drops the watch along with the descriptor, whose number the next pipe may reuse.
    return G_SOURCE_REMOVE;
}

void inhibit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar *what, *who, *why, *mode;
    // The "&s" format borrows pointers into the parameters instead of copying, so they are valid
    // only while the call is being handled.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    // Close-on-exec keeps a write end from leaking into another program, where it would hold the
    // lock open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED,
                                              "pipe failed");
        return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    GError* error = nullptr;
    // The list stores its own duplicate of the write end. The original is closed straight after,
    // since a copy left open here would prevent the hang-up that marks a release.
    const gint index = g_unix_fd_list_append(list, fds[1], &error);
    ::close(fds[1]);
    if (index < 0) {
        ::close(fds[0]);
        g_object_unref(list);
        // Hands the error over to GDBus, so it is not freed here.
        g_dbus_method_invocation_take_error(invocation, error);
        return;
    }
    // The read end stays open in this process as both the key of the lock and the descriptor to
    // watch.
    held[fds[0]] = Inhibitor{what, who, why, mode};
    g_unix_fd_add(fds[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), on_lock_closed, nullptr);
    // The "h" value is the position in the descriptor list, not a descriptor number; the receiver
    // gets its own descriptor for that entry.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            list);
    // The reply keeps the list alive until it is sent. After that the caller's copies alone hold
    // the lock.
    g_object_unref(list);
    say("inhibit taken");
}

void list_inhibitors(GDBusMethodInvocation* invocation) {
    GVariantBuilder builder;
    // Naming the array type up front lets an empty table produce a valid empty array.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssuu)"));
    for (const auto& [fd, lock] : held) {
        // The last two fields are the holder's user and process ids in logind's reply; here both
        // are reported as 0.
        g_variant_builder_add(&builder, "(ssssuu)", lock.what.c_str(), lock.who.c_str(),
                              lock.why.c_str(), lock.mode.c_str(), 0u, 0u);
    }
    // Building the reply consumes the builder, so it needs no separate clean-up.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssuu))", &builder));
}

// Each branch has to answer the invocation, either with a value or an error, or the caller would
// wait until its timeout.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method;
    if (name == "Inhibit") {
        inhibit(parameters, invocation);
    } else if (name == "ListInhibitors") {
        list_inhibitors(invocation);
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no such method");
    }
}

void emit_prepare_for_sleep(bool start) {
    GError* error = nullptr;
    // A null destination broadcasts the signal to every subscriber instead of addressing one
    // client.
    if (!g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, "PrepareForSleep",
                                       g_variant_new("(b)", start ? TRUE : FALSE), &error)) {
        std::fprintf(stderr, "fake-logind: cannot emit PrepareForSleep: %s\n", error->message);
        g_clear_error(&error);
        return;
    }
    // Emitting only queues the message. The flush pushes it out before the event line is printed.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    say(start ? "PrepareForSleep true" : "PrepareForSleep false");
}

// GLib runs this from the main loop, not in signal context, so it may print and use the bus. The
// two signals follow each other without waiting for held locks to be released, and keeping the
// source lets SIGUSR1 be sent again.
gboolean on_sleep_signal(gpointer) {
    emit_prepare_for_sleep(true);
    emit_prepare_for_sleep(false);
    return G_SOURCE_CONTINUE;
}

gboolean on_quit_signal(gpointer) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

// Runs before the name is requested, so the object is already registered when clients can first
// find the service.
void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer) {
    bus = connection;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    // Registration returns 0 on failure; a valid id is above zero.
    if (node == nullptr ||
        g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, nullptr,
                                          nullptr, &error) == 0) {
        std::fprintf(stderr, "fake-logind: cannot register the manager: %s\n",
                     error != nullptr ? error->message : "unknown error");
        std::exit(1);
    }
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(node);
}

// Printed only once the name is owned, so a script can wait for this line before making calls.
void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
    say("ready");
}

// Also called when the name is already taken or the bus cannot be reached. Exiting avoids waiting
// in the queue for a name held by another process.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "fake-logind: could not own %s on the bus\n", name);
    std::exit(1);
}

}  // namespace

// Exits with 2 when no bus address is given, 1 when the bus setup fails or the name is lost, and 0
// after SIGTERM or SIGINT.
int main() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Without this variable GIO would fall back to the machine's default system bus address.
    if (address == nullptr || *address == '\0') {
        std::fprintf(stderr,
                     "fake-logind: set DBUS_SYSTEM_BUS_ADDRESS to a private bus; the real "
                     "system bus is never used\n");
        return 2;
    }
    // Created before the signal handlers, since the quit handler uses it.
    loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGUSR1, on_sleep_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
    g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
    const guint owner =
        g_bus_own_name(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
                       on_bus_acquired, on_name_acquired, on_name_lost, nullptr, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(loop);
    return 0;
}
