/*
 * Answers questions about windows, monitors and the pointer over one X connection, and moves,
 * raises or activates windows mostly by messages to the window manager. Queries send their
 * requests together and then collect the replies, so a survey of many windows costs a few round
 * trips instead of several per window. A window's rectangle means the visible outer edge
 * throughout: the client's area plus the window manager's frame, minus a shadow the client draws
 * itself. Setting a rectangle turns that sum around. Without a connection the queries give empty
 * results and the commands do nothing or return an error.
 */
#include "platform/linux/x11_desktop.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "platform/linux/x11_window_class.hpp"
#include "platform/x11/atoms.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/geometry.hpp"
#include "platform/x11/property.hpp"
#include "platform/x11/randr.hpp"
#include "platform/x11/window_manager.hpp"

namespace tovrel::platform::linux_os {

namespace {

using x11::Property;
using x11::Reply;
using x11::take;
using Atom = x11::AtomName;
using enum x11::AtomName;

// The first value of WM_STATE for a minimized window.
constexpr std::uint32_t kIconicState = 3;
// The atom of each window type the classification looks at, in the order of `WindowType`.
constexpr Atom kWindowTypeAtoms[] = {
    kTypeDock,  kTypeDesktop, kTypeNotification, kTypeTooltip, kTypeDropdownMenu, kTypePopupMenu,
    kTypeCombo, kTypeDnd,     kTypeUtility,      kTypeToolbar, kTypeMenu,         kTypeSplash,
};
// Requests sent as a pager or task bar would: the window manager treats them as the user's.
constexpr std::uint32_t kSourcePager = 2;
// These three are values inside client messages: the stacking mode of a restack request and the
// action of a `_NET_WM_STATE` request.
constexpr std::uint32_t kStackAbove = 0;
constexpr std::uint32_t kStateRemove = 0;
constexpr std::uint32_t kStateAdd = 1;
// `_NET_MOVERESIZE_WINDOW` flags: north-west gravity (the position is the frame's outer corner),
// x, y, width and height given, sent as a pager. Static gravity would name the client's corner,
// but window managers place it by the X border the client was created with, which they have
// taken off and nobody can read any more: a window made with a border would land that much off.
constexpr std::uint32_t kNorthWestGravity = 1;
// Bits 8 to 11 say that x, y, width and height are all given, and the source starts at bit 12: 0x1
// + 0xF00 + 0x2000 = 0x2F01.
constexpr std::uint32_t kMoveResizeFlags = kNorthWestGravity | (0xFu << 8) | (kSourcePager << 12);

// The client's geometry at the root, grown by the window manager's frame and shrunk by a
// client-side shadow.
ScreenRect outer_rect(const xcb_get_geometry_reply_t& geometry,
                      const xcb_translate_coordinates_reply_t& origin, const Property& frame,
                      const Property& gtk_frame) {
    // Any client can put any 32-bit values into these properties, so the sums are made in 64 bits
    // and clamped at the end.
    std::int64_t left = origin.dst_x, top = origin.dst_y;
    std::int64_t width = geometry.width, height = geometry.height;
    // The order is left, right, top, bottom, so the top is at index 2. A client of 800x600 at
    // (105,130) with the extents 5, 5, 30, 5 gives 810x635 at (100,100). A missing or short
    // property changes nothing.
    if (auto f = frame.cardinals(); f.size() >= 4) {
        left -= f[0];
        top -= f[2];
        width += std::int64_t{f[0]} + f[1];
        height += std::int64_t{f[2]} + f[3];
    }
    // The shadow is part of the client's own window, so it is taken off: 852x652 at (74,77) with
    // the extents 26, 26, 23, 29 gives 800x600 at (100,100).
    if (auto g = gtk_frame.cardinals(); g.size() >= 4) {
        left += g[0];
        top += g[2];
        width -= std::int64_t{g[0]} + g[1];
        height -= std::int64_t{g[2]} + g[3];
    }
    auto clamp = [](std::int64_t v, std::int64_t low) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, low, INT32_MAX));
    };
    // A shadow larger than its window would give a negative size; it becomes 0.
    return {clamp(left, INT32_MIN), clamp(top, INT32_MIN), clamp(width, 0), clamp(height, 0)};
}

