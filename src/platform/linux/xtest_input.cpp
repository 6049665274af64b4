#include "platform/linux/xtest_input.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
// Xlib after xcb: its macros would rename words of the xcb headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/x11/atoms.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/geometry.hpp"
#include "platform/x11/property.hpp"
#include "platform/x11/randr.hpp"

namespace tovrel::platform::linux_os {

namespace {

constexpr std::uint32_t kNoSymbol = 0;
// A client looks a key up in the keymap when it reads the event, not when the server sends it:
// a keycode rebound before the focused client has read the presses typed with it would turn
// them into the new character.
constexpr std::chrono::milliseconds kRebindSettle{100};
constexpr char32_t kReplacement = 0xFFFD;

using x11::Reply;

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

namespace {

// What a run borrowed from the display and holds down is written on the root window, one
// property per process, so that whoever outlives a run that ended without its own clean-up
// (its guardian, or the next start) can give it back.
constexpr std::string_view kRecordPrefix = "_TOVREL_INPUT_OF_";
enum RecordKind : std::uint32_t {
    kBorrowedKeycode = 1,  // keycode, the keysym it was bound to
    kKeyDown = 2,          // keycode that may be down
    kButtonDown = 3,       // button that may be down
    kLocksSaved = 4,       // locked modifiers, locked group to put back
    kRepeatOff = 5,        // keycode whose autorepeat was switched off
};
// Requests in one stretch between two looks at the stop and at the server's answers: the
// events of a stopped batch end within a stretch, and a refusal is seen within one.
constexpr std::size_t kStretchEvents = 128;

std::vector<std::uint32_t> read_cardinals(xcb_connection_t* conn, xcb_window_t root,
                                          xcb_atom_t atom) {
    const x11::Property record = x11::read_property(conn, root, atom, 1 << 16, XCB_ATOM_CARDINAL);
    const auto values = record.cardinals();
    return {values.begin(), values.end()};
}

// Starts `program` with the read end of a pipe whose write end only this process holds: the
// end of this process, however it comes, is the end of that pipe. Returns the write end.
int start_guardian(const std::filesystem::path& program, const std::string& display) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
    const std::string pid = std::to_string(::getpid());
    std::vector<std::string> args{program.string(), "input", pid};
    if (!display.empty()) args.push_back(display);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (spawned != 0) {
        ::close(fds[1]);
        return -1;
    }
    return fds[1];
}

bool alive(std::int64_t pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

void fake_release(xcb_connection_t* conn, std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, XCB_NONE);
}

void round_trip(xcb_connection_t* conn) {
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

void set_repeat(xcb_connection_t* conn, xcb_keycode_t keycode, bool on) {
    const std::uint32_t values[] = {
        keycode,
        static_cast<std::uint32_t>(on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF)};
    xcb_change_keyboard_control(conn, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
}

void lock_state(::Display* xkb, unsigned mods, unsigned group) {
    ::XkbLockModifiers(xkb, XkbUseCoreKbd, 0xFF, mods);
    ::XkbLockGroup(xkb, XkbUseCoreKbd, group);
    ::XSync(xkb, False);
}

// Gives back what `record` lists: lets go of keys and buttons, switches autorepeat back on,
// puts the locks back, and, once clients have had time to read the keys typed with them,
// unbinds the keycodes that still carry the keysym they were bound to.
void give_back(xcb_connection_t* conn, const std::string& display,
               const std::vector<std::uint32_t>& record, xcb_keycode_t min_keycode,
               xcb_keycode_t max_keycode) {
    std::vector<std::pair<xcb_keycode_t, std::uint32_t>> borrowed;
    for (std::size_t i = 0; i + 2 < record.size(); i += 3) {
        const std::uint32_t code = record[i + 1];
        switch (record[i]) {
            case kKeyDown:
                fake_release(conn, XCB_KEY_RELEASE, static_cast<std::uint8_t>(code));
                break;
            case kButtonDown:
                fake_release(conn, XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(code));
                break;
            case kRepeatOff:
                set_repeat(conn, static_cast<xcb_keycode_t>(code), true);
                break;
            case kBorrowedKeycode:
                if (code >= min_keycode && code <= max_keycode) {
                    borrowed.emplace_back(static_cast<xcb_keycode_t>(code), record[i + 2]);
                }
                break;
            case kLocksSaved:
                if (::Display* xkb = ::XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
                    round_trip(conn);  // the releases above go in under the state they had
                    lock_state(xkb, code, record[i + 2]);
                    ::XCloseDisplay(xkb);
                }
                break;
            default:
                break;
        }
    }
    round_trip(conn);
    if (borrowed.empty()) return;
    std::this_thread::sleep_for(kRebindSettle);
    for (const auto& [keycode, keysym] : borrowed) {
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, keycode, 1), nullptr));
        if (!reply) continue;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        // Someone else bound it since: theirs now. (The server may hand back fewer columns
        // than were written, the rest empty.)
        if (n == 0 || syms[0] != keysym ||
            !std::all_of(syms, syms + n, [&](auto s) { return s == keysym || s == kNoSymbol; })) {
            continue;
        }
        const std::vector<xcb_keysym_t> none(static_cast<std::size_t>(n), kNoSymbol);
        xcb_change_keyboard_mapping(conn, 1, keycode, static_cast<std::uint8_t>(n), none.data());
    }
    round_trip(conn);
}

// The records on the root window, by the process that wrote each.
std::vector<std::pair<std::int64_t, xcb_atom_t>> records_on(xcb_connection_t* conn,
                                                            xcb_window_t root) {
    std::vector<std::pair<std::int64_t, xcb_atom_t>> out;
    Reply<xcb_list_properties_reply_t> list(
        xcb_list_properties_reply(conn, xcb_list_properties(conn, root), nullptr));
    if (!list) return out;
    const xcb_atom_t* atoms = xcb_list_properties_atoms(list.get());
    const int n = xcb_list_properties_atoms_length(list.get());
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_atom_name(conn, atoms[i]));
    for (int i = 0; i < n; ++i) {
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(conn, cookies[i], nullptr));
        if (!name) continue;
        const std::string_view text(
            xcb_get_atom_name_name(name.get()),
            static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        if (!text.starts_with(kRecordPrefix)) continue;
        std::int64_t pid = 0;
        const auto digits = text.substr(kRecordPrefix.size());
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (ec == std::errc{} && end == digits.data() + digits.size())
            out.emplace_back(pid, atoms[i]);
    }
    return out;
}

}  // namespace

