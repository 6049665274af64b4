#include "platform/linux/x11_overlay_windows.hpp"

#include <pango/pangocairo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "platform/x11/atoms.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/geometry.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/keysyms.hpp"
#include "platform/x11/property.hpp"
#include "platform/x11/randr.hpp"
#include "platform/x11/window_manager.hpp"

namespace tovrel::platform::linux_os {
namespace {

// Glyphs of the core "cursor" font (X11/cursorfont.h); each cursor uses the glyph after it as
// its mask.
constexpr std::uint16_t kHandGlyph = 60;   // XC_hand2
constexpr std::uint16_t kArrowGlyph = 68;  // XC_left_ptr
constexpr std::uint16_t kHotkeyMods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
// The hotkey must fire whatever Caps Lock and Num Lock (Mod2) say.
constexpr std::uint16_t kIgnoredMods[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                          XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

constexpr std::uint32_t div255(std::uint32_t v) {
    return (v + 127) / 255;
}

// `div255(v * alpha)` for every byte, in sixteen-bit steps the compiler turns into vector code:
// (x + 1 + (x >> 8)) >> 8 is x / 255 for every x = v * alpha + 127 that bytes can give.
void scale_by_alpha(const std::uint8_t* in, std::uint8_t* out, std::size_t size,
                    std::uint8_t alpha) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto x = static_cast<std::uint16_t>(in[i] * alpha + 127);
        out[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(x + 1 + (x >> 8)) >> 8);
    }
}

std::string error_name(std::uint8_t code) {
    switch (code) {
        case 10:
            return "BadAccess";
        case 11:
            return "BadAlloc";
        case 8:
            return "BadMatch";
        case 2:
            return "BadValue";
        default:
            return fmt::format("X error {}", code);
    }
}

}  // namespace

struct X11OverlayWindows::State {
    struct Win {
        xcb_window_t id = 0;
        xcb_gcontext_t gc = 0;
        OverlayWindowKind kind = OverlayWindowKind::ClickThrough;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 1;
        std::int32_t height = 1;
        // The picture as shown, kept for exposures: in the shared segment when there is one,
        // else here.
        std::vector<std::uint8_t> image;
        std::size_t picture_size = 0;
        std::vector<xcb_rectangle_t> shape;
        bool shaped = false;
        xcb_shm_seg_t seg = 0;
        std::uint8_t* shm = nullptr;
        std::size_t shm_size = 0;
    };

    std::string display;
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    int screen_number = 0;
    xcb_visualid_t visual = 0;
    xcb_colormap_t colormap = 0;
    xcb_cursor_t hand_cursor = 0;
    xcb_cursor_t arrow_cursor = 0;
    int wake_fd = -1;
    bool shm = false;
    bool randr = false;
    bool composited = true;
    OverlayEventSink* sink = nullptr;
    std::map<OverlayWindow, Win> windows;
    std::map<xcb_window_t, OverlayWindow> by_x;
    OverlayWindow next = 1;
    OverlayWindow captured = 0;
    xcb_keycode_t period = 0;
    xcb_keycode_t escape = 0;
    bool hotkey = false;
    bool hotkey_down = false;
    xcb_timestamp_t hotkey_released_at = 0;
    x11::Atoms atoms;
    OverlayArea monitor;  // the primary monitor in root coordinates
    std::vector<OverlayEvent> ready;

    bool connected() const { return x11::usable(c); }

    xcb_keycode_t keycode_of(std::uint32_t keysym) {
        const auto mapping = x11::read_keyboard_mapping(c);
        return mapping ? mapping->keycode_of(keysym) : 0;
    }

    void read_monitor() {
        monitor = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
        if (!randr) return;
        const ScreenRect r =
            x11::primary_bounds(x11::randr_monitors(c, screen->root),
                                {monitor.x, monitor.y, monitor.width, monitor.height});
        monitor = {r.left, r.top, r.width, r.height};
    }