struct Extents {
    std::int64_t left = 0, right = 0, top = 0, bottom = 0;
};

// A missing or short property counts as no border on any side, so callers can calculate without
// asking whether it was there.
Extents extents_of(const Property& p) {
    auto v = p.cardinals();
    if (v.size() < 4) return {};
    return {v[0], v[1], v[2], v[3]};
}

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// A Latin-1 byte is its own code point: 0xE9 becomes the two bytes C3 A9. The loop variable is
// unsigned so that bytes from 0x80 up do not turn negative.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) text::append_utf8(out, c);
    return out;
}

std::string this_host() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size()) != 0) return {};
    return std::string(name.data());
}

}  // namespace

// All that belongs to the one connection. c stays null when the display could not be opened, and
// the public methods test it before they use anything else here.
struct X11Desktop::State {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    x11::Atoms atoms;
    std::string host = this_host();
    bool res = false;
    std::chrono::milliseconds configure_wait{100};
    // One caller at a time listens for a window's ConfigureNotify: events have no other reader.
    std::mutex configure_mutex;

    xcb_atom_t atom(Atom a) const { return atoms[a]; }

    // Only sends the request; get waits for the reply. Callers with several questions ask them all
    // before the first get, or each would cost its own round trip. The limit counts units of 4
    // bytes, so the default 64 allows 256.
    xcb_get_property_cookie_t ask(xcb_window_t w, Atom property, std::uint32_t longs = 64) {
        return x11::ask_property(c, w, atom(property), longs);
    }
    Property get(xcb_get_property_cookie_t cookie) { return x11::get_property(c, cookie); }
    Property property(xcb_window_t w, Atom p, std::uint32_t longs = 64) {
        return get(ask(w, p, longs));
    }

    // The pid of a window's client as the server knows it (local clients only); 0 without one.
    std::uint32_t resource_pid_reply(xcb_res_query_client_ids_cookie_t cookie) {
        auto reply =
            take<xcb_res_query_client_ids_reply_t>(c, xcb_res_query_client_ids_reply, cookie);
        if (!reply) return 0;
        // The reply may hold several ids. The first one marked as a local pid that really carries
        // a value is taken, since reading an entry without one would run past its data.
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
             xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                xcb_res_client_id_value_value_length(it.data) >= 1) {
                return *xcb_res_client_id_value_value(it.data);
            }
        }
        return 0;
    }
    xcb_res_query_client_ids_cookie_t ask_resource_pid(xcb_window_t w) {
        xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        return xcb_res_query_client_ids(c, 1, &spec);
    }

    // Another host's window has no process here.
    bool foreign(const Property& machine) const {
        // A window that names no machine counts as local.
        return machine.present() && !machine.bytes().empty() && !same_host(machine.bytes(), host);
    }

    void send_to_root(xcb_window_t window, Atom type, std::array<std::uint32_t, 5> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        // The message is about this window but is sent to the root, where the window manager
        // listens through the two substructure masks.
        event.window = window;
        event.type = atom(type);
        std::copy(data.begin(), data.end(), event.data.data32);
        const auto cookie = xcb_send_event_checked(
            c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&event));
        // Waits until the server has processed the message and takes its error, if any, so that it
        // does not turn up later among the events. The error is dropped; free accepts the null of
        // a success.
        std::free(xcb_request_check(c, cookie));
    }

    std::vector<xcb_window_t> stacking() {
        std::vector<xcb_window_t> out;
        // The limit is 4096 windows, one unit each.
        Property list = property(root, kClientListStacking, 4096);
        for (std::uint32_t w : list.cardinals()) out.push_back(w);
        // The property lists the lowest window first; callers get the topmost first, so {A, B, C}
        // becomes {C, B, A}.
        std::ranges::reverse(out);
        return out;
    }

    std::optional<std::uint32_t> current_desktop() {
        return property(root, kCurrentDesktop).first();
    }

    // What the desktop knows of each window, in the given order; windows gone are left out.
    std::vector<TopLevelWindow> describe(const std::vector<xcb_window_t>& windows);
};

