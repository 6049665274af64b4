#include "platform/linux/xtest_input.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tovrel::platform::linux_os {

namespace {

constexpr std::uint32_t kNoSymbol = 0;
// A client looks a key up in the keymap when it reads the event, not when the server sends it:
// a keycode rebound before the focused client has read the presses typed with it would turn
// them into the new character.
constexpr std::chrono::milliseconds kRebindSettle{100};
constexpr char32_t kReplacement = 0xFFFD;

template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

bool is_high(std::uint16_t u) {
    return (u & 0xFC00) == 0xD800;
}
bool is_low(std::uint16_t u) {
    return (u & 0xFC00) == 0xDC00;
}

// One XTEST request to make for an event.
struct Fake {
    std::uint8_t type;    // XCB_KEY_PRESS ... XCB_MOTION_NOTIFY
    std::uint8_t detail;  // keycode or button
    std::int16_t x = 0;   // motion only
    std::int16_t y = 0;
    std::uint32_t keysym = kNoSymbol;  // a key whose keycode is found when the batch is sent
};

struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

}  // namespace

std::int32_t absolute_to_pixel(std::int32_t a, std::int32_t size) {
    if (size < 2) return 0;
    const std::int64_t clamped = std::clamp(a, 0, 65535);
    // 65535 is odd, so a product never lies exactly half-way: adding half and flooring rounds.
    return static_cast<std::int32_t>((clamped * (size - 1) + 32767) / 65535);
}

std::uint32_t keysym_for_virtual_key(std::uint16_t vk) {
    if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20;             // a..z
    if (vk >= 0x30 && vk <= 0x39) return vk;                    // 0..9
    if (vk >= 0x70 && vk <= 0x87) return 0xFFBE + (vk - 0x70);  // F1..F24
    switch (vk) {
        case 0x08:
            return 0xFF08;  // BackSpace
        case 0x09:
            return 0xFF09;  // Tab
        case 0x0D:
            return 0xFF0D;  // Return
        case 0x10:
            return 0xFFE1;  // Shift_L
        case 0x11:
            return 0xFFE3;  // Control_L
        case 0x12:
            return 0xFFE9;  // Alt_L
        case 0x14:
            return 0xFFE5;  // Caps_Lock
        case 0x1B:
            return 0xFF1B;  // Escape
        case 0x20:
            return 0x0020;  // space
        case 0x21:
            return 0xFF55;  // Prior
        case 0x22:
            return 0xFF56;  // Next
        case 0x23:
            return 0xFF57;  // End
        case 0x24:
            return 0xFF50;  // Home
        case 0x25:
            return 0xFF51;  // Left
        case 0x26:
            return 0xFF52;  // Up
        case 0x27:
            return 0xFF53;  // Right
        case 0x28:
            return 0xFF54;  // Down
        case 0x2C:
            return 0xFF61;  // Print
        case 0x2D:
            return 0xFF63;  // Insert
        case 0x2E:
            return 0xFFFF;  // Delete
        case 0x5B:
            return 0xFFEB;  // Super_L
        case 0xBA:
            return ';';
        case 0xBB:
            return '=';
        case 0xBC:
            return ',';
        case 0xBD:
            return '-';
        case 0xBE:
            return '.';
        case 0xBF:
            return '/';
        case 0xC0:
            return '`';
        case 0xDB:
            return '[';
        case 0xDC:
            return '\\';
        case 0xDD:
            return ']';
        case 0xDE:
            return '\'';
        default:
            return kNoSymbol;
    }
}

std::uint32_t keysym_for_code_point(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 + cp;
}

