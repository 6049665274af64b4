/*
 * Reads the primary monitor's size, the pointer's place and a picture of the monitor from an X
 * server over one XCB connection. The public methods take the mutex, then call `connected`, which
 * opens the connection or replaces a dead one and reads the root's pixel layout again; only
 * `used_shared_memory` does without it. A capture asks RandR for the monitor, clips it to the root
 * and tries the shared segment first, then a plain GetImage. Either way the picture passes through
 * `convert`, which relies on the layout read at connecting.
 */
#include "platform/linux/x11_screen.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/x11/connection.hpp"
#include "platform/x11/geometry.hpp"
#include "platform/x11/randr.hpp"

namespace tovrel::platform::linux_os {

namespace {

using x11::Reply;

// In root window coordinates. Signed, so that clipping may yield a width or height below zero,
// which `capture` then refuses.
struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// How the root's pixels lie in a ZPixmap image.
struct PixelLayout {
    // Stays 0 when the setup lists no format for the root's depth; `capture` then refuses before
    // any size is computed from it.
    std::uint8_t bits_per_pixel = 0;
    std::uint8_t scanline_pad = 32;
    bool msb_first = false;
    std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;

    // True when a pixel already lies in memory as blue, green, red and a fourth byte, so that rows
    // can be copied whole.
    bool plain_bgrx() const {
        return bits_per_pixel == 32 && !msb_first && red_mask == 0xff0000 && green_mask == 0xff00 &&
               blue_mask == 0xff;
    }
    // Bytes from one row to the next, rounded up to the scanline pad. Three pixels of 24 bits are
    // 72 bits; with a pad of 32 they take 96 bits, so 12 bytes rather than 9.
    std::size_t stride(std::uint32_t width) const {
        const std::size_t bits = std::size_t{width} * bits_per_pixel;
        const std::size_t pad = scanline_pad == 0 ? 8 : scanline_pad;
        return (bits + pad - 1) / pad * pad / 8;
    }
};

// Scales one colour field to 0..255, rounding to nearest. With mask 0xf800 the shift is 11 and the
// maximum 31, so a field of 16 gives (4080 + 15) / 31 = 132. An empty mask returns 0 early, as it
// would otherwise divide by zero.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t max = mask >> shift;
    const std::uint32_t value = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// Converts one ZPixmap image of any TrueColor layout into rows of B, G, R, 255.
void convert(const std::uint8_t* data, const PixelLayout& layout, std::uint32_t width,
             std::uint32_t height, std::uint8_t* out) {
    const std::size_t stride = layout.stride(width);
    if (layout.plain_bgrx()) {
        // Row by row, because the source stride may hold padding while the output is packed.
        for (std::uint32_t y = 0; y < height; ++y) {
            std::memcpy(out + std::size_t{y} * width * 4, data + stride * y,
                        std::size_t{width} * 4);
        }
        return;
    }
    const std::size_t bytes = layout.bits_per_pixel / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = data + stride * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = row + x * bytes;
            std::uint32_t pixel = 0;
            for (std::size_t b = 0; b < bytes; ++b) {
                // Takes the most significant byte first in either byte order. The three bytes 33
                // 22 11 (hex) of a little-endian image are read from index 2 down to 0 and give
                // 0x112233, which the masks can then be applied to.
                const std::size_t index = layout.msb_first ? b : bytes - 1 - b;
                pixel = (pixel << 8) | p[index];
            }
            std::uint8_t* o = out + (std::size_t{y} * width + x) * 4;
            o[0] = channel(pixel, layout.blue_mask);
            o[1] = channel(pixel, layout.green_mask);
            o[2] = channel(pixel, layout.red_mask);
            o[3] = 255;
        }
    }
}

}  // namespace

// Its methods take no lock themselves: the caller holds `mutex`, which is not recursive.
struct X11Screen::State {
    std::string display;
    std::mutex mutex;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    Rect whole;
    PixelLayout layout;
    bool randr = false;
    bool shm = false;
    bool used_shm = false;

    // One shared segment, kept while its size suffices: a fresh one per copy would fault in
    // eight megabytes of pages every time.
    int shm_id = -1;
    // Set only once both this process and the server have attached the segment, so non-null means
    // that both must detach.
    void* shm_addr = nullptr;
    std::size_t shm_size = 0;
    xcb_shm_seg_t shm_seg = 0;