X11Desktop::X11Desktop(const std::string& display) : state_(std::make_unique<State>()) {
    auto opened = x11::open_connection(display);
    // A failed open leaves the object usable but unconnected, which connected() reports.
    if (!opened) return;
    xcb_connection_t* c = opened->connection;
    state_->c = c;
    state_->root = opened->screen->root;
    // Sent before the atoms are interned and read after, so both can share the wait.
    const auto res_version = xcb_res_query_version(c, 1, 2);
    state_->atoms = x11::Atoms::intern(c);
    auto version = take<xcb_res_query_version_reply_t>(c, xcb_res_query_version_reply, res_version);
    // Client ids can be asked for from version 1.2 of the X-Resource extension on. Below that,
    // pids come from `_NET_WM_PID` alone.
    state_->res = version && (version->server_major > 1 ||
                              (version->server_major == 1 && version->server_minor >= 2));
}

X11Desktop::~X11Desktop() {
    if (state_->c != nullptr) xcb_disconnect(state_->c);
}

bool X11Desktop::connected() const {
    return state_->c != nullptr;
}

std::vector<TopLevelWindow> X11Desktop::top_level_windows() {
    State& s = *state_;
    if (s.c == nullptr) return {};
    return s.describe(s.stacking());
}

std::optional<TopLevelWindow> X11Desktop::top_level_window(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return std::nullopt;
    // The survey of a one-element list, so a single window is judged by the same rules as in the
    // full list. An empty result means that it is gone.
    auto described = s.describe({static_cast<xcb_window_t>(window)});
    if (described.empty()) return std::nullopt;
    return described.front();
}