    void release_shm(Win& w) {
        if (w.shm == nullptr) return;
        xcb_shm_detach(c, w.seg);
        shmdt(w.shm);
        w.shm = nullptr;
        w.shm_size = 0;
    }

    bool attach_shm(Win& w, std::size_t size) {
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        w.seg = xcb_generate_id(c);
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_shm_attach_checked(c, w.seg, static_cast<std::uint32_t>(id), 0));
        // Marked for removal now: the segment goes away once both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        if (error != nullptr) {
            std::free(error);
            shmdt(at);
            return false;
        }
        w.shm = static_cast<std::uint8_t*>(at);
        w.shm_size = size;
        return true;
    }

    // Where the next picture of `size` bytes is drawn: straight into the window's shared
    // segment (which the server has finished reading, see `put`), else into its own buffer.
    std::uint8_t* canvas(Win& w, std::size_t size) {
        if (shm && w.shm_size < size) {
            release_shm(w);
            // A server that cannot attach (another host) gets plain images from now on.
            if (!attach_shm(w, size)) shm = false;
        }
        w.picture_size = size;
        if (w.shm != nullptr && w.shm_size >= size) return w.shm;
        w.image.resize(size);
        return w.image.data();
    }

    void put(Win& w) {
        if (w.picture_size == 0) return;
        const std::size_t size = w.picture_size;
        const auto width = static_cast<std::uint16_t>(w.width);
        const auto height = static_cast<std::uint16_t>(w.height);
        if (w.shm != nullptr && w.shm_size >= size) {
            xcb_shm_put_image(c, w.id, w.gc, width, height, 0, 0, width, height, 0, 0, 32,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, 0, w.seg, 0);
            // The server reads the segment later; the next picture must not overwrite it first.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            return;
        }
        const std::size_t row = static_cast<std::size_t>(w.width) * 4;
        const std::size_t room = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
        const std::size_t rows_per = std::max<std::size_t>(1, room / row);
        for (std::size_t y = 0; y < height; y += rows_per) {
            const std::size_t rows = std::min<std::size_t>(rows_per, height - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w.id, w.gc, width,
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, 32,
                          static_cast<std::uint32_t>(rows * row), w.image.data() + y * row);
        }
    }

    Win* find(OverlayWindow id) {
        auto it = windows.find(id);
        return it == windows.end() ? nullptr : &it->second;
    }

    OverlayWindow ours(xcb_window_t x) const {
        auto it = by_x.find(x);
        return it == by_x.end() ? 0 : it->second;
    }

    // Turns one X event into port events (in `ready`); frees it.
    void handle(xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7F;
        switch (type) {
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
                const OverlayWindow w = ours(e->event);
                if (w != 0 && e->detail == 1) {
                    ready.push_back({type == XCB_BUTTON_PRESS ? OverlayEvent::Kind::ButtonDown
                                                              : OverlayEvent::Kind::ButtonUp,
                                     w, e->event_x, e->event_y});
                }
                break;
            }
            case XCB_MOTION_NOTIFY: {
                auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
                if (const OverlayWindow w = ours(e->event)) {
                    ready.push_back({OverlayEvent::Kind::PointerMove, w, e->event_x, e->event_y});
                }
                break;
            }
            case XCB_LEAVE_NOTIFY: {
                auto* e = reinterpret_cast<xcb_leave_notify_event_t*>(event);
                const OverlayWindow w = ours(e->event);
                if (w == 0) break;
                if (e->mode == XCB_NOTIFY_MODE_GRAB) {
                    // Another client grabbed the pointer: our press no longer owns it.
                    if (captured == w) {
                        captured = 0;
                        ready.push_back({OverlayEvent::Kind::CaptureLost, w, 0, 0});
                    }
                } else if (captured != w) {
                    ready.push_back({OverlayEvent::Kind::PointerLeave, w, 0, 0});
                }
                break;
            }
            case XCB_EXPOSE: {
                auto* e = reinterpret_cast<xcb_expose_event_t*>(event);
                if (e->count == 0) {
                    if (Win* w = find(ours(e->window))) put(*w);
                }
                break;
            }
            case XCB_KEY_PRESS: {
                auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
                if (e->detail != period || (e->state & kHotkeyMods) != kHotkeyMods) break;
                // Auto-repeat shows as a release and a press with the same time.
                const bool repeat = hotkey_down || e->time == hotkey_released_at;
                hotkey_down = true;
                if (!repeat) ready.push_back({OverlayEvent::Kind::StopHotkey, 0, 0, 0});
                break;
            }
            case XCB_KEY_RELEASE: {
                auto* e = reinterpret_cast<xcb_key_release_event_t*>(event);
                if (e->detail == period) {
                    hotkey_down = false;
                    hotkey_released_at = e->time;
                }
                break;
            }
            default:
                break;
        }
        std::free(event);
    }

    void deliver() {
        std::vector<OverlayEvent> events;
        events.swap(ready);
        if (sink == nullptr) return;
        for (const OverlayEvent& e : events) sink->on_overlay_event(e);
    }
};