struct XTestInput::State {
    std::mutex mutex;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    Rect screen;
    bool xtest = false;
    xcb_keycode_t min_keycode = 0;
    xcb_keycode_t max_keycode = 0;
    std::uint8_t per_keycode = 1;
    /// Keycodes that had no keysym at connection; ours to bind.
    std::vector<xcb_keycode_t> pool;
    /// What each pool keycode is bound to now (kNoSymbol: unbound), and when it was last used.
    std::map<xcb_keycode_t, std::uint32_t> bound;
    std::map<xcb_keycode_t, std::uint64_t> last_use;
    /// When each pool keycode last went down.
    std::map<xcb_keycode_t, std::chrono::steady_clock::time_point> typed_at;
    std::uint64_t uses = 0;
    /// The keycode each held key, unit and button went down on, to release the same one.
    std::map<std::pair<std::uint16_t, bool>, xcb_keycode_t> key_down_on;
    std::map<std::uint16_t, xcb_keycode_t> unit_down_on;
    HeldInput held;

    bool connected() const { return conn != nullptr && xcb_connection_has_error(conn) == 0; }

    // keysym -> keycode in column 0 of the current keymap, leaving out the pool's keycodes.
    std::map<std::uint32_t, xcb_keycode_t> read_keymap() {
        std::map<std::uint32_t, xcb_keycode_t> out;
        const int count = max_keycode - min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, min_keycode, static_cast<std::uint8_t>(count)),
            nullptr));
        if (!reply) return out;
        per_keycode = std::max<std::uint8_t>(reply->keysyms_per_keycode, 1);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        for (int k = 0; k < count && (k + 1) * reply->keysyms_per_keycode <= n; ++k) {
            const auto sym = syms[k * reply->keysyms_per_keycode];
            const auto keycode = static_cast<xcb_keycode_t>(min_keycode + k);
            if (sym != kNoSymbol && !bound.contains(keycode)) out.emplace(sym, keycode);
        }
        return out;
    }

    xcb_void_cookie_t bind(xcb_keycode_t keycode, std::uint32_t keysym) {
        std::vector<xcb_keysym_t> syms(per_keycode, keysym);
        bound[keycode] = keysym;
        return xcb_change_keyboard_mapping_checked(conn, 1, keycode, per_keycode, syms.data());
    }

    xcb_void_cookie_t fake(const Fake& f, xcb_keycode_t keycode) {
        const bool key = f.type == XCB_KEY_PRESS || f.type == XCB_KEY_RELEASE;
        return xcb_test_fake_input_checked(conn, f.type, key ? keycode : f.detail, XCB_CURRENT_TIME,
                                           f.type == XCB_MOTION_NOTIFY ? root : XCB_NONE, f.x, f.y,
                                           XCB_NONE);
    }

    bool failed(xcb_void_cookie_t cookie) {
        Reply<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
        return error != nullptr || !connected();
    }

    Rect primary_monitor() {
        Reply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
        if (!reply) return screen;
        std::optional<Rect> first;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            const Rect r{it.data->x, it.data->y, it.data->width, it.data->height};
            if (it.data->primary) return r;
            if (!first) first = r;
        }
        return first.value_or(screen);
    }
};

