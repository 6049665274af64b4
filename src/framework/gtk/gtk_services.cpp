// The desktop services of the GTK backend: message boxes and file choosers, the text
// clipboard, notifications over D-Bus, launch at login and link registration through desktop
// entries. The tray and the global shortcuts have files of their own.

#include <gio/gio.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "framework/gtk/desktop_entry.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/gtk_shortcuts.hpp"
#include "framework/gtk/gtk_tray.hpp"

namespace tovrel::framework::gtk {

namespace {

// ---- dialogs -----------------------------------------------------------------------------------

class GtkDialogs : public Dialogs {
  public:
    explicit GtkDialogs(std::shared_ptr<const MainThread> main) : main_(std::move(main)) {}

    // The labels are fixed, but the Cancel one is used only when the dialog asks for both buttons.
    void show_message(MessageDialog dialog, MessageCallback on_answer) override {
        present(std::move(dialog), ButtonLabels{"OK", "Cancel"}, std::move(on_answer));
    }

    // Overrides whatever buttons the dialog came with, because a question needs both labels on
    // show.
    void ask(MessageDialog dialog, ButtonLabels labels, MessageCallback on_answer) override {
        dialog.buttons = MessageButtons::OkCancel;
        present(std::move(dialog), std::move(labels), std::move(on_answer));
    }

    void present(MessageDialog dialog, ButtonLabels labels, MessageCallback on_answer) {
        // Returns at once; the box is built later on the main thread, and the answer arrives there
        // too. The lambda is mutable so that the callback can be moved out of it.
        main_->post([dialog = std::move(dialog), labels = std::move(labels),
                     on_answer = std::move(on_answer)]() mutable {
            const GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                        : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_INFO;
            // Not modal: the program keeps running while the box waits for the user.
            GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type,
                                                    GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
            gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
            // Cancel is added first, which puts it before OK in the button row.
            if (dialog.buttons == MessageButtons::OkCancel) {
                gtk_dialog_add_button(GTK_DIALOG(box), labels.cancel.c_str(), GTK_RESPONSE_CANCEL);
            }
            gtk_dialog_add_button(GTK_DIALOG(box), labels.ok.c_str(), GTK_RESPONSE_OK);
            // The signal connection owns this copy: the destroy notify below deletes it when the
            // handler goes, whether or not the user ever answered.
            auto* callback = new MessageCallback(std::move(on_answer));
            g_signal_connect_data(
                box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                    auto* cb = static_cast<MessageCallback*>(data);
                    // Only the OK button counts as yes. Closing the box by its title bar or with
                    // Escape sends another response and so answers false.
                    if (*cb) (*cb)(response == GTK_RESPONSE_OK);
                    *cb = nullptr;  // answered once
                    // Comes after the answer, because destroying the box also drops the handler
                    // that owns the callback.
                    gtk_widget_destroy(GTK_WIDGET(d));
                }),
                callback,
                [](gpointer data, GClosure*) { delete static_cast<MessageCallback*>(data); },
                GConnectFlags(0));
            gtk_window_present(GTK_WINDOW(box));
        });
    }

    // `choose` reports a cancelled dialog as an empty list, which becomes an empty optional here,
    // so callers never receive a list with nothing in it.
    void pick_files(bool multiple, FilesCallback on_answer) override {
        main_->post([multiple, on_answer = std::move(on_answer)]() mutable {
            choose(GTK_FILE_CHOOSER_ACTION_OPEN, multiple,
                   [on_answer = std::move(on_answer)](std::vector<std::filesystem::path> paths) {
                       if (paths.empty()) {
                           on_answer(std::optional<std::vector<std::filesystem::path>>());
                       } else {
                           on_answer(std::optional(std::move(paths)));
                       }
                   });
        });
    }