std::vector<TopLevelWindow> X11Desktop::State::describe(const std::vector<xcb_window_t>& windows) {
    State& s = *this;
    const auto current = s.current_desktop();

    // The pending requests of one window. Each cookie here is redeemed once, in the second loop
    // below. The two names are asked for with length 0, which brings back their total size without
    // the text.
    struct Asked {
        xcb_get_property_cookie_t pid, machine, type, net_state, wm_state, desktop, opacity, strut,
            strut_partial, frame, gtk_frame, net_name, name;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_window_attributes_cookie_t attributes;
    };
    // Every request of the pass goes out before the first reply is read.
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (xcb_window_t w : windows) {
        asked.push_back({
            .pid = s.ask(w, kWmPid, 1),
            .machine = s.ask(w, kClientMachine, 64),
            .type = s.ask(w, kWindowType, 16),
            .net_state = s.ask(w, kWmStateNet, 16),
            .wm_state = s.ask(w, kWmState, 2),
            .desktop = s.ask(w, kWmDesktop, 1),
            .opacity = s.ask(w, kOpacity, 1),
            .strut = s.ask(w, kStrut, 4),
            .strut_partial = s.ask(w, kStrutPartial, 12),
            .frame = s.ask(w, kFrameExtents, 4),
            .gtk_frame = s.ask(w, kGtkFrameExtents, 4),
            .net_name = s.ask(w, kNetWmName, 0),
            .name = x11::ask_property(s.c, w, XCB_ATOM_WM_NAME, 0),
            .geometry = xcb_get_geometry(s.c, w),
            .origin = xcb_translate_coordinates(s.c, w, s.root, 0, 0),
            .attributes = xcb_get_window_attributes(s.c, w),
        });
    }

    std::vector<TopLevelWindow> out;
    out.reserve(windows.size());
    // A pid query that is still open. index points into out, not into windows, because windows
    // that are gone take no place there: with B gone from {A, B, C}, C has index 1.
    struct ResourcePid {
        std::size_t index;
        xcb_res_query_client_ids_cookie_t cookie;
        std::uint32_t property_pid;
    };
    std::vector<ResourcePid> resource_pids;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Asked& a = asked[i];
        // Every reply is fetched before the window may be skipped, so a window that vanished
        // leaves no unread replies or errors behind.
        Property pid = s.get(a.pid), machine = s.get(a.machine), type = s.get(a.type),
                 net_state = s.get(a.net_state), wm_state = s.get(a.wm_state),
                 desktop = s.get(a.desktop), opacity = s.get(a.opacity), strut = s.get(a.strut),
                 strut_partial = s.get(a.strut_partial), frame = s.get(a.frame),
                 gtk_frame = s.get(a.gtk_frame), net_name = s.get(a.net_name), name = s.get(a.name);
        auto geometry = take<xcb_get_geometry_reply_t>(s.c, xcb_get_geometry_reply, a.geometry);
        auto origin =
            take<xcb_translate_coordinates_reply_t>(s.c, xcb_translate_coordinates_reply, a.origin);
        auto attributes = take<xcb_get_window_attributes_reply_t>(
            s.c, xcb_get_window_attributes_reply, a.attributes);
        // Gone during the pass: not listed, not an error.
        if (!attributes) continue;

        TopLevelWindow w;
        w.handle = windows[i];
        // Another host's window keeps the default pid, as its number would name an unrelated
        // process here.
        if (!s.foreign(machine)) {
            // The server's word first: a sandboxed client writes the pid it has inside its own
            // namespace into `_NET_WM_PID`, which names some other process here.
            const std::uint32_t property_pid = pid.first().value_or(0);
            if (s.res) {
                // The query is only sent here and read after the loop; waiting now would cost one
                // round trip per window.
                resource_pids.push_back({out.size(), s.ask_resource_pid(windows[i]), property_pid});
            } else {
                w.pid = property_pid;
            }
        }

        // A name counts as present by its total size alone.
        WindowFacts facts{
            .types = {},
            .skip_taskbar = net_state.has(s.atom(kStateSkipTaskbar)),
            .hidden = net_state.has(s.atom(kStateHidden)),
            .wm_state = wm_state.first(),
            .desktop = desktop.first(),
            .opacity = opacity.first(),
            .strut = {strut.cardinals().begin(), strut.cardinals().end()},
            .strut_partial = {strut_partial.cardinals().begin(), strut_partial.cardinals().end()},
            .named = net_name.total_bytes() > 0 || name.total_bytes() > 0,
            .viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE,
        };
        // The index is cast straight to WindowType, so the atom table and the enum must keep the
        // same order. A window may list several types, and all known ones are collected.
        for (std::size_t t = 0; t < std::size(kWindowTypeAtoms); ++t) {
            if (type.has(s.atom(kWindowTypeAtoms[t]))) facts.types.insert(WindowType(t));
        }
        classify_window(facts, current, w);

        // A window whose geometry could not be read stays in the list with its default rectangle.
        if (geometry && origin) w.rect = outer_rect(*geometry, *origin, frame, gtk_frame);
        out.push_back(w);
    }
    for (const auto& asked_pid : resource_pids) {
        const auto answered = s.resource_pid_reply(asked_pid.cookie);
        // A pid of 0 means the server knows none, and the window's own claim is used.
        out[asked_pid.index].pid = answered != 0 ? answered : asked_pid.property_pid;
    }
    return out;
}

std::vector<MonitorInfo> X11Desktop::monitors() {
    State& s = *state_;
    if (s.c == nullptr) return {};
    std::vector<MonitorInfo> out = x11::randr_monitors(s.c, s.root);
    for (MonitorInfo& m : out) {
        // The area the window manager publishes replaces the one randr_monitors filled in; without
        // one, that value stays.
        if (auto area = x11::read_published_work_area(s.c, s.root, s.atoms, m.bounds)) {
            m.work_area = *area;
        }
    }
    return out;
}

std::string X11Desktop::window_title(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return {};
    // The byte limit can cut through a character, which is one reason the text is made valid
    // before it is shortened to 512 units.
    const auto w = static_cast<xcb_window_t>(window);
    // 512 UTF-16 units take at most 2048 bytes of UTF-8 (512 longs).
    auto net = s.ask(w, kNetWmName, 512);
    auto plain = x11::ask_property(s.c, w, XCB_ATOM_WM_NAME, 512);
    Property net_name = s.get(net);
    Property name = s.get(plain);
    std::string title;
    // `_NET_WM_NAME` wins whenever it exists, even when it is empty.
    if (net_name.present()) {
        title = text::to_valid_utf8(net_name.bytes());
    } else if (name.present()) {
        // The older name states its encoding by its type; whatever is not marked as UTF-8 is read
        // as Latin-1.
        title = name.type() == s.atom(kUtf8String) ? text::to_valid_utf8(name.bytes())
                                                   : latin1_to_utf8(name.bytes());
    }
    return std::string(text::truncate_utf16(title, 512));
}