    ~State() { disconnect(); }

    void drop_segment() {
        if (shm_addr != nullptr) {
            // A dead connection cannot carry the detach request, but this process's own mapping
            // still has to go.
            if (x11::usable(conn)) {
                xcb_shm_detach(conn, shm_seg);
                xcb_flush(conn);
            }
            ::shmdt(shm_addr);
        }
        shm_addr = nullptr;
        shm_id = -1;
        shm_size = 0;
    }

    void disconnect() {
        // Before the connection closes, since detaching on the server's side needs it.
        drop_segment();
        if (conn != nullptr) xcb_disconnect(conn);
        conn = nullptr;
    }

    bool connected() {
        if (x11::usable(conn)) return true;
        // Frees what a broken connection left behind, the segment included, before a new one takes
        // its place.
        disconnect();
        auto opened = x11::open_connection(display);
        if (!opened) return false;
        conn = opened->connection;
        const xcb_setup_t* setup = xcb_get_setup(conn);
        const xcb_screen_t* screen = opened->screen;
        root = screen->root;
        whole = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
        // Back to the defaults, so that nothing of an earlier server's layout survives a
        // reconnect.
        layout = {};
        layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
        // Depth and storage size differ: a root of depth 24 is commonly stored in 32 bits per
        // pixel, and only the format list tells.
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
            if (f.data->depth == screen->root_depth) {
                layout.bits_per_pixel = f.data->bits_per_pixel;
                layout.scanline_pad = f.data->scanline_pad;
            }
        }
        // The colour masks belong to the root's visual, which is found by its id among the visuals
        // of each depth.
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == screen->root_visual) {
                    layout.red_mask = v.data->red_mask;
                    layout.green_mask = v.data->green_mask;
                    layout.blue_mask = v.data->blue_mask;
                }
            }
        }
        const auto* randr_ext = xcb_get_extension_data(conn, &xcb_randr_id);
        // Checked before use because XCB shuts the whole connection down when a request of an
        // absent extension is sent.
        randr = randr_ext != nullptr && randr_ext->present;
        const auto* shm_ext = xcb_get_extension_data(conn, &xcb_shm_id);
        shm = shm_ext != nullptr && shm_ext->present;
        return true;
    }

    Rect primary() {
        if (!randr) return whole;
        const ScreenRect r = x11::primary_bounds(x11::randr_monitors(conn, root),
                                                 {whole.x, whole.y, whole.width, whole.height});
        return {r.left, r.top, r.width, r.height};
    }

    bool ensure_segment(std::size_t size) {
        // A larger segment serves a smaller picture too; only growth makes a new one.
        if (shm_addr != nullptr && shm_size >= size) return true;
        drop_segment();
        shm_id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shm_id < 0) return false;
        void* addr = ::shmat(shm_id, nullptr, 0);
        // `shmat` reports failure as -1, not as null.
        if (addr == reinterpret_cast<void*>(-1)) {
            ::shmctl(shm_id, IPC_RMID, nullptr);
            shm_id = -1;
            return false;
        }
        shm_seg = xcb_generate_id(conn);
        // The checked request waits for the server's answer, so the server has attached or refused
        // before the segment is marked for removal below.
        Reply<xcb_generic_error_t> error(
            xcb_request_check(conn, xcb_shm_attach_checked(conn, shm_seg, shm_id, 0)));
        // Marked for removal at once: the segment goes away with the last detach, also when
        // this process ends without one.
        ::shmctl(shm_id, IPC_RMID, nullptr);
        if (error) {
            ::shmdt(addr);
            shm_id = -1;
            return false;
        }
        shm_addr = addr;
        shm_size = size;
        return true;
    }

    bool capture_shm(const Rect& r, std::uint8_t* out) {
        const std::size_t size = layout.stride(r.width) * r.height;
        // Switching `shm` off spares later captures the attempt; a reconnect sets it again from
        // the extension's presence.
        if (!ensure_segment(size)) {
            // A server that cannot reach this process's memory (a remote display) never will.
            shm = false;
            return false;
        }
        // The pixels arrive in the segment, not in the reply. Waiting for the reply matters all
        // the same: only then has the server finished writing them.
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            conn,
            xcb_shm_get_image(conn, root, static_cast<std::int16_t>(r.x),
                              static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                              static_cast<std::uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              shm_seg, 0),
            nullptr));
        // Only this capture falls back to GetImage; `shm` stays on for the next.
        if (!reply) return false;
        convert(static_cast<const std::uint8_t*>(shm_addr), layout, r.width, r.height, out);
        return true;
    }

    bool capture_plain(const Rect& r, std::uint8_t* out) {
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            conn,
            xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(r.x),
                          static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                          static_cast<std::uint16_t>(r.height), ~0u),
            nullptr));
        if (!reply) return false;
        const std::size_t needed = layout.stride(r.width) * r.height;
        // `convert` trusts the layout for its reads, so a shorter reply is refused rather than
        // read past its end.
        if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < needed) return false;
        convert(xcb_get_image_data(reply.get()), layout, r.width, r.height, out);
        return true;
    }
};