namespace {

// The requests of one event. Units of a surrogate pair become one character: the high half's
// events carry it, the low half's events make no request.
struct Plan {
    std::vector<Fake> fakes;
    /// For unit events: the character's keysym, which needs a pool keycode.
    std::uint32_t unit_keysym = kNoSymbol;
    bool unit_press = false;
    bool unit_release = false;
};

std::vector<Plan> plan_batch(std::span<const InputEvent> batch, const Rect& monitor,
                             std::map<std::uint16_t, std::uint32_t>& unit_keysyms) {
    using K = InputEvent::Kind;
    std::vector<Plan> plans(batch.size());
    std::set<std::size_t> absorbed;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const InputEvent& e = batch[i];
        Plan& p = plans[i];
        switch (e.kind) {
            case K::KeyDown:
            case K::KeyUp:
                p.fakes.push_back({static_cast<std::uint8_t>(
                                       e.kind == K::KeyDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE),
                                   0, 0, 0, keysym_for_virtual_key(e.code)});
                break;
            case K::UnitDown: {
                if (absorbed.contains(i)) break;
                char32_t cp = e.code;
                if (is_high(e.code)) {
                    cp = kReplacement;
                    // The next unit down completes the character when it is the low half.
                    for (std::size_t j = i + 1; j < batch.size(); ++j) {
                        if (batch[j].kind != K::UnitDown) continue;
                        if (is_low(batch[j].code)) {
                            cp = 0x10000 + ((char32_t(e.code) - 0xD800) << 10) +
                                 (batch[j].code - 0xDC00);
                            absorbed.insert(j);
                            for (std::size_t k = j + 1; k < batch.size(); ++k) {
                                if (batch[k].kind == K::UnitUp && batch[k].code == batch[j].code) {
                                    absorbed.insert(k);
                                    break;
                                }
                            }
                        }
                        break;
                    }
                } else if (is_low(e.code)) {
                    cp = kReplacement;
                }
                p.unit_keysym = keysym_for_code_point(cp);
                p.unit_press = true;
                unit_keysyms[e.code] = p.unit_keysym;
                break;
            }
            case K::UnitUp: {
                if (absorbed.contains(i)) break;
                const auto it = unit_keysyms.find(e.code);
                if (it == unit_keysyms.end()) break;  // never went down: nothing to release
                p.unit_keysym = it->second;
                p.unit_release = true;
                break;
            }
            case K::Move:
                p.fakes.push_back(
                    {XCB_MOTION_NOTIFY, 0,
                     static_cast<std::int16_t>(monitor.x + absolute_to_pixel(e.x, monitor.width)),
                     static_cast<std::int16_t>(monitor.y +
                                               absolute_to_pixel(e.y, monitor.height))});
                break;
            case K::ButtonDown:
            case K::ButtonUp: {
                const std::uint8_t button = e.button == MouseButton::Left     ? 1
                                            : e.button == MouseButton::Middle ? 2
                                                                              : 3;
                p.fakes.push_back(
                    {static_cast<std::uint8_t>(e.kind == K::ButtonDown ? XCB_BUTTON_PRESS
                                                                       : XCB_BUTTON_RELEASE),
                     button});
                break;
            }
            case K::Wheel:
            case K::HWheel: {
                const bool vertical = e.kind == K::Wheel;
                const std::uint8_t button =
                    vertical ? (e.delta > 0 ? 4 : 5) : (e.delta < 0 ? 6 : 7);
                const std::int64_t clicks = std::abs(std::int64_t{e.delta}) / kWheelDelta;
                for (std::int64_t c = 0; c < clicks; ++c) {
                    p.fakes.push_back({XCB_BUTTON_PRESS, button});
                    p.fakes.push_back({XCB_BUTTON_RELEASE, button});
                }
                break;
            }
        }
    }
    return plans;
}

}  // namespace

XTestInput::XTestInput(const std::string& display) : state_(std::make_unique<State>()) {
    State& s = *state_;
    int screen_number = 0;
    s.conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (!s.connected()) return;
    const xcb_setup_t* setup = xcb_get_setup(s.conn);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return;
    s.root = screens.data->root;
    s.screen = {0, 0, screens.data->width_in_pixels, screens.data->height_in_pixels};
    s.min_keycode = setup->min_keycode;
    s.max_keycode = setup->max_keycode;
    const auto* ext = xcb_get_extension_data(s.conn, &xcb_test_id);
    s.xtest = ext != nullptr && ext->present;
    if (!s.xtest) return;

    const int count = s.max_keycode - s.min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        s.conn, xcb_get_keyboard_mapping(s.conn, s.min_keycode, static_cast<std::uint8_t>(count)),
        nullptr));
    if (!reply) return;
    s.per_keycode = std::max<std::uint8_t>(reply->keysyms_per_keycode, 1);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    for (int k = 0; k < count; ++k) {
        const auto* row = syms + k * reply->keysyms_per_keycode;
        if (std::all_of(row, row + reply->keysyms_per_keycode,
                        [](xcb_keysym_t sym) { return sym == kNoSymbol; })) {
            const auto keycode = static_cast<xcb_keycode_t>(s.min_keycode + k);
            s.pool.push_back(keycode);
            s.bound[keycode] = kNoSymbol;
        }
    }
}