X11OverlayWindows::X11OverlayWindows(std::string display) : state_(std::make_unique<State>()) {
    state_->display = std::move(display);
    state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11OverlayWindows::~X11OverlayWindows() {
    State& s = *state_;
    if (s.c != nullptr) {
        if (s.hotkey) ungrab_stop_hotkey();
        for (auto& [id, w] : s.windows) {
            s.release_shm(w);
            xcb_free_gc(s.c, w.gc);
            xcb_destroy_window(s.c, w.id);
        }
        if (s.colormap != 0) xcb_free_colormap(s.c, s.colormap);
        for (xcb_cursor_t cursor : {s.hand_cursor, s.arrow_cursor}) {
            if (cursor != 0) xcb_free_cursor(s.c, cursor);
        }
        xcb_flush(s.c);
        xcb_disconnect(s.c);
    }
    if (s.wake_fd >= 0) ::close(s.wake_fd);
}

std::expected<void, std::string> X11OverlayWindows::open() {
    State& s = *state_;
    if (s.wake_fd < 0) return std::unexpected(std::string("eventfd failed"));
    auto opened = x11::open_connection(s.display);
    if (!opened) return std::unexpected(std::string("cannot connect to the X display"));
    s.c = opened->connection;
    s.screen = opened->screen;
    s.screen_number = opened->screen_number;
    s.atoms = x11::Atoms::intern(s.c);
    for (auto d = xcb_screen_allowed_depths_iterator(s.screen); d.rem > 0 && s.visual == 0;
         xcb_depth_next(&d)) {
        if (d.data->depth != 32) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                s.visual = v.data->visual_id;
                break;
            }
        }
    }
    if (s.visual == 0)
        return std::unexpected(std::string("the display has no 32-bit TrueColor visual"));
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(s.c, &xcb_shape_id);
    if (shape == nullptr || !shape->present) {
        return std::unexpected(std::string("the display lacks the SHAPE extension"));
    }
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(s.c, &xcb_shm_id);
    s.shm = shm != nullptr && shm->present;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(s.c, &xcb_randr_id);
    if (randr != nullptr && randr->present) {
        x11::Reply<xcb_randr_query_version_reply_t> v{
            xcb_randr_query_version_reply(s.c, xcb_randr_query_version(s.c, 1, 5), nullptr)};
        s.randr = v && (v->major_version > 1 || v->minor_version >= 5);
    }
    s.colormap = xcb_generate_id(s.c);
    xcb_create_colormap(s.c, XCB_COLORMAP_ALLOC_NONE, s.colormap, s.screen->root, s.visual);
    // Black on white, as every client's pointer looks; a missing font leaves the default.
    const xcb_font_t font = xcb_generate_id(s.c);
    if (xcb_generic_error_t* error =
            xcb_request_check(s.c, xcb_open_font_checked(s.c, font, 6, "cursor"))) {
        std::free(error);
    } else {
        for (auto [cursor, glyph] :
             {std::pair{&s.hand_cursor, kHandGlyph}, std::pair{&s.arrow_cursor, kArrowGlyph}}) {
            *cursor = xcb_generate_id(s.c);
            xcb_create_glyph_cursor(s.c, *cursor, font, font, glyph,
                                    static_cast<std::uint16_t>(glyph + 1), 0, 0, 0, 0xFFFF, 0xFFFF,
                                    0xFFFF);
        }
        xcb_close_font(s.c, font);
    }
    s.period = s.keycode_of(x11::keysym::kPeriod);
    s.escape = s.keycode_of(x11::keysym::kEscape);
    s.read_monitor();
    return {};
}