std::uint32_t X11Desktop::window_pid(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return 0;
    const auto w = static_cast<xcb_window_t>(window);
    auto pid_cookie = s.ask(w, kWmPid, 1);
    auto machine_cookie = s.ask(w, kClientMachine, 64);
    Property pid = s.get(pid_cookie);
    Property machine = s.get(machine_cookie);
    // Checked before the server is asked, so a foreign window gives 0 without another round trip.
    if (s.foreign(machine)) return 0;
    // As in the survey: the server's pid first, `_NET_WM_PID` only when it has none.
    if (s.res) {
        if (const auto answered = s.resource_pid_reply(s.ask_resource_pid(w)); answered != 0) {
            return answered;
        }
    }
    return pid.first().value_or(0);
}

std::optional<ScreenRect> X11Desktop::window_rect(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return std::nullopt;
    const auto w = static_cast<xcb_window_t>(window);
    auto geometry_cookie = xcb_get_geometry(s.c, w);
    auto origin_cookie = xcb_translate_coordinates(s.c, w, s.root, 0, 0);
    auto frame_cookie = s.ask(w, kFrameExtents, 4);
    auto gtk_cookie = s.ask(w, kGtkFrameExtents, 4);
    auto geometry = take<xcb_get_geometry_reply_t>(s.c, xcb_get_geometry_reply, geometry_cookie);
    auto origin = take<xcb_translate_coordinates_reply_t>(s.c, xcb_translate_coordinates_reply,
                                                          origin_cookie);
    Property frame = s.get(frame_cookie);
    Property gtk_frame = s.get(gtk_cookie);
    // Only after all four replies have been taken may the method leave, so none is left waiting on
    // the connection.
    if (!geometry || !origin) return std::nullopt;
    return outer_rect(*geometry, *origin, frame, gtk_frame);
}

bool X11Desktop::is_window(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return false;
    // Any window that exists answers, mapped or not; only the presence of the reply counts.
    return take<xcb_get_window_attributes_reply_t>(
               s.c, xcb_get_window_attributes_reply,
               xcb_get_window_attributes(s.c, static_cast<xcb_window_t>(window))) != nullptr;
}

bool X11Desktop::is_visible(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return false;
    auto attributes = take<xcb_get_window_attributes_reply_t>(
        s.c, xcb_get_window_attributes_reply,
        xcb_get_window_attributes(s.c, static_cast<xcb_window_t>(window)));
    // Viewable means that the window and all its ancestors are mapped. Minimizing usually unmaps a
    // window, so such a window is asked about separately and still counts as visible.
    return attributes && (attributes->map_state == XCB_MAP_STATE_VIEWABLE || is_minimized(window));
}

bool X11Desktop::is_minimized(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return false;
    const auto w = static_cast<xcb_window_t>(window);
    auto wm_cookie = s.ask(w, kWmState, 2);
    auto net_cookie = s.ask(w, kWmStateNet, 16);
    Property wm_state = s.get(wm_cookie);
    Property net_state = s.get(net_cookie);
    // Either sign is enough: the older WM_STATE or the hidden state among the newer
    // `_NET_WM_STATE` values. An absent WM_STATE compares unequal and does not count.
    return wm_state.first() == kIconicState || net_state.has(s.atom(kStateHidden));
}

std::string X11Desktop::process_image_path(std::uint32_t pid) {
    return linux_process_image_path(pid);
}

WindowHandle X11Desktop::foreground_window() {
    State& s = *state_;
    if (s.c == nullptr) return 0;
    // 0 stands for no active window as well as for a window manager that does not publish one.
    return s.property(s.root, kActiveWindow, 1).first().value_or(0);
}