struct XTestInput::State {
    std::mutex mutex;
    std::string display;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    Rect screen;
    bool xtest = false;
    bool closed = false;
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
    std::chrono::steady_clock::time_point last_typed{};
    std::uint64_t uses = 0;
    /// The keycode each held key and unit went down on, to release the same one; a unit typed
    /// from the keymap may have gone down with Shift.
    struct UnitPress {
        xcb_keycode_t keycode = 0;
        xcb_keycode_t shift = 0;
    };
    std::map<std::pair<std::uint16_t, bool>, xcb_keycode_t> key_down_on;
    std::map<std::uint16_t, UnitPress> unit_down_on;
    HeldInput held;
    /// Keycodes held on purpose whose autorepeat is off until they go up.
    std::set<xcb_keycode_t> repeat_off;
    /// XKB requests go through Xlib; nullptr when it could not connect.
    ::Display* xkb = nullptr;
    /// The locks switched off while a batch types, to put back after it.
    std::optional<std::pair<unsigned, unsigned>> saved_locks;
    xcb_atom_t record = XCB_NONE;
    /// This process's end of the guardian's pipe; -1 without a guardian.
    int guardian = -1;

    bool connected() const { return x11::usable(conn); }
    bool usable() const { return connected() && xtest && !closed; }

    struct Keymap {
        /// keysym -> keycode in column 0, the pool left out: the keys of virtual keys.
        std::map<std::uint32_t, xcb_keycode_t> plain;
        /// keysym -> keycode and whether Shift selects it (column 1), for typing.
        std::map<std::uint32_t, std::pair<xcb_keycode_t, bool>> typing;
        xcb_keycode_t shift = 0;
    };

