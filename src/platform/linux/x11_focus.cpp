#include "platform/linux/x11_focus.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <deque>
#include <string_view>
#include <utility>

#include "platform/x11/atoms.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/property.hpp"

namespace tovrel::platform::linux_os {

namespace {

using x11::Reply;

// How deep below a frame the window manager may put the client window it decorates.
constexpr int kClientSearchDepth = 3;

}  // namespace

struct X11Focus::Connection {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_atom_t pid = XCB_NONE;
    xcb_atom_t wm_state = XCB_NONE;

    ~Connection() {
        if (conn != nullptr) xcb_disconnect(conn);
    }

    // The first 32-bit item of a property; none when absent or of another type.
    std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property,
                                          xcb_atom_t type) const {
        const x11::Property p = x11::read_property(conn, window, property, 1, type);
        if (p.type() != type) return std::nullopt;
        return p.first();
    }

    bool has_property(xcb_window_t window, xcb_atom_t property) const {
        return x11::read_property(conn, window, property, 0).present();
    }

    // The client window that holds `window`: the first window up from it that carries WM_STATE,
    // else the client of its top-level. None for the root itself or a window gone.
    std::optional<xcb_window_t> client_above(xcb_window_t window) const {
        for (;;) {
            if (wm_state != XCB_NONE && has_property(window, wm_state)) return window;
            Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
            if (!tree) return std::nullopt;
            if (window == tree->root) return std::nullopt;
            if (tree->parent == tree->root || tree->parent == XCB_NONE) return client_of(window);
            window = tree->parent;
        }
    }

    // The window a user would call the application's: the top-level itself when it carries
    // WM_STATE, else the nearest descendant that does (under a reparenting window manager the
    // top-level is its frame).
    xcb_window_t client_of(xcb_window_t top) const {
        if (wm_state == XCB_NONE || has_property(top, wm_state)) return top;
        std::deque<std::pair<xcb_window_t, int>> queue{{top, 0}};
        while (!queue.empty()) {
            const auto [window, depth] = queue.front();
            queue.pop_front();
            if (depth >= kClientSearchDepth) continue;
            Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
            if (!tree) continue;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            const int count = xcb_query_tree_children_length(tree.get());
            for (int i = 0; i < count; ++i) {
                if (has_property(children[i], wm_state)) return children[i];
                queue.emplace_back(children[i], depth + 1);
            }
        }
        return top;
    }

    // The input focus and not the window manager's active window: keys go where the server
    // sends them, and the window manager names a new window only once it has seen the change.
    std::optional<xcb_window_t> focused_client() const {
        Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        if (!focus || focus->focus == XCB_NONE) return std::nullopt;
        if (focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
            // Keys go to the window under the pointer.
            Reply<xcb_query_pointer_reply_t> pointer(
                xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr));
            if (!pointer || pointer->child == XCB_NONE) return std::nullopt;
            return client_of(pointer->child);
        }
        return client_above(focus->focus);
    }
};

X11Focus::X11Focus(std::string display) : display_(std::move(display)) {}

X11Focus::~X11Focus() = default;

std::optional<FocusedWindow> X11Focus::focused_top_level() {
    std::lock_guard lock(mutex_);
    if (connection_ && !x11::usable(connection_->conn)) connection_.reset();
    if (!connection_) {
        auto opened = x11::open_connection(display_);
        if (!opened) return std::nullopt;
        auto fresh = std::make_unique<Connection>();
        fresh->conn = opened->connection;
        fresh->root = opened->screen->root;
        const x11::Atoms atoms = x11::Atoms::intern(fresh->conn);
        fresh->pid = atoms[x11::kWmPid];
        fresh->wm_state = atoms[x11::kWmState];
        connection_ = std::move(fresh);
    }
    const auto client = connection_->focused_client();
    if (!client) return std::nullopt;
    const auto pid = connection_->cardinal(*client, connection_->pid, XCB_ATOM_CARDINAL);
    return FocusedWindow{.id = *client,
                         .ours = pid && *pid == static_cast<std::uint32_t>(::getpid())};
}

}  // namespace tovrel::platform::linux_os