X11Screen::X11Screen(const std::string& display) : state_(std::make_unique<State>()) {
    state_->display = display;
    // A failure here is not reported: each later call that needs the server tries to connect
    // again.
    std::lock_guard lock(state_->mutex);
    (void)state_->connected();
}

// Defined here, where `State` is complete, as `unique_ptr` needs to delete it.
X11Screen::~X11Screen() = default;

ScreenSize X11Screen::primary_size() {
    std::lock_guard lock(state_->mutex);
    if (!state_->connected()) return {};
    const Rect r = state_->primary();
    return {r.width, r.height};
}

std::expected<ScreenPoint, std::string> X11Screen::cursor_position() {
    std::lock_guard lock(state_->mutex);
    if (!state_->connected()) return std::unexpected("no connection to the X server");
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(state_->conn, xcb_query_pointer(state_->conn, state_->root), &raw));
    // Takes ownership of the error so that it is freed on every return. It may be null even
    // without a reply, as when the connection broke.
    Reply<xcb_generic_error_t> error(raw);
    if (!reply) {
        return std::unexpected(error ? "QueryPointer failed with X error " +
                                           std::to_string(error->error_code)
                                     : std::string("QueryPointer failed"));
    }
    if (!reply->same_screen) return std::unexpected("the pointer is on another screen");
    const Rect r = state_->primary();
    // Relative to the primary monitor's corner: with that monitor at 1920,0 a pointer at 2000,300
    // on the root becomes 80,300. Left of or above the monitor the values are negative.
    return ScreenPoint{reply->root_x - r.x, reply->root_y - r.y};
}

std::expected<ScreenFrame, std::string> X11Screen::capture() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (!s.connected()) return std::unexpected("no connection to the X server");
    const std::uint8_t bpp = s.layout.bits_per_pixel;
    // `convert` steps through whole bytes per pixel, so other sizes, and the 0 of an unknown
    // format, stop here.
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
        return std::unexpected("the root window's pixels are not TrueColor");
    }
    Rect r = s.primary();
    // A monitor may reach past the root's edge; GetImage would refuse the whole request.
    r.width = std::min(r.width, s.whole.width - r.x);
    // On a root 1080 high, a monitor at y 200 with height 1080 keeps 880 rows. One that starts
    // below the root's edge ends up at zero or less and is refused next.
    r.height = std::min(r.height, s.whole.height - r.y);
    if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0) {
        return std::unexpected("the primary monitor has no visible area");
    }
    ScreenFrame frame;
    frame.width = static_cast<std::uint32_t>(r.width);
    frame.height = static_cast<std::uint32_t>(r.height);
    frame.bgra.resize(std::size_t{frame.width} * frame.height * 4);
    // Written on each attempt that gets this far, so a fallback to GetImage also clears what an
    // earlier capture left.
    s.used_shm = s.shm && s.capture_shm(r, frame.bgra.data());
    if (!s.used_shm && !s.capture_plain(r, frame.bgra.data())) {
        return std::unexpected("GetImage of the root window failed");
    }
    return frame;
}

bool X11Screen::used_shared_memory() const {
    std::lock_guard lock(state_->mutex);
    return state_->used_shm;
}

}  // namespace tovrel::platform::linux_os