    Keymap read_keymap() {
        Keymap out;
        const int count = max_keycode - min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, min_keycode, static_cast<std::uint8_t>(count)),
            nullptr));
        if (!reply) return out;
        const int per = reply->keysyms_per_keycode;
        per_keycode = std::max<std::uint8_t>(reply->keysyms_per_keycode, 1);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        for (int column : {0, 1}) {
            if (column >= per) break;
            for (int k = 0; k < count && (k + 1) * per <= n; ++k) {
                const auto sym = syms[k * per + column];
                const auto keycode = static_cast<xcb_keycode_t>(min_keycode + k);
                if (sym == kNoSymbol || bound.contains(keycode)) continue;
                if (column == 0) out.plain.emplace(sym, keycode);
                out.typing.emplace(sym, std::pair(keycode, column == 1));
            }
        }
        if (const auto it = out.plain.find(0xFFE1); it != out.plain.end()) out.shift = it->second;
        return out;
    }

    xcb_void_cookie_t bind(xcb_keycode_t keycode, std::uint32_t keysym) {
        std::vector<xcb_keysym_t> syms(per_keycode, keysym);
        bound[keycode] = keysym;
        return xcb_change_keyboard_mapping_checked(conn, 1, keycode, per_keycode, syms.data());
    }

    bool failed(xcb_void_cookie_t cookie) {
        Reply<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
        return error != nullptr || !connected();
    }

    /// Writes the record: what is borrowed and held now, and the keycodes about to be pressed.
    void write_record(const std::set<xcb_keycode_t>& pressing = {}) {
        if (record == XCB_NONE) return;
        std::vector<std::uint32_t> v;
        auto add = [&](std::uint32_t kind, std::uint32_t code, std::uint32_t value) {
            v.insert(v.end(), {kind, code, value});
        };
        for (const auto& [keycode, keysym] : bound) {
            if (keysym != kNoSymbol) add(kBorrowedKeycode, keycode, keysym);
        }
        std::set<xcb_keycode_t> down = pressing;
        for (const auto& [key, keycode] : key_down_on) down.insert(keycode);
        for (const auto& [unit, press] : unit_down_on) {
            down.insert(press.keycode);
            if (press.shift != 0) down.insert(press.shift);
        }
        for (auto keycode : down) add(kKeyDown, keycode, 0);
        for (auto button : held.buttons()) add(kButtonDown, button_number(button), 0);
        if (saved_locks) add(kLocksSaved, saved_locks->first, saved_locks->second);
        for (auto keycode : repeat_off) add(kRepeatOff, keycode, 0);
        if (v.empty()) {
            xcb_delete_property(conn, root, record);
        } else {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, root, record, XCB_ATOM_CARDINAL, 32,
                                static_cast<std::uint32_t>(v.size()), v.data());
        }
    }

    static std::uint8_t button_number(MouseButton button) {
        return button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
    }

    /// Switches the locked modifiers and group off for typing, noting them to put back. True
    /// when no modifier is down or latched either, so that a key of the keymap types exactly
    /// the keysym of its column.
    bool locks_off() {
        if (xkb == nullptr) return false;
        ::XkbStateRec st{};
        if (::XkbGetState(xkb, XkbUseCoreKbd, &st) != Success) return false;
        if (st.locked_mods != 0 || st.locked_group != 0) {
            saved_locks = std::pair<unsigned, unsigned>(st.locked_mods, st.locked_group);
            write_record();
            xcb_flush(conn);
            lock_state(xkb, 0, 0);
        }
        return (st.base_mods | st.latched_mods) == 0 && st.base_group == 0 && st.latched_group == 0;
    }

    /// Puts back what `locks_off` switched off, once the server has taken the batch's events.
    void locks_back() {
        if (!saved_locks || xkb == nullptr) return;
        round_trip(conn);
        lock_state(xkb, saved_locks->first, saved_locks->second);
        saved_locks.reset();
    }

    Rect primary_monitor() {
        const ScreenRect r = x11::primary_bounds(x11::randr_monitors(conn, root),
                                                 {screen.x, screen.y, screen.width, screen.height});
        return {r.left, r.top, r.width, r.height};
    }

    void release_held_locked();
    void close_locked();

    struct Send;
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