std::optional<ScreenPoint> X11Desktop::cursor_position() {
    State& s = *state_;
    if (s.c == nullptr) return std::nullopt;
    auto reply = take<xcb_query_pointer_reply_t>(s.c, xcb_query_pointer_reply,
                                                 xcb_query_pointer(s.c, s.root));
    // With the pointer on another X screen the coordinates belong to that screen's root, so they
    // are not returned.
    if (!reply || reply->same_screen == 0) return std::nullopt;
    return ScreenPoint{reply->root_x, reply->root_y};
}

std::optional<WindowHandle> X11Desktop::find_main_taskbar() {
    // Task bars here have no well-known identity; the survey's dock rule finds them.
    return std::nullopt;
}

void X11Desktop::raise_without_focus(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return;
    // No sibling is named, so the window is to go above all others the window manager lets it
    // pass. Activation is not asked for, which leaves the focus alone.
    s.send_to_root(static_cast<xcb_window_t>(window), kRestackWindow,
                   {kSourcePager, XCB_NONE, kStackAbove, 0, 0});
}

void X11Desktop::activate(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return;
    // The message carries the window that is active now, which the window manager may weigh in
    // deciding whether to move the focus.
    const auto current = static_cast<std::uint32_t>(foreground_window());
    s.send_to_root(static_cast<xcb_window_t>(window), kActiveWindow,
                   {kSourcePager, XCB_CURRENT_TIME, current, 0, 0});
    // Activation also brings the window to the top, whatever the window manager's own habit.
    s.send_to_root(static_cast<xcb_window_t>(window), kRestackWindow,
                   {kSourcePager, XCB_NONE, kStackAbove, 0, 0});
}

void X11Desktop::keep_topmost(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return;
    const auto w = static_cast<xcb_window_t>(window);
    // A state message holds the action, up to two states and then the source, unlike the restack
    // message, which starts with the source.
    s.send_to_root(w, kWmStateNet, {kStateAdd, s.atom(kStateAbove), 0, kSourcePager, 0});
    s.send_to_root(w, kRestackWindow, {kSourcePager, XCB_NONE, kStackAbove, 0, 0});
}

void X11Desktop::set_configure_wait(std::chrono::milliseconds wait) {
    // Zero or less makes set_window_rect return right after sending, without listening for the
    // result.
    state_->configure_wait = wait;
}