XTestInput::~XTestInput() {
    release_all_held();
    State& s = *state_;
    if (s.connected()) {
        // Borrowed keycodes go back to having no keysym.
        for (auto& [keycode, keysym] : s.bound) {
            if (keysym != kNoSymbol) (void)s.failed(s.bind(keycode, kNoSymbol));
        }
    }
    if (s.conn != nullptr) xcb_disconnect(s.conn);
}

bool XTestInput::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->connected() && state_->xtest;
}

std::size_t XTestInput::spare_keycodes() const {
    std::lock_guard lock(state_->mutex);
    return state_->pool.size();
}

std::uint32_t XTestInput::send(std::span<const InputEvent> batch) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.connected() || !s.xtest || batch.empty()) return 0;

    std::map<std::uint16_t, std::uint32_t> unit_keysyms;
    for (const auto& [unit, keycode] : s.unit_down_on) unit_keysyms[unit] = s.bound[keycode];
    const auto plans = plan_batch(batch, s.primary_monitor(), unit_keysyms);

    std::size_t start = 0;
    while (start < batch.size()) {
        const auto keymap = s.read_keymap();
        // Keycodes that keep their binding: units still held down.
        std::set<xcb_keycode_t> pinned;
        for (const auto& [unit, keycode] : s.unit_down_on) pinned.insert(keycode);
        auto pool_syms = [&](const Plan& p) {
            std::vector<std::uint32_t> syms;
            if (p.unit_press) syms.push_back(p.unit_keysym);
            for (const auto& f : p.fakes) {
                if (f.keysym != kNoSymbol && !keymap.contains(f.keysym)) syms.push_back(f.keysym);
            }
            return syms;
        };
        // The segment: as many events as the free keycodes can serve.
        std::set<std::uint32_t> wanted;
        std::size_t end = start;
        const std::size_t free_codes = s.pool.size() - pinned.size();
        for (; end < batch.size(); ++end) {
            auto syms = pool_syms(plans[end]);
            std::erase_if(syms, [&](auto sym) { return wanted.contains(sym); });
            std::ranges::sort(syms);
            syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
            if (wanted.size() + syms.size() > free_codes) break;
            wanted.insert(syms.begin(), syms.end());
        }
        if (end == start) return static_cast<std::uint32_t>(start);  // no keycode to type with

        // Keycodes already bound to a wanted keysym stay; the rest are bound on the least
        // recently used free keycodes.
        std::vector<xcb_keycode_t> free;
        std::set<std::uint32_t> missing = wanted;
        for (auto keycode : s.pool) {
            if (pinned.contains(keycode)) continue;
            if (wanted.contains(s.bound[keycode])) {
                missing.erase(s.bound[keycode]);
            } else {
                free.push_back(keycode);
            }
        }
        std::ranges::sort(free, [&](auto a, auto b) { return s.last_use[a] < s.last_use[b]; });
        // A keycode that typed something a moment ago is rebound only once the clients had
        // time to read what it typed; the round trip puts those presses in their queues.
        std::chrono::steady_clock::time_point last_typed{};
        for (std::size_t i = 0; i < missing.size() && i < free.size(); ++i) {
            last_typed = std::max(last_typed, s.typed_at[free[i]]);
        }
        if (const auto settled = last_typed + kRebindSettle;
            settled > std::chrono::steady_clock::now()) {
            Reply<xcb_get_input_focus_reply_t> sync(
                xcb_get_input_focus_reply(s.conn, xcb_get_input_focus(s.conn), nullptr));
            std::this_thread::sleep_until(settled);
        }
        std::vector<xcb_void_cookie_t> bindings;
        std::size_t next_free = 0;
        for (auto sym : missing) bindings.push_back(s.bind(free[next_free++], sym));
        for (auto cookie : bindings) {
            if (s.failed(cookie)) return static_cast<std::uint32_t>(start);
        }

        auto keycode_of = [&](std::uint32_t sym) -> xcb_keycode_t {
            for (const auto& [keycode, bound_sym] : s.bound) {
                if (bound_sym == sym && sym != kNoSymbol) return keycode;
            }
            const auto it = keymap.find(sym);
            return it == keymap.end() ? 0 : it->second;
        };
        struct Sent {
            std::size_t event;
            xcb_void_cookie_t cookie;
        };
        std::vector<Sent> sent;
        std::optional<std::size_t> unmapped;  // the first event with a key that has no keycode
        for (std::size_t i = start; i < end && !unmapped; ++i) {
            const Plan& p = plans[i];
            if (p.unit_press || p.unit_release) {
                const auto keycode =
                    p.unit_press ? keycode_of(p.unit_keysym) : s.unit_down_on[batch[i].code];
                if (keycode == 0) {
                    unmapped = i;
                    break;
                }
                s.last_use[keycode] = ++s.uses;
                if (p.unit_press) s.typed_at[keycode] = std::chrono::steady_clock::now();
                sent.push_back({i, s.fake({static_cast<std::uint8_t>(
                                               p.unit_press ? XCB_KEY_PRESS : XCB_KEY_RELEASE),
                                           0},
                                          keycode)});
                if (p.unit_press) {
                    s.unit_down_on[batch[i].code] = keycode;
                } else {
                    s.unit_down_on.erase(batch[i].code);
                }
            }
            for (const auto& f : p.fakes) {
                xcb_keycode_t keycode = 0;
                if (f.type == XCB_KEY_PRESS || f.type == XCB_KEY_RELEASE) {
                    const std::pair key{batch[i].code, batch[i].extended};
                    keycode = f.type == XCB_KEY_RELEASE && s.key_down_on.contains(key)
                                  ? s.key_down_on[key]
                                  : keycode_of(f.keysym);
                    if (keycode == 0) {
                        unmapped = i;
                        break;
                    }
                    if (f.type == XCB_KEY_PRESS) {
                        s.key_down_on[key] = keycode;
                    } else {
                        s.key_down_on.erase(key);
                    }
                }
                sent.push_back({i, s.fake(f, keycode)});
            }
        }
        const std::size_t segment_end = unmapped.value_or(end);
        std::size_t accepted_to = segment_end;
        for (const auto& [event, cookie] : sent) {
            if (s.failed(cookie)) {
                accepted_to = std::min(accepted_to, event);
                break;
            }
        }
        for (std::size_t i = start; i < accepted_to; ++i) s.held.apply(batch[i]);
        if (accepted_to < end) return static_cast<std::uint32_t>(accepted_to);
        start = end;
        // The pool was too small for the batch: let clients read the keymap before rebinding.
        if (start < batch.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<std::uint32_t>(batch.size());
}

void XTestInput::release_all_held() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.connected() && s.xtest) {
        std::vector<xcb_void_cookie_t> cookies;
        for (const auto& [unit, keycode] : s.unit_down_on) {
            cookies.push_back(s.fake({XCB_KEY_RELEASE, 0}, keycode));
        }
        for (const auto& [key, keycode] : s.key_down_on) {
            cookies.push_back(s.fake({XCB_KEY_RELEASE, 0}, keycode));
        }
        for (auto button : s.held.buttons()) {
            const std::uint8_t detail = button == MouseButton::Left     ? 1
                                        : button == MouseButton::Middle ? 2
                                                                        : 3;
            cookies.push_back(s.fake({XCB_BUTTON_RELEASE, detail}, 0));
        }
        for (auto cookie : cookies) (void)s.failed(cookie);
    }
    s.unit_down_on.clear();
    s.key_down_on.clear();
    s.held.clear();
}

}  // namespace tovrel::platform::linux_os