    // Same path as `pick_files`, with multiple selection off, so the first entry is the whole
    // choice.
    void pick_folder(FolderCallback on_answer) override {
        main_->post([on_answer = std::move(on_answer)]() mutable {
            choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false,
                   [on_answer = std::move(on_answer)](std::vector<std::filesystem::path> paths) {
                       if (paths.empty()) {
                           on_answer(std::optional<std::filesystem::path>());
                       } else {
                           on_answer(std::optional(std::move(paths.front())));
                       }
                   });
        });
    }

  private:
    using Chosen = std::function<void(std::vector<std::filesystem::path>)>;

    // Must run on the main thread; both callers get there through `post`. It shows the dialog and
    // returns, and `on_chosen` is called once from the response handler, with an empty list for
    // any response other than accept.
    static void choose(GtkFileChooserAction action, bool multiple, Chosen on_chosen) {
        // A native chooser is a plain object with no parent to keep it alive. The reference from
        // creation is held on purpose until the response handler releases it.
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Choose a folder" : "Choose files",
            nullptr, action, "_Open", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
        auto* callback = new Chosen(std::move(on_chosen));
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                std::vector<std::filesystem::path> paths;
                if (response == GTK_RESPONSE_ACCEPT) {
                    // The list and its strings belong to the caller: each name is copied into
                    // `paths`, then both are freed together. Choices with no local file name are
                    // not in the list.
                    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                    for (GSList* f = files; f != nullptr; f = f->next) {
                        paths.emplace_back(static_cast<const char*>(f->data));
                    }
                    g_slist_free_full(files, g_free);
                }
                auto* cb = static_cast<Chosen*>(data);
                if (*cb) (*cb)(std::move(paths));
                *cb = nullptr;
                // Gives back the reference from creation, after which the dialog and the callback
                // tied to it can go.
                g_object_unref(d);
            }),
            callback, [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    std::shared_ptr<const MainThread> main_;
};

// ---- clipboard ---------------------------------------------------------------------------------

class GtkTextClipboard : public Clipboard {
  public:
    explicit GtkTextClipboard(std::shared_ptr<const MainThread> main) : main_(std::move(main)) {}

    // The lambda owns the text because a caller on another thread may stop waiting, after
    // `kQueryBound`, before the task has run. That caller then gets an error instead of hanging.
    std::expected<void, std::string> write_text(std::string text) override {
        return main_->call([text = std::move(text)] {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            // Clipboard contents on X11 live in the program that owns them; this asks a clipboard
            // manager to keep the text after the program ends.
            gtk_clipboard_store(clipboard);
        });
    }

    // A clipboard without text reads as an empty string, not as an error; errors come only from
    // the wait for the main thread.
    std::expected<std::string, std::string> read_text() override {
        return main_->call([] {
            // Waits in a nested loop for the owner's answer, as GTK does for every reader.
            GFreeString text(
                gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
            return text.str();
        });
    }

  private:
    std::shared_ptr<const MainThread> main_;
};

// ---- notifications -----------------------------------------------------------------------------

class DbusNotifications : public Notifications {
  public:
    explicit DbusNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