XTestInput::XTestInput(const std::string& display, const std::filesystem::path& guardian)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.display = display;
    auto opened = x11::open_connection(display);
    if (!opened) return;
    s.conn = opened->connection;
    const xcb_setup_t* setup = xcb_get_setup(s.conn);
    s.root = opened->screen->root;
    s.screen = {0, 0, opened->screen->width_in_pixels, opened->screen->height_in_pixels};
    s.min_keycode = setup->min_keycode;
    s.max_keycode = setup->max_keycode;
    const auto* ext = xcb_get_extension_data(s.conn, &xcb_test_id);
    s.xtest = ext != nullptr && ext->present;
    if (!s.xtest) return;

    // A run that ended without giving back what it borrowed left its record: take it back
    // before counting the free keycodes.
    for (const auto& [pid, atom] : records_on(s.conn, s.root)) {
        if (pid == ::getpid() || alive(pid)) continue;
        give_back(s.conn, display, read_cardinals(s.conn, s.root, atom), s.min_keycode,
                  s.max_keycode);
        xcb_delete_property(s.conn, s.root, atom);
    }
    const std::string name = std::string(kRecordPrefix) + std::to_string(::getpid());
    s.record = x11::intern_atom(s.conn, name);
    if (!guardian.empty()) s.guardian = start_guardian(guardian, display);
    s.xkb = ::XOpenDisplay(display.empty() ? nullptr : display.c_str());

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
    close();
    State& s = *state_;
    if (s.xkb != nullptr) ::XCloseDisplay(s.xkb);
    if (s.conn != nullptr) xcb_disconnect(s.conn);
    if (s.guardian >= 0) ::close(s.guardian);  // the record is gone: the guardian just ends
}

bool XTestInput::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->usable();
}

std::size_t XTestInput::spare_keycodes() const {
    std::lock_guard lock(state_->mutex);
    return state_->pool.size();
}

std::uint32_t XTestInput::send(std::span<const InputEvent> batch) {
    return send_until(batch, {});
}

// One batch sent in stretches. Each stretch is measured (as many events as the free keycodes
// can serve, ending where the batch may stop), its keysyms bound, what each event does decided
// and written to the record, its requests sent, and what the server took kept as held.
struct XTestInput::State::Send {
    using K = InputEvent::Kind;

    struct Stretch {
        std::size_t start = 0;
        std::size_t end = 0;
        Keymap keymap;
        /// Keycodes that keep their binding: units still held down.
        std::set<xcb_keycode_t> pinned;
        std::set<std::uint32_t> wanted;
    };
    // What each event does, decided before anything is sent, so that the record names every
    // key the stretch may press before it presses them.
    struct Decision {
        xcb_keycode_t keycode = 0;  // key or unit
        xcb_keycode_t shift = 0;    // a unit typed with Shift from the keymap
        bool repeat_off = false;    // a key held past this batch: no autorepeat
    };
    struct Decided {
        std::vector<Decision> decisions;
        std::set<xcb_keycode_t> pressing;
        /// Where the stretch stops: its end, or the first event with no keycode to use.
        std::size_t end = 0;
    };

    Send(State& state, std::span<const InputEvent> events, const StopAsked& asked)
        : s(state), batch(events), stop(asked) {}

    State& s;
    std::span<const InputEvent> batch;
    const StopAsked& stop;
    std::vector<Plan> plans;
    bool exact_keymap = false;
    HeldInput own;  // what this batch pressed and has not let go yet

    bool may_stop_at(std::size_t i) const {
        return i < batch.size() && is_stop_point(batch, i, own);
    }
    bool stopped_at(std::size_t i) const { return stop && may_stop_at(i) && stop(); }