void X11OverlayWindows::set_event_sink(OverlayEventSink* sink) {
    state_->sink = sink;
}

OverlayArea X11OverlayWindows::screen_size() {
    State& s = *state_;
    if (!s.connected()) return {};
    s.read_monitor();
    return {0, 0, std::max(s.monitor.width, 0), std::max(s.monitor.height, 0)};
}

float X11OverlayWindows::dpi_scale() {
    State& s = *state_;
    if (!s.connected()) return 1.0f;
    const x11::Property r = x11::read_property(s.c, s.screen->root, XCB_ATOM_RESOURCE_MANAGER,
                                               1 << 16, XCB_ATOM_STRING);
    const std::string_view resources = r.bytes();
    constexpr std::string_view kKey = "Xft.dpi:";
    for (std::size_t at = 0; at < resources.size();) {
        const std::size_t end = std::min(resources.find('\n', at), resources.size());
        const std::string_view line = resources.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(kKey)) continue;
        const std::string value(line.substr(kKey.size()));
        const float dpi = std::strtof(value.c_str(), nullptr);
        if (!(dpi > 0) || !std::isfinite(dpi)) return 1.0f;
        return std::clamp(dpi / 96.0f, 1.0f, 4.0f);
    }
    return 1.0f;
}

OverlayArea X11OverlayWindows::work_area(std::int32_t screen_width, std::int32_t screen_height) {
    State& s = *state_;
    const OverlayArea whole{0, 0, screen_width, screen_height};
    if (!s.connected()) return whole;
    // The work area spans every monitor; the overlay keeps to the primary one.
    const auto area = x11::read_published_work_area(
        s.c, s.screen->root, s.atoms,
        {s.monitor.x, s.monitor.y, s.monitor.width, s.monitor.height});
    if (!area) return whole;
    return {area->left - s.monitor.x, area->top - s.monitor.y, area->width, area->height};
}

bool X11OverlayWindows::per_pixel_alpha() {
    State& s = *state_;
    if (!s.connected()) return true;
    const std::string name = fmt::format("_NET_WM_CM_S{}", s.screen_number);
    x11::Reply<xcb_get_selection_owner_reply_t> r{xcb_get_selection_owner_reply(
        s.c, xcb_get_selection_owner(s.c, x11::intern_atom(s.c, name)), nullptr)};
    s.composited = r && r->owner != XCB_NONE;
    return s.composited;
}

std::expected<OverlayWindow, std::string> X11OverlayWindows::create_window(OverlayWindowKind kind) {
    State& s = *state_;
    if (!s.connected()) return std::unexpected(std::string("no X connection"));
    const bool hud = kind == OverlayWindowKind::Hud;
    const xcb_window_t id = xcb_generate_id(s.c);
    const std::uint32_t events =
        XCB_EVENT_MASK_EXPOSURE |
        (hud ? XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                   XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_LEAVE_WINDOW
             : 0);
    // No background: mapping must not clear the window to black before its picture is put.
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 0, 1, events, s.colormap};
    xcb_generic_error_t* error =
        xcb_request_check(s.c, xcb_create_window_checked(s.c, 32, id, s.screen->root, 0, 0, 1, 1, 0,
                                                         XCB_WINDOW_CLASS_INPUT_OUTPUT, s.visual,
                                                         XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL |
                                                             XCB_CW_OVERRIDE_REDIRECT |
                                                             XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                                                         values));
    if (error != nullptr) {
        const std::string text = "XCreateWindow failed: " + error_name(error->error_code);
        std::free(error);
        return std::unexpected(text);
    }
    const std::string_view name = hud ? "TovrelCuOverlayHud" : "TovrelCuOverlayClickThrough";
    std::string wm_class(name);
    wm_class.push_back('\0');
    wm_class += name;
    wm_class.push_back('\0');
    xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    if (!hud) {
        xcb_shape_rectangles(s.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                             id, 0, 0, 0, nullptr);
    }
    State::Win w;
    w.id = id;
    w.kind = kind;
    w.gc = xcb_generate_id(s.c);
    xcb_create_gc(s.c, w.gc, id, 0, nullptr);
    const OverlayWindow handle = s.next++;
    s.windows.emplace(handle, std::move(w));
    s.by_x[id] = handle;
    xcb_flush(s.c);
    return handle;
}

