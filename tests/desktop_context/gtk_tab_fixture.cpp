// gtk-tab-fixture: real widgets on the accessibility bus for the probes' display tests. A GTK 3
// window titled "Tab Fixture" at (100, 100) with a notebook whose tabs are "Inbox", "New Tab",
// "+" and "Drafts", standing in for a browser's tab strip; and a dock along the bottom of the
// screen (40 px, with a strut) whose buttons stand in for a panel's task list: "Show Desktop",
// "Mailer" (push buttons), "Editor - 1 running window" and "Google Chrome - 2 running windows"
// (toggle buttons).
//
// Prints "window 0 ID" (the notebook's window), "window 1 ID" (the dock) and "ready" once both
// are shown, then answers one line per command on standard input:
//   rect NAME   "X Y W H": the screen rectangle of the tab label or button NAME now
//   selected    the label of the notebook's current tab
//   clicked     the buttons pressed so far, "|" between them, or "-"
//   quit        ends the program

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, GtkWidget*> widgets;
std::vector<std::string> clicks;
GtkWidget* notebook = nullptr;
GtkWidget* windows[2] = {nullptr, nullptr};
int shown = 0;

void answer(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
    if (++shown != 2) return FALSE;
    for (int i = 0; i < 2; ++i) {
        const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(windows[i]));
        answer("window " + std::to_string(i) + " " + std::to_string(xid));
    }
    answer("ready");
    return FALSE;
}

std::string rect_of(const std::string& name) {
    auto it = widgets.find(name);
    if (it == widgets.end()) return "none";
    GtkWidget* widget = it->second;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, origin_x = 0, origin_y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
    GtkAllocation a{};
    gtk_widget_get_allocation(widget, &a);
    return std::to_string(origin_x + x) + " " + std::to_string(origin_y + y) + " " +
           std::to_string(a.width) + " " + std::to_string(a.height);
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* text = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("rect ")) {
        answer(rect_of(line.substr(5)));
    } else if (line == "selected") {
        GtkWidget* page = gtk_notebook_get_nth_page(
            GTK_NOTEBOOK(notebook), gtk_notebook_get_current_page(GTK_NOTEBOOK(notebook)));
        answer(gtk_notebook_get_tab_label_text(GTK_NOTEBOOK(notebook), page));
    } else if (line == "clicked") {
        std::string all;
        for (const auto& c : clicks) all += (all.empty() ? "" : "|") + c;
        answer(all.empty() ? "-" : all);
    } else if (line == "quit") {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    } else {
        answer("unknown");
    }
    return G_SOURCE_CONTINUE;
}

GtkWidget* tab_window() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tab Fixture");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 300);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    notebook = gtk_notebook_new();
    for (const char* name : {"Inbox", "New Tab", "+", "Drafts"}) {
        GtkWidget* label = gtk_label_new(name);
        widgets[name] = label;
        gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_label_new("page"), label);
    }
    gtk_container_add(GTK_CONTAINER(window), notebook);
    return window;
}

GtkWidget* dock_window() {
    GdkScreen* screen = gdk_screen_get_default();
    GdkRectangle monitor{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_screen_get_display(screen)),
                             &monitor);
    constexpr int kHeight = 40;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Panel Fixture");
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), monitor.width, kHeight);
    gtk_window_move(GTK_WINDOW(window), monitor.x, monitor.y + monitor.height - kHeight);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    auto add = [&](const char* name, bool toggle) {
        GtkWidget* button =
            toggle ? gtk_toggle_button_new_with_label(name) : gtk_button_new_with_label(name);
        widgets[name] = button;
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                             clicks.emplace_back(gtk_button_get_label(b));
                         }),
                         nullptr);
        gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    };
    add("Show Desktop", false);
    add("Editor - 1 running window", true);
    add("Google Chrome - 2 running windows", true);
    add("Mailer", false);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_realize(window);
    // Reserved at the bottom, as a panel does: the desktop then counts it as a task bar.
    const gulong strut[12] = {0, 0, 0, kHeight, 0, 0,
                              0, 0, 0, 0,       0, static_cast<gulong>(monitor.width)};
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    gdk_property_change(gdk_window, gdk_atom_intern_static_string("_NET_WM_STRUT"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(strut), 4);
    gdk_property_change(gdk_window, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(strut), 12);
    return window;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    windows[0] = tab_window();
    windows[1] = dock_window();
    for (GtkWidget* window : windows) {
        g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
        gtk_widget_show_all(window);
    }
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