    std::optional<std::pair<xcb_keycode_t, bool>> direct(const Stretch& stretch,
                                                         const Plan& p) const {
        if (!exact_keymap) return std::nullopt;
        const auto it = stretch.keymap.typing.find(p.unit_keysym);
        if (it == stretch.keymap.typing.end() || (it->second.second && stretch.keymap.shift == 0)) {
            return std::nullopt;
        }
        return it->second;
    }

    std::vector<std::uint32_t> pool_syms(const Stretch& stretch, const Plan& p) const {
        std::vector<std::uint32_t> syms;
        if (p.unit_press && !direct(stretch, p)) syms.push_back(p.unit_keysym);
        for (const auto& f : p.fakes) {
            if (f.keysym != kNoSymbol && !stretch.keymap.plain.contains(f.keysym)) {
                syms.push_back(f.keysym);
            }
        }
        return syms;
    }

    xcb_keycode_t pool_keycode(std::uint32_t sym) const {
        for (const auto& [keycode, bound_sym] : s.bound) {
            if (bound_sym == sym && sym != kNoSymbol) return keycode;
        }
        return 0;
    }

    xcb_keycode_t key_keycode(const Stretch& stretch, std::uint32_t sym) const {
        if (const auto it = stretch.keymap.plain.find(sym); it != stretch.keymap.plain.end()) {
            return it->second;
        }
        return pool_keycode(sym);
    }

    std::uint32_t run() {
        std::map<std::uint16_t, std::uint32_t> unit_keysyms;
        for (const auto& [unit, press] : s.unit_down_on) {
            const auto sym = s.bound[press.keycode];
            unit_keysyms[unit] = sym != kNoSymbol ? sym : 1;
        }
        plans = plan_batch(batch, s.primary_monitor(), unit_keysyms);
        const bool types = std::ranges::any_of(batch, [](const InputEvent& e) {
            return e.kind == K::KeyDown || e.kind == K::UnitDown;
        });
        exact_keymap = types && s.locks_off();
        // Whatever way the batch ends, the locks go back and the record says what is left.
        struct Finish {
            State& s;
            ~Finish() {
                s.locks_back();
                s.write_record();
                xcb_flush(s.conn);
            }
        } finish{s};

        std::size_t start = 0;
        while (start < batch.size()) {
            if (stopped_at(start)) return static_cast<std::uint32_t>(start);
            const Stretch stretch = measure(start);
            if (stretch.end == start) return static_cast<std::uint32_t>(start);  // no keycode
            if (!bind_wanted(stretch)) return static_cast<std::uint32_t>(start);
            const Decided decided = decide(stretch);
            record_first(stretch, decided);
            const auto now = std::chrono::steady_clock::now();
            const std::size_t accepted_to = send(stretch, decided);
            keep_taken(stretch, decided, accepted_to, now);
            if (accepted_to < stretch.end) return static_cast<std::uint32_t>(accepted_to);
            start = stretch.end;
        }
        return static_cast<std::uint32_t>(batch.size());
    }

    Stretch measure(std::size_t start) const {
        Stretch stretch;
        stretch.start = start;
        stretch.keymap = s.read_keymap();
        for (const auto& [unit, press] : s.unit_down_on) {
            if (s.bound.contains(press.keycode)) stretch.pinned.insert(press.keycode);
        }
        std::size_t end = start;
        const std::size_t free_codes = s.pool.size() - stretch.pinned.size();
        HeldInput ahead = own;
        std::size_t last_stop = start;
        for (; end < batch.size() && end - start < kStretchEvents; ++end) {
            if (end > start && is_stop_point(batch, end, ahead)) last_stop = end;
            auto syms = pool_syms(stretch, plans[end]);
            std::erase_if(syms, [&](auto sym) { return stretch.wanted.contains(sym); });
            std::ranges::sort(syms);
            syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
            if (stretch.wanted.size() + syms.size() > free_codes) break;
            stretch.wanted.insert(syms.begin(), syms.end());
            ahead.apply(batch[end]);
        }
        if (end < batch.size() && !is_stop_point(batch, end, ahead) && last_stop > start) {
            end = last_stop;
        }
        stretch.end = end;
        return stretch;
    }