std::expected<void, std::string> X11Desktop::set_window_rect(WindowHandle window, ScreenRect rect) {
    State& s = *state_;
    if (s.c == nullptr) return std::unexpected(std::string("no X display"));
    const auto w = static_cast<xcb_window_t>(window);
    auto geometry_cookie = xcb_get_geometry(s.c, w);
    auto origin_cookie = xcb_translate_coordinates(s.c, w, s.root, 0, 0);
    auto frame_cookie = s.ask(w, kFrameExtents, 4);
    auto gtk_cookie = s.ask(w, kGtkFrameExtents, 4);
    xcb_generic_error_t* error = nullptr;
    // Fetched without take, because the error code is needed below to tell a window that is gone
    // from other failures.
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(s.c, geometry_cookie, &error));
    const int error_code = error != nullptr ? error->error_code : 0;
    std::free(error);
    auto origin = take<xcb_translate_coordinates_reply_t>(s.c, xcb_translate_coordinates_reply,
                                                          origin_cookie);
    // These replies are read before the failure check, so an early return leaves nothing unread.
    const Extents frame = extents_of(s.get(frame_cookie));
    const Extents gtk = extents_of(s.get(gtk_cookie));
    if (!geometry || !origin) {
        // The geometry is asked of a drawable: a window that is gone answers BadDrawable.
        const bool gone = error_code == XCB_WINDOW || error_code == XCB_DRAWABLE;
        return std::unexpected(gone ? std::string("BadWindow")
                                    : "X error " + std::to_string(error_code));
    }
    // The window's rectangle is its client's, grown by the frame and shrunk by the shadow: the
    // frame's corner lies the shadow further out, and the client is asked for the rest.
    const std::int32_t x = clamp32(std::int64_t{rect.left} - gtk.left);
    const std::int32_t y = clamp32(std::int64_t{rect.top} - gtk.top);
    // The reverse of outer_rect: a width of 800 with a frame of 5 + 5 asks for a client of 790,
    // and with a shadow of 26 + 26 and no frame for 852. X sizes have 16 bits and may not be 0,
    // hence the limits.
    const auto width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        std::int64_t{rect.width} - frame.left - frame.right + gtk.left + gtk.right, 1, 0xFFFF));
    const auto height = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        std::int64_t{rect.height} - frame.top - frame.bottom + gtk.top + gtk.bottom, 1, 0xFFFF));
    // Nothing to do when the window already lies there. A request might then bring no
    // ConfigureNotify, and the wait would run out for nothing. x is the frame's corner and dst_x
    // the client's: with x = 100 and a frame of 5, the client must be at 105.
    if (origin->dst_x == x + frame.left && origin->dst_y == y + frame.top &&
        geometry->width == width && geometry->height == height) {
        return {};
    }

    // The lock is taken only for waiting; a call that does not listen need not queue behind one
    // that does.
    std::unique_lock lock(s.configure_mutex, std::defer_lock);
    const bool wait = s.configure_wait.count() > 0;
    if (wait) {
        lock.lock();
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Must come before the request, or the window manager could act before anyone listens. The
        // mask applies to this connection only and does not disturb what other clients selected.
        xcb_change_window_attributes(s.c, w, XCB_CW_EVENT_MASK, &mask);
    }
    s.send_to_root(w, kMoveResizeWindow,
                   {kMoveResizeFlags, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                    width, height});
    if (!wait) return {};

    // The request has no reply: the window's ConfigureNotify at the asked size says the window
    // manager has acted on it. A window manager that keeps another size lets the wait run out.
    const auto deadline = std::chrono::steady_clock::now() + s.configure_wait;
    bool answered = false;
    while (!answered) {
        // Empties the queue before any sleep, as poll reports only bytes still in the socket and
        // not events xcb has already read. Other events are dropped.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(s.c)) {
            Reply<xcb_generic_event_t> event(raw);
            // The top bit marks events sent by another client. Window managers send
            // ConfigureNotify that way too, so the bit is masked off and both kinds count.
            if ((event->response_type & 0x7F) != XCB_CONFIGURE_NOTIFY) continue;
            const auto* notify = reinterpret_cast<const xcb_configure_notify_event_t*>(raw);
            // Only the size is compared: a real event gives the position relative to the parent,
            // which may be the frame, and a sent one relative to the root.
            if (notify->window == w && notify->width == width && notify->height == height) {
                answered = true;
            }
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (answered || left <= std::chrono::steady_clock::duration::zero()) break;
        // Short slices: a reply read by another thread may have queued the event already.
        pollfd fd{xcb_get_file_descriptor(s.c), POLLIN, 0};
        // Rounded up, so that 0.3 ms left sleeps 1 ms instead of polling with 0 in a tight loop.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(ms, 5)));
    }
    // Undone while the lock is still held, or it could switch off the events of a caller that has
    // just begun to listen. The flush is needed because no reply is awaited after it.
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(s.c, w, XCB_CW_EVENT_MASK, &none);
    xcb_flush(s.c);
    // A wait that ran out is also a success: the request was sent, and the window manager may keep
    // a size of its own.
    return {};
}

bool X11Desktop::is_maximized(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return false;
    const Property state = s.property(static_cast<xcb_window_t>(window), kWmStateNet, 16);
    // Both directions must be set; a window stretched only in height or only in width does not
    // count.
    return state.has(s.atom(kStateMaximizedVert)) && state.has(s.atom(kStateMaximizedHorz));
}

void X11Desktop::restore(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return;
    // Both directions go in one message, so the window need not pass through a half-maximized
    // state. A minimized window stays minimized.
    s.send_to_root(
        static_cast<xcb_window_t>(window), kWmStateNet,
        {kStateRemove, s.atom(kStateMaximizedVert), s.atom(kStateMaximizedHorz), kSourcePager, 0});
}

