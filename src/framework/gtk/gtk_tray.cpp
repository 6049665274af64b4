/*
 * Shows a tray icon through an app indicator, which finds its picture by name in a folder, so each
 * icon is first written there as a PNG. The indicator is created with the first icon; a title or
 * menu set earlier is stored and applied then. Files are written on the calling thread, while
 * changes to the indicator and its menu are posted to the main thread. Activating a menu item
 * passes its id to the handler stored under the mutex.
 */
#include "framework/gtk/gtk_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tovrel::framework::gtk {

namespace {

class IndicatorTray : public Tray, public std::enable_shared_from_this<IndicatorTray> {
  public:
    IndicatorTray(const GtkOptions& options, std::shared_ptr<const MainThread> main)
        : identifier_(options.identifier), main_(std::move(main)) {}

    ~IndicatorTray() override {
        if (indicator_ != nullptr) g_object_unref(indicator_);
    }

    // Success means the file is written and the change is posted, not that the icon is on screen.
    // A failed write uses up its serial number and leaves the current icon in place.
    std::expected<void, std::string> set_icon(TrayIcon icon) override {
        // Four bytes per pixel: a 22x22 icon needs 1936. The cast makes the product std::size_t
        // from the start, so it is not first computed in a narrower type.
        if (icon.width == 0 || icon.height == 0 ||
            icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
            return std::unexpected(fmt::format("the tray icon's pixels do not make a {}x{} image",
                                               icon.width, icon.height));
        }
        auto folder = icon_folder();
        if (!folder) return std::unexpected(folder.error());
        // A new name for every icon: panels cache icons by name.
        const std::string name = fmt::format("tray-icon-{}", ++icon_serial_);
        const auto file = *folder / (name + ".png");
        // The pixbuf borrows the pixels without copying them, so icon.rgba must stay alive until
        // the save is done. Rows have no padding: a width of 22 gives a stride of 88 bytes.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string text = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            return std::unexpected("cannot write the tray icon: " + text);
        }
        // The old file is removed after the indicator has been given the new name, so the name in
        // use keeps its file. Holding self keeps the tray alive until the task has run.
        main_->post([self = shared_from_this(), folder = *folder, name, file] {
            self->ensure_indicator(folder);
            app_indicator_set_icon_full(self->indicator_, name.c_str(), "");
            if (!self->previous_icon_.empty()) {
                std::error_code ignored;
                std::filesystem::remove(self->previous_icon_, ignored);
            }
            self->previous_icon_ = file;
        });
        return {};
    }

    // The text becomes the indicator's title. It is stored in any case, so that ensure_indicator
    // can apply it if no icon has been set yet.
    std::expected<void, std::string> set_tooltip(std::string tooltip) override {
        main_->post([self = shared_from_this(), tooltip = std::move(tooltip)] {
            self->title_ = tooltip;
            if (self->indicator_ != nullptr) {
                app_indicator_set_title(self->indicator_, tooltip.c_str());
            }
        });
        return {};
    }

    std::expected<void, std::string> set_menu(std::vector<MenuItem> menu) override {
        main_->post([self = shared_from_this(), menu = std::move(menu)] {
            self->menu_model_ = menu;
            if (self->indicator_ != nullptr) self->install_menu();
        });
        return {};
    }

    void on_menu_event(std::function<void(const std::string&)> handler) override {
        std::lock_guard lock(mutex_);
        on_menu_ = std::move(handler);
    }

    void on_tray_event(std::function<void(TrayClick)> handler) override {
        // The indicator reports no clicks of its own: a click opens the menu.
        (void)handler;
    }

    // Later menu clicks find no handler and do nothing; a call already under way goes on with its
    // own copy.
    void release_handlers() {
        std::lock_guard lock(mutex_);
        on_menu_ = nullptr;
    }