    // Keycodes already bound to a wanted keysym stay; the rest are bound on the least recently
    // used free keycodes. False when a stop came first or the server refused a binding.
    bool bind_wanted(const Stretch& stretch) {
        std::vector<xcb_keycode_t> free;
        std::set<std::uint32_t> missing;
        {
            std::set<std::uint32_t> still = stretch.wanted;
            for (auto keycode : s.pool) {
                if (stretch.pinned.contains(keycode)) continue;
                if (still.contains(s.bound[keycode])) {
                    still.erase(s.bound[keycode]);
                } else {
                    free.push_back(keycode);
                }
            }
            missing = std::move(still);
        }
        std::ranges::sort(free, [&](auto a, auto b) { return s.last_use[a] < s.last_use[b]; });
        // A keycode that typed something a moment ago is rebound only once the clients had
        // time to read what it typed; the round trip puts those presses in their queues. The
        // wait ends early on a stop.
        std::chrono::steady_clock::time_point last_typed{};
        for (std::size_t i = 0; i < missing.size() && i < free.size(); ++i) {
            last_typed = std::max(last_typed, s.typed_at[free[i]]);
        }
        if (const auto settled = last_typed + kRebindSettle;
            settled > std::chrono::steady_clock::now()) {
            round_trip(s.conn);
            while (std::chrono::steady_clock::now() < settled) {
                if (stopped_at(stretch.start)) return false;
                std::this_thread::sleep_until(std::min(
                    settled, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
            }
        }
        std::vector<xcb_void_cookie_t> bindings;
        std::size_t next_free = 0;
        for (auto sym : missing) bindings.push_back(s.bind(free[next_free++], sym));
        for (auto cookie : bindings) {
            if (s.failed(cookie)) return false;
        }
        return true;
    }

    Decided decide(const Stretch& stretch) {
        const std::size_t start = stretch.start;
        const std::size_t end = stretch.end;
        Decided out;
        std::vector<Decision>& decisions = out.decisions;
        decisions.resize(end - start);
        std::set<xcb_keycode_t>& pressing = out.pressing;
        std::optional<std::size_t> unmapped;  // the first event with no keycode to use
        std::optional<std::array<std::uint8_t, 32>> repeats;
        for (std::size_t i = start; i < end && !unmapped; ++i) {
            const Plan& p = plans[i];
            Decision& d = decisions[i - start];
            if (p.unit_press) {
                if (const auto hit = direct(stretch, p)) {
                    d.keycode = hit->first;
                    if (hit->second) d.shift = stretch.keymap.shift;
                } else {
                    d.keycode = pool_keycode(p.unit_keysym);
                }
            } else if (p.unit_release) {
                const auto it = s.unit_down_on.find(batch[i].code);
                if (it != s.unit_down_on.end()) {
                    d.keycode = it->second.keycode;
                    d.shift = it->second.shift;
                }
                // Pressed earlier in this batch: the press's decision names the keycode.
                for (std::size_t j = i; j-- > start;) {
                    if (plans[j].unit_press && batch[j].code == batch[i].code) {
                        d.keycode = decisions[j - start].keycode;
                        d.shift = decisions[j - start].shift;
                        break;
                    }
                }
            }
            for (const auto& f : p.fakes) {
                if (f.type != XCB_KEY_PRESS && f.type != XCB_KEY_RELEASE) continue;
                const std::pair key{batch[i].code, batch[i].extended};
                d.keycode = f.type == XCB_KEY_RELEASE && s.key_down_on.contains(key)
                                ? s.key_down_on[key]
                                : key_keycode(stretch, f.keysym);
                if (f.type == XCB_KEY_PRESS && d.keycode != 0) {
                    const bool released_here =
                        std::any_of(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1, batch.end(),
                                    [&](const InputEvent& e) {
                                        return e.kind == K::KeyUp && e.code == key.first &&
                                               e.extended == key.second;
                                    });
                    if (!released_here) {
                        if (!repeats) {
                            Reply<xcb_get_keyboard_control_reply_t> control(
                                xcb_get_keyboard_control_reply(
                                    s.conn, xcb_get_keyboard_control(s.conn), nullptr));
                            repeats.emplace();
                            repeats->fill(0);
                            if (control) std::ranges::copy(control->auto_repeats, repeats->begin());
                        }
                        d.repeat_off = ((*repeats)[d.keycode / 8] >> (d.keycode % 8)) & 1;
                    }
                }
            }
            if ((p.unit_press || p.unit_release ||
                 std::ranges::any_of(p.fakes,
                                     [](const Fake& f) {
                                         return f.type == XCB_KEY_PRESS ||
                                                f.type == XCB_KEY_RELEASE;
                                     })) &&
                d.keycode == 0) {
                unmapped = i;
                break;
            }
            if (p.unit_press || (!p.fakes.empty() && p.fakes.front().type == XCB_KEY_PRESS)) {
                pressing.insert(d.keycode);
                if (d.shift != 0) pressing.insert(d.shift);
            }
        }
        out.end = unmapped.value_or(end);
        return out;
    }

    // The record first: a run that dies half way leaves no key of it unnamed.
    void record_first(const Stretch& stretch, const Decided& decided) {
        std::set<xcb_keycode_t> switching_off;
        for (std::size_t i = stretch.start; i < decided.end; ++i) {
            const Decision& d = decided.decisions[i - stretch.start];
            if (d.repeat_off) switching_off.insert(d.keycode);
        }
        auto kept = s.repeat_off;
        s.repeat_off.insert(switching_off.begin(), switching_off.end());
        s.write_record(decided.pressing);
        s.repeat_off = std::move(kept);
    }

    // Sends the stretch's requests; returns the first event the server did not take.
    std::size_t send(const Stretch& stretch, const Decided& decided) {
        const std::size_t start = stretch.start;
        const std::size_t stretch_end = decided.end;
        const std::vector<Decision>& decisions = decided.decisions;
        struct Sent {
            std::size_t event;
            xcb_void_cookie_t cookie;
        };
        std::vector<Sent> sent;
        auto fake = [&](std::size_t i, std::uint8_t type, std::uint8_t detail, std::int16_t x = 0,
                        std::int16_t y = 0) {
            sent.push_back({i, xcb_test_fake_input_checked(
                                   s.conn, type, detail, XCB_CURRENT_TIME,
                                   type == XCB_MOTION_NOTIFY ? s.root : XCB_NONE, x, y, XCB_NONE)});
        };
        for (std::size_t i = start; i < stretch_end; ++i) {
            const Plan& p = plans[i];
            const Decision& d = decisions[i - start];
            if (p.unit_press) {
                if (d.shift != 0) fake(i, XCB_KEY_PRESS, d.shift);
                fake(i, XCB_KEY_PRESS, d.keycode);
            } else if (p.unit_release) {
                fake(i, XCB_KEY_RELEASE, d.keycode);
                if (d.shift != 0) fake(i, XCB_KEY_RELEASE, d.shift);
            }
            for (const auto& f : p.fakes) {
                const bool key = f.type == XCB_KEY_PRESS || f.type == XCB_KEY_RELEASE;
                if (key && f.type == XCB_KEY_PRESS && d.repeat_off) {
                    set_repeat(s.conn, d.keycode, false);
                }
                fake(i, f.type, key ? d.keycode : f.detail, f.x, f.y);
                if (key && f.type == XCB_KEY_RELEASE && s.repeat_off.contains(d.keycode)) {
                    set_repeat(s.conn, d.keycode, true);
                }
            }
        }
        std::size_t accepted_to = stretch_end;
        for (const auto& [event, cookie] : sent) {
            if (s.failed(cookie)) {
                accepted_to = std::min(accepted_to, event);
                break;
            }
        }
        return accepted_to;
    }

    // Held state only from what the server took.
    void keep_taken(const Stretch& stretch, const Decided& decided, std::size_t accepted_to,
                    std::chrono::steady_clock::time_point now) {
        const std::size_t start = stretch.start;
        const std::vector<Decision>& decisions = decided.decisions;
        for (std::size_t i = start; i < accepted_to; ++i) {
            const Plan& p = plans[i];
            const Decision& d = decisions[i - start];
            const std::pair key{batch[i].code, batch[i].extended};
            if (p.unit_press) {
                s.unit_down_on[batch[i].code] = {d.keycode, d.shift};
                if (s.bound.contains(d.keycode)) {
                    s.last_use[d.keycode] = ++s.uses;
                    s.typed_at[d.keycode] = now;
                    s.last_typed = now;
                }
            } else if (p.unit_release) {
                s.unit_down_on.erase(batch[i].code);
            }
            for (const auto& f : p.fakes) {
                if (f.type == XCB_KEY_PRESS) {
                    s.key_down_on[key] = d.keycode;
                    if (d.repeat_off) s.repeat_off.insert(d.keycode);
                    if (s.bound.contains(d.keycode)) s.last_use[d.keycode] = ++s.uses;
                } else if (f.type == XCB_KEY_RELEASE) {
                    s.key_down_on.erase(key);
                    s.repeat_off.erase(d.keycode);
                }
            }
            s.held.apply(batch[i]);
            own.apply(batch[i]);
        }
    }
};

std::uint32_t XTestInput::send_until(std::span<const InputEvent> batch, const StopAsked& stop) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.usable() || batch.empty()) return 0;
    return State::Send(s, batch, stop).run();
}