    // Runs on the calling thread and blocks it, without going through the main thread. The
    // capability query and the notification itself may each take up to five seconds when the
    // server hangs.
    std::expected<void, std::string> show(Notification n) override {
        GError* error = nullptr;
        // The session connection is shared within the process, so the unref further down releases
        // this call's reference and does not close the bus.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) return fail("no session bus", error);
        GVariantBuilder actions;
        // Stays empty, as the notification offers no actions. Both builders are consumed when the
        // call's arguments are built, so neither needs clearing.
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Extra entries travel as hints of their own names; servers ignore what they do not know.
        for (const auto& [key, value] : n.extra) {
            g_variant_builder_add(&hints, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
        }
        // The body is plain text: a server that reads markup in bodies gets it escaped, so
        // that what the sidecar wrote shows as written.
        GFreeString escaped(reads_body_markup(bus) ? g_markup_escape_text(n.body.c_str(), -1)
                                                   : g_strdup(n.body.c_str()));
        // The 0 means a new notification that replaces no earlier one, the empty string means no
        // icon, and -1 leaves the display time to the server. The title goes out unescaped,
        // because only bodies may carry markup.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", n.title.c_str(),
                          escaped.str().c_str(), &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        // Released before the reply is looked at, so that success and failure both give it back.
        g_object_unref(bus);
        if (reply == nullptr) return fail("the notification server refused", error);
        // The reply holds the notification's id, which is not kept: a shown notification cannot be
        // updated or withdrawn from here.
        g_variant_unref(reply);
        return {};
    }

  private:
    // Asked at every notification: the server may have been replaced since the last one. A
    // server that does not answer is taken to read markup, the safe guess for escaping.
    static bool reads_body_markup(GDBusConnection* bus) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            // A failed query is no failure of the notification, which is still sent, so the error
            // is dropped here and not passed to `fail`.
            g_clear_error(&error);
            return true;
        }
        bool markup = false;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        // The "&s" format lends each name from the reply without a copy. Nothing is freed per
        // name, and the reply must stay alive until the loop is done.
        while (g_variant_iter_next(names, "&s", &name)) {
            if (std::string_view(name) == "body-markup") markup = true;
        }
        g_variant_iter_free(names);
        g_variant_unref(reply);
        return markup;
    }

    // Takes over the error: its message is copied into the text first, then it is freed. A null
    // error is accepted and leaves the part after the colon empty.
    static std::expected<void, std::string> fail(std::string_view what, GError* error) {
        std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "");
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }

    std::string app_name_;
};

// ---- launch at login ---------------------------------------------------------------------------

class AutostartEntry : public LaunchAtLogin {
  public:
    // The file name is the only link to an entry written earlier: an identifier of "demo" gives
    // autostart/demo.desktop in the user's configuration folder. If the identifier changes, an
    // existing entry is no longer found, neither to remove it nor to report it.
    explicit AutostartEntry(const GtkOptions& options)
        : options_(options),
          path_(std::filesystem::path(g_get_user_config_dir()) / "autostart" /
                (options.identifier + ".desktop")) {}

    // Only stores the arguments. They reach the entry at the next `enable`; one already on disk
    // stays as it is.
    void set_arguments(std::vector<std::string> args) override {
        std::lock_guard lock(mutex_);
        args_ = std::move(args);
    }

    std::expected<void, std::string> enable() override {
        std::vector<std::string> command{options_.executable.string()};
        {
            // The lock covers just the copy of the arguments, so a slow disk cannot hold up
            // `set_arguments`.
            std::lock_guard lock(mutex_);
            command.insert(command.end(), args_.begin(), args_.end());
        }
        DesktopEntry entry{options_.product_name, command, {}, false};
        return write_desktop_entry(path_, entry);
    }

    // Removing a file that does not exist is not an error for the library, so disabling twice
    // succeeds.
    std::expected<void, std::string> disable() override {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        if (ec) return std::unexpected("cannot remove " + path_.string() + ": " + ec.message());
        return {};
    }

    // Looks at the entry on each call and remembers nothing, so a change made outside the program
    // is seen.
    std::expected<bool, std::string> is_enabled() const override {
        return autostart_enabled(path_);
    }

  private:
    GtkOptions options_;
    std::filesystem::path path_;
    std::mutex mutex_;
    std::vector<std::string> args_;
};

// ---- deep links --------------------------------------------------------------------------------

class DesktopDeepLinks : public DeepLinks {
  public:
    explicit DesktopDeepLinks(const GtkOptions& options) : options_(options) {}