  private:
    std::expected<std::filesystem::path, std::string> icon_folder() const {
        const auto folder =
            std::filesystem::path(g_get_user_runtime_dir()) / (identifier_ + "-tray");
        std::error_code ec;
        // An existing folder is no error here. The chmod then limits the folder to its owner on
        // each call, whatever mode the umask left.
        std::filesystem::create_directories(folder, ec);
        if (ec || ::chmod(folder.c_str(), 0700) != 0) {
            return std::unexpected("cannot create " + folder.string());
        }
        return folder;
    }

    // Runs on the main thread and does nothing once the indicator exists. The folder is the same
    // each time, as it depends on identifier_ alone.
    void ensure_indicator(const std::filesystem::path& folder) {
        if (indicator_ != nullptr) return;
        // Without a status-notifier host the indicator falls back to a status icon, which looks
        // for its theme folder among the default icon theme's search paths and, when the folder
        // is missing there, reads on past the end of that list until it crashes. So the folder
        // is put there first.
        add_icon_search_path(folder);
        indicator_ = app_indicator_new_with_path(
            identifier_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
        install_menu();
    }

    static void add_icon_search_path(const std::filesystem::path& folder) {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &paths, &count);
        bool present = false;
        for (gint i = 0; i < count && !present; ++i) present = folder == paths[i];
        g_strfreev(paths);
        if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
    }

    // Builds new widgets from menu_model_ each time instead of changing the old ones. GTK creates
    // them hidden, hence gtk_widget_show_all.
    void install_menu() {
        // The indicator shows nothing without a menu, so there is always one.
        GtkWidget* menu = gtk_menu_new();
        fill(GTK_MENU_SHELL(menu), menu_model_);
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
    }

    void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items) {
        for (const auto& item : items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
                case MenuItem::Kind::Separator:
                    widget = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::Check:
                    widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                    // Changing the state emits "activate", so this must come before on_activate is
                    // connected below; otherwise building a menu with a checked item would report
                    // a click.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                    break;
                case MenuItem::Kind::Submenu: {
                    widget = gtk_menu_item_new_with_label(item.text.c_str());
                    GtkWidget* submenu = gtk_menu_new();
                    fill(GTK_MENU_SHELL(submenu), item.children);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
                    break;
                }
                case MenuItem::Kind::Normal:
                    widget = gtk_menu_item_new_with_label(item.text.c_str());
                    break;
            }
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check) {
                // The widget owns this copy of the id and deletes it at its own end, so the id
                // does not depend on menu_model_, which set_menu overwrites.
                auto* id = new std::string(item.id);
                g_object_set_data_full(G_OBJECT(widget), "tovrel-menu-id", id,
                                       [](gpointer p) { delete static_cast<std::string*>(p); });
                g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
            }
            gtk_menu_shell_append(shell, widget);
        }
    }

    static void on_activate(GtkMenuItem* widget, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        const auto* id =
            static_cast<const std::string*>(g_object_get_data(G_OBJECT(widget), "tovrel-menu-id"));
        // The handler is copied under the lock and called after its release, so it may itself call
        // on_menu_event without deadlock.
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->on_menu_;
        }
        if (handler && id != nullptr) handler(*id);
    }

    std::string identifier_;
    std::shared_ptr<const MainThread> main_;
    std::atomic<int> icon_serial_{0};
    // Main thread only.
    AppIndicator* indicator_ = nullptr;
    std::vector<MenuItem> menu_model_;
    std::string title_;
    std::filesystem::path previous_icon_;
    std::mutex mutex_;
    std::function<void(const std::string&)> on_menu_;
};

}  // namespace

std::shared_ptr<Tray> make_tray(const GtkOptions& options, std::shared_ptr<const MainThread> main) {
    return std::make_shared<IndicatorTray>(options, std::move(main));
}

// The cast is unchecked, so the tray must come from make_tray.
void release_tray_handlers(Tray& tray) {
    static_cast<IndicatorTray&>(tray).release_handlers();
}

}  // namespace tovrel::framework::gtk