std::optional<ScreenRect> X11Desktop::visible_frame_bounds(WindowHandle window) {
    // window_rect already leaves the client's shadow out, so the two answers agree.
    return window_rect(window);
}

std::optional<ScreenRect> X11Desktop::work_area_of(WindowHandle window) {
    State& s = *state_;
    if (s.c == nullptr) return std::nullopt;
    const auto rect = window_rect(window);
    if (!rect) return std::nullopt;
    // Struts are measured from the edges of the whole root, not of a monitor, so its size is
    // needed to place them.
    auto root_cookie = xcb_get_geometry(s.c, s.root);
    const std::vector<x11::Strut> struts = x11::read_struts(s.c, s.root, s.atoms);
    auto root = take<xcb_get_geometry_reply_t>(s.c, xcb_get_geometry_reply, root_cookie);
    if (!root) return std::nullopt;
    // Chosen by the window's rectangle, so a window that lies off every monitor can still be given
    // one.
    const auto monitor = nearest_monitor(x11::randr_monitors(s.c, s.root), *rect);
    if (!monitor) return std::nullopt;
    return x11::work_area(monitor->bounds, struts, root->width, root->height);
}

bool X11Desktop::primary_button_down() {
    State& s = *state_;
    if (s.c == nullptr) return false;
    auto reply = take<xcb_query_pointer_reply_t>(s.c, xcb_query_pointer_reply,
                                                 xcb_query_pointer(s.c, s.root));
    // The mask is the state of the buttons at the moment of the query, not a click since the last
    // call.
    return reply && (reply->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0;
}

void X11Desktop::move_window(WindowHandle window, std::int32_t x, std::int32_t y) {
    State& s = *state_;
    if (s.c == nullptr) return;
    const auto w = static_cast<xcb_window_t>(window);
    // The window manager puts the frame's corner where a client of north-west gravity asks; a
    // client-side shadow lies inside that corner but outside the window's rectangle.
    const Extents gtk = extents_of(s.property(w, kGtkFrameExtents, 4));
    // The shadow's corner lies further out: x = 100 with a shadow of 26 asks for 74, and x = 0 for
    // -26. Negative values travel as their 32-bit pattern, which the server reads as signed.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(clamp32(x - gtk.left)),
                                    static_cast<std::uint32_t>(clamp32(y - gtk.top))};
    xcb_configure_window(s.c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    // Nothing here waits for a reply, so without the flush the request could stay in the output
    // buffer.
    xcb_flush(s.c);
}

bool same_host(std::string_view a, std::string_view b) {
    const std::string la = text::ascii_lowercase(a), lb = text::ascii_lowercase(b);
    auto short_of = [](const std::string& full, const std::string& name) {
        // The size test comes first and keeps the index in range. The dot makes the match end at a
        // whole label: "box.lan" belongs to "box", "boxer" does not.
        return full.size() > name.size() && full.starts_with(name) && full[name.size()] == '.';
    };
    // Case is ignored, and a short name matches its full form in either order. Two different full
    // names such as "box.lan" and "box.home" do not match, and neither do two empty ones.
    return !la.empty() && (la == lb || short_of(la, lb) || short_of(lb, la));
}

std::string linux_process_image_path(std::uint32_t pid) {
    // 0 stands for an unknown pid in this code, so nothing is looked up.
    if (pid == 0) return {};
    const std::string base = "/proc/" + std::to_string(pid);
    std::array<char, 4096> buffer{};
    // readlink writes no terminator, so the text is built from the returned length. It fails for
    // kernel threads and often for other users' processes; then the name below is used.
    const ssize_t n = ::readlink((base + "/exe").c_str(), buffer.data(), buffer.size() - 1);
    if (n > 0) {
        std::string path(buffer.data(), static_cast<std::size_t>(n));
        // The kernel's mark on an executable replaced since the process started.
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        return path;
    }
    // This gives a bare process name, which the kernel cuts to 15 bytes, and not a path, so
    // callers must accept both forms. A process that has ended gives an empty string.
    std::ifstream comm(base + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) return name;
    return {};
}

}  // namespace tovrel::platform::linux_os