void X11OverlayWindows::destroy_window(OverlayWindow window) {
    State& s = *state_;
    State::Win* w = s.find(window);
    if (w == nullptr) return;
    if (s.captured == window) s.captured = 0;
    s.release_shm(*w);
    xcb_free_gc(s.c, w->gc);
    xcb_destroy_window(s.c, w->id);
    xcb_flush(s.c);
    s.by_x.erase(w->id);
    s.windows.erase(window);
}

void X11OverlayWindows::present(OverlayWindow window, std::int32_t x, std::int32_t y,
                                std::int32_t width, std::int32_t height,
                                std::span<const std::uint8_t> pixels, std::uint8_t alpha) {
    State& s = *state_;
    State::Win* w = s.find(window);
    const std::size_t size = static_cast<std::size_t>(std::max(width, 0)) *
                             static_cast<std::size_t>(std::max(height, 0)) * 4;
    if (w == nullptr || width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF ||
        pixels.size() < size) {
        return;
    }
    if (x != w->x || y != w->y || width != w->width || height != w->height) {
        const std::uint32_t geometry[] = {static_cast<std::uint32_t>(x + s.monitor.x),
                                          static_cast<std::uint32_t>(y + s.monitor.y),
                                          static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height)};
        xcb_configure_window(s.c, w->id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             geometry);
        w->x = x;
        w->y = y;
        w->width = width;
        w->height = height;
    }
    std::uint8_t* out = s.canvas(*w, size);
    if (s.composited) {
        if (alpha == 255) {
            std::memcpy(out, pixels.data(), size);
        } else {
            scale_by_alpha(pixels.data(), out, size, alpha);
        }
        if (w->shaped) {
            xcb_shape_mask(s.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, w->id, 0, 0, XCB_NONE);
            w->shaped = false;
            w->shape.clear();
        }
    } else {
        // No alpha on screen: the window keeps its pixels that are at least half covered,
        // shown opaque in their own (un-premultiplied) colour.
        std::vector<xcb_rectangle_t> shape;
        for (std::int32_t row = 0; row < height; ++row) {
            std::int32_t run = -1;
            for (std::int32_t col = 0; col <= width; ++col) {
                const std::size_t i = (static_cast<std::size_t>(row) * width + col) * 4;
                const bool solid =
                    col < width && div255(pixels[i + 3] * std::uint32_t{alpha}) >= 128;
                if (col < width) {
                    const std::uint32_t a = pixels[i + 3];
                    for (int k = 0; k < 3; ++k) {
                        out[i + k] = solid ? static_cast<std::uint8_t>(std::min<std::uint32_t>(
                                                 255, (pixels[i + k] * 255u + a / 2) / a))
                                           : 0;
                    }
                    out[i + 3] = solid ? 255 : 0;
                }
                if (solid && run < 0) run = col;
                if (!solid && run >= 0) {
                    shape.push_back({static_cast<std::int16_t>(run), static_cast<std::int16_t>(row),
                                     static_cast<std::uint16_t>(col - run), 1});
                    run = -1;
                }
            }
        }
        const auto same = [](const xcb_rectangle_t& a, const xcb_rectangle_t& b) {
            return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
        };
        if (!w->shaped ||
            !std::equal(shape.begin(), shape.end(), w->shape.begin(), w->shape.end(), same)) {
            xcb_shape_rectangles(s.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                                 XCB_CLIP_ORDERING_YX_BANDED, w->id, 0, 0,
                                 static_cast<std::uint32_t>(shape.size()), shape.data());
            w->shape = std::move(shape);
            w->shaped = true;
        }
    }
    s.put(*w);
    xcb_flush(s.c);
}