    // Keeps the schemes for `current`, then writes the desktop entry and registers it on a
    // background thread. The caller gets no result; a failure only reaches the log.
    void register_schemes(std::vector<std::string> schemes) override {
        {
            std::lock_guard lock(mutex_);
            // Copied, not moved, because the entry below takes the original list.
            schemes_ = schemes;
        }
        auto path = std::filesystem::path(g_get_user_data_dir()) / "applications" /
                    (options_.identifier + ".desktop");
        // The launcher replaces %u with the link, which is how it becomes a launch argument for
        // `current` to find.
        DesktopEntry entry{
            options_.product_name, {options_.executable.string(), "%u"}, std::move(schemes), true};
        // xdg-mime is a shell script that runs a handful of programs, bounded at seconds: the
        // registration runs beside the start instead of holding up the first window. One at a
        // time, in the order asked.
        std::lock_guard lock(registration_mutex_);
        // The new thread takes the previous one with it and joins it before its own work: if B is
        // asked for while A runs, B waits for A, and the caller does not. The capture has emptied
        // `registration_` by the time it is assigned, so the assignment joins nothing. The thread
        // touches only what was moved into it, not the service.
        registration_ = std::jthread([previous = std::move(registration_), path = std::move(path),
                                      entry = std::move(entry)]() mutable {
            // On the first registration there is no earlier thread, and joining an empty one would
            // throw.
            if (previous.joinable()) previous.join();
            if (auto done = register_scheme_handler(path, entry); !done) {
                LOG_WARN(kLogTarget, "Could not register the link handler",
                         log::display("error", done.error()));
            }
        });
    }

    void on_open_url(std::function<void(const std::vector<std::string>&)> handler) override {
        // Links reach a running program as later launches (the desktop entry starts the
        // program with the link), which the single-instance channel delivers.
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // Picks the links out of the program's own launch arguments. It depends on `register_schemes`
    // having run: before that there are no schemes to match and the result is empty.
    std::optional<std::vector<std::string>> current() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> urls;
        for (const auto& arg : options_.launch_args) {
            for (const auto& scheme : schemes_) {
                if (arg.size() > scheme.size() && arg.starts_with(scheme) &&
                    arg[scheme.size()] == ':') {
                    urls.push_back(arg);
                }
            }
        }
        if (urls.empty()) return std::nullopt;
        return urls;
    }

    // Drops the handler together with whatever it captured, so that nothing it refers to is kept
    // alive by the service.
    void release_handlers() {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
    }

  private:
    GtkOptions options_;
    // Guards `schemes_` and `handler_`; the second mutex guards only the thread.
    // `register_schemes` lets go of this one before taking the other, so the two are never held
    // together.
    mutable std::mutex mutex_;
    std::vector<std::string> schemes_;
    std::function<void(const std::vector<std::string>&)> handler_;
    std::mutex registration_mutex_;
    std::jthread registration_;  // joined when the service goes
};

}  // namespace

// Only the services that touch the toolkit get `main`. Login entries, links and notifications work
// with files, processes and the bus, and can run on the caller's thread.
Services make_services(const GtkOptions& options, std::shared_ptr<const MainThread> main) {
    Services s;
    s.dialogs = std::make_shared<GtkDialogs>(main);
    s.tray = make_tray(options, main);
    s.shortcuts = make_shortcuts(main);
    s.launch_at_login = std::make_shared<AutostartEntry>(options);
    s.deep_links = std::make_shared<DesktopDeepLinks>(options);
    s.notifications = std::make_shared<DbusNotifications>(options.product_name);
    s.clipboard = std::make_shared<GtkTextClipboard>(main);
    return s;
}

// Expects a set filled by `make_services`: the pointers are followed without a check.
void release_service_handlers(const Services& services) {
    release_tray_handlers(*services.tray);
    release_shortcut_handlers(*services.shortcuts);
    // The interface has no release call, so the cast goes to the concrete class. It is valid only
    // because `make_services` puts exactly that class here; another implementation would need this
    // line changed too.
    static_cast<DesktopDeepLinks&>(*services.deep_links).release_handlers();
}

}  // namespace tovrel::framework::gtk