void XTestInput::State::release_held_locked() {
    if (usable()) {
        std::vector<xcb_void_cookie_t> cookies;
        auto release = [&](std::uint8_t type, std::uint8_t detail) {
            cookies.push_back(xcb_test_fake_input_checked(conn, type, detail, XCB_CURRENT_TIME,
                                                          XCB_NONE, 0, 0, XCB_NONE));
        };
        for (const auto& [unit, press] : unit_down_on) {
            release(XCB_KEY_RELEASE, press.keycode);
            if (press.shift != 0) release(XCB_KEY_RELEASE, press.shift);
        }
        for (const auto& [key, keycode] : key_down_on) release(XCB_KEY_RELEASE, keycode);
        for (auto button : held.buttons()) release(XCB_BUTTON_RELEASE, button_number(button));
        for (auto keycode : repeat_off) set_repeat(conn, keycode, true);
        for (auto cookie : cookies) (void)failed(cookie);
    }
    unit_down_on.clear();
    key_down_on.clear();
    repeat_off.clear();
    held.clear();
    if (connected()) {
        write_record();
        xcb_flush(conn);
    }
}

void XTestInput::release_all_held() {
    std::lock_guard lock(state_->mutex);
    state_->release_held_locked();
}

void XTestInput::State::close_locked() {
    if (closed) return;
    release_held_locked();
    closed = true;
    if (!connected() || !xtest) return;
    // Clients look keys up when they read them: the keycodes are given back only once the
    // server has put the last presses in their queues and they had the settle to read them.
    round_trip(conn);
    std::this_thread::sleep_until(last_typed + kRebindSettle);
    for (auto& [keycode, keysym] : bound) {
        if (keysym != kNoSymbol) (void)failed(bind(keycode, kNoSymbol));
    }
    if (record != XCB_NONE) xcb_delete_property(conn, root, record);
    round_trip(conn);
}

void XTestInput::close() {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
}

bool give_back_input_of(const std::string& display, std::int64_t pid) {
    auto opened = x11::open_connection(display);
    if (!opened) return false;
    xcb_connection_t* conn = opened->connection;
    bool found = false;
    {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        const auto* ext = xcb_get_extension_data(conn, &xcb_test_id);
        if (ext != nullptr && ext->present) {
            const xcb_window_t root = opened->screen->root;
            for (const auto& [owner, atom] : records_on(conn, root)) {
                if (owner != pid) continue;
                found = true;
                give_back(conn, display, read_cardinals(conn, root, atom), setup->min_keycode,
                          setup->max_keycode);
                xcb_delete_property(conn, root, atom);
                round_trip(conn);
            }
        }
    }
    xcb_disconnect(conn);
    return found;
}

}  // namespace tovrel::platform::linux_os