void X11OverlayWindows::show(OverlayWindow window) {
    State& s = *state_;
    State::Win* w = s.find(window);
    if (w == nullptr) return;
    xcb_map_window(s.c, w->id);
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(s.c, w->id, XCB_CONFIG_WINDOW_STACK_MODE, above);
    // An unmapped window keeps no pixels; the picture goes in right behind the map.
    s.put(*w);
    xcb_flush(s.c);
}

void X11OverlayWindows::hide(OverlayWindow window) {
    State& s = *state_;
    State::Win* w = s.find(window);
    if (w == nullptr) return;
    xcb_unmap_window(s.c, w->id);
    xcb_flush(s.c);
}

void X11OverlayWindows::set_click_through(OverlayWindow window, bool on) {
    State& s = *state_;
    State::Win* w = s.find(window);
    if (w == nullptr) return;
    if (on) {
        xcb_shape_rectangles(s.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                             w->id, 0, 0, 0, nullptr);
    } else {
        xcb_shape_mask(s.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, w->id, 0, 0, XCB_NONE);
    }
    xcb_flush(s.c);
}

void X11OverlayWindows::set_hand_pointer(OverlayWindow window, bool hand) {
    State& s = *state_;
    State::Win* w = s.find(window);
    const xcb_cursor_t cursor = hand ? s.hand_cursor : s.arrow_cursor;
    if (w == nullptr || cursor == 0) return;
    xcb_change_window_attributes(s.c, w->id, XCB_CW_CURSOR, &cursor);
    xcb_flush(s.c);
}

void X11OverlayWindows::capture_pointer(OverlayWindow window) {
    // The press already holds the pointer (X's implicit grab); the port only remembers it.
    state_->captured = window;
}

bool X11OverlayWindows::has_capture(OverlayWindow window) {
    return window != 0 && state_->captured == window;
}

void X11OverlayWindows::release_capture() {
    State& s = *state_;
    const OverlayWindow lost = s.captured;
    if (lost == 0) return;
    s.captured = 0;
    if (s.connected()) {
        xcb_ungrab_pointer(s.c, XCB_CURRENT_TIME);
        xcb_flush(s.c);
    }
    if (s.sink != nullptr) s.sink->on_overlay_event({OverlayEvent::Kind::CaptureLost, lost, 0, 0});
}

std::expected<void, std::string> X11OverlayWindows::grab_stop_hotkey() {
    State& s = *state_;
    if (!s.connected())
        return std::unexpected(std::string("XGrabKey(Ctrl+Shift+.) failed: no X connection"));
    if (s.period == 0) {
        return std::unexpected(
            std::string("XGrabKey(Ctrl+Shift+.) failed: the keyboard map has no '.' key"));
    }
    for (std::uint16_t extra : kIgnoredMods) {
        xcb_generic_error_t* error = xcb_request_check(
            s.c, xcb_grab_key_checked(s.c, 1, s.screen->root, kHotkeyMods | extra, s.period,
                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (error != nullptr) {
            const std::string name = error_name(error->error_code);
            std::free(error);
            s.hotkey = true;
            ungrab_stop_hotkey();
            return std::unexpected("XGrabKey(Ctrl+Shift+.) failed: " + name +
                                   " (another program holds the key)");
        }
    }
    s.hotkey = true;
    s.hotkey_down = false;
    return {};
}

void X11OverlayWindows::ungrab_stop_hotkey() {
    State& s = *state_;
    if (!s.hotkey || !s.connected()) return;
    for (std::uint16_t extra : kIgnoredMods) {
        xcb_ungrab_key(s.c, s.period, s.screen->root, kHotkeyMods | extra);
    }
    xcb_flush(s.c);
    s.hotkey = false;
}

bool X11OverlayWindows::escape_down() {
    State& s = *state_;
    if (!s.connected() || s.escape == 0) return false;
    x11::Reply<xcb_query_keymap_reply_t> r{
        xcb_query_keymap_reply(s.c, xcb_query_keymap(s.c), nullptr)};
    return r && (r->keys[s.escape / 8] & (1u << (s.escape % 8))) != 0;
}

void X11OverlayWindows::render_text(std::span<std::uint8_t> mask, std::int32_t width,
                                    std::int32_t height, OverlayArea rect, std::string_view text,
                                    const OverlayTextStyle& style) {
    render_text_mask(mask, width, height, rect, text, style);
}

void X11OverlayWindows::wait(std::optional<Clock::time_point> deadline) {
    State& s = *state_;
    if (s.connected()) {
        while (xcb_generic_event_t* e = xcb_poll_for_queued_event(s.c)) s.handle(e);
        if (!s.ready.empty()) {
            s.deliver();
            return;
        }
        xcb_flush(s.c);
    }
    int timeout = -1;
    if (deadline) {
        const auto left = *deadline - Clock::now();
        timeout = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, 60'000));
    }
    pollfd fds[2] = {{s.wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (s.connected()) fds[1].fd = xcb_get_file_descriptor(s.c);
    ::poll(fds, s.connected() ? 2 : 1, timeout);
    if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(s.wake_fd, &count, sizeof count);
    }
    if (s.connected()) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(s.c)) s.handle(e);
    }
    s.deliver();
}

void X11OverlayWindows::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(state_->wake_fd, &one, sizeof one);
}

namespace {

// One Pango context and layout per thread, kept between texts: a context made afresh for each
// text lets its fonts go, and with them the glyphs already rasterised, so that every repaint
// of the HUD would shape and rasterise its texts from nothing.
struct TextKit {
    TextKit() {
        context = pango_font_map_create_context(pango_cairo_font_map_get_default());
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        layout = pango_layout_new(context);
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        font = pango_font_description_from_string("Sans");
    }
    ~TextKit() {
        pango_font_description_free(font);
        g_object_unref(layout);
        g_object_unref(context);
    }
    TextKit(const TextKit&) = delete;
    TextKit& operator=(const TextKit&) = delete;

    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    PangoFontDescription* font = nullptr;
};

}  // namespace

void render_text_mask(std::span<std::uint8_t> mask, std::int32_t width, std::int32_t height,
                      OverlayArea rect, std::string_view text, const OverlayTextStyle& style) {
    if (width < 1 || height < 1 || rect.width < 1 || rect.height < 1 || text.empty()) return;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    if (stride != width * 4 ||
        mask.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return;
    }
    thread_local TextKit kit;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(mask.data(), CAIRO_FORMAT_ARGB32,
                                                                   width, height, stride);
    cairo_t* cr = cairo_create(surface);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_clip(cr);
    pango_cairo_update_context(cr, kit.context);
    PangoLayout* layout = kit.layout;
    pango_layout_context_changed(layout);
    pango_font_description_set_absolute_size(kit.font, style.pixel_size * PANGO_SCALE);
    pango_font_description_set_weight(kit.font, static_cast<PangoWeight>(style.weight));
    pango_layout_set_font_description(layout, kit.font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    pango_layout_set_width(layout, rect.width * PANGO_SCALE);
    pango_layout_set_alignment(layout, style.centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    pango_layout_set_ellipsize(layout, style.centred ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END);
    int text_width = 0;
    int text_height = 0;
    pango_layout_get_pixel_size(layout, &text_width, &text_height);
    cairo_move_to(cr, rect.x, rect.y + (rect.height - text_height) / 2.0);
    cairo_set_source_rgb(cr, 1, 1, 1);
    pango_cairo_show_layout(cr, layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
}

}  // namespace tovrel::platform::linux_os
