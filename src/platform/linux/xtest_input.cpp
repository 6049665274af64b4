#include "platform/linux/xtest_input.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
// Xlib after xcb: its macros would rename words of the xcb headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/input_record.hpp"
#include "platform/linux/xtest_plan.hpp"
#include "platform/x11/atoms.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/geometry.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/randr.hpp"

namespace tovrel::platform::linux_os {

namespace {

using x11::Reply;
using x11::keysym::kNoSymbol;

// Requests in one stretch between two looks at the stop and at the server's answers: the
// events of a stopped batch end within a stretch, and a refusal is seen within one.
constexpr std::size_t kStretchEvents = 128;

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

std::uint8_t button_number(MouseButton button) {
    return button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
}

}  // namespace

struct XTestInput::State {
    std::mutex mutex;
    std::string display;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    ScreenRect screen;
    bool xtest = false;
    bool closed = false;
    std::uint8_t per_keycode = 1;
    KeyState keys;
    /// When each pool keycode last went down.
    std::map<xcb_keycode_t, std::chrono::steady_clock::time_point> typed_at;
    std::chrono::steady_clock::time_point last_typed{};
    std::uint64_t uses = 0;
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

    TypingKeymap read_keymap() {
        const auto mapping = x11::read_keyboard_mapping(conn);
        if (!mapping) return {};
        per_keycode = std::max<std::uint8_t>(mapping->per_keycode, 1);
        return typing_keymap(*mapping, keys.bound);
    }

    xcb_void_cookie_t bind(xcb_keycode_t keycode, std::uint32_t keysym) {
        std::vector<xcb_keysym_t> syms(per_keycode, keysym);
        keys.bound[keycode] = keysym;
        return xcb_change_keyboard_mapping_checked(conn, 1, keycode, per_keycode, syms.data());
    }

    bool failed(xcb_void_cookie_t cookie) {
        Reply<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
        return error != nullptr || !connected();
    }

    /// Writes the record: what is borrowed and held now, and the keycodes about to be pressed.
    void write_record(const std::set<xcb_keycode_t>& pressing = {}) {
        if (record == XCB_NONE) return;
        InputRecord r;
        r.borrowed = keys.bound;
        r.keys_down = pressing;
        for (const auto& [key, keycode] : keys.key_down_on) r.keys_down.insert(keycode);
        for (const auto& [unit, press] : keys.unit_down_on) {
            r.keys_down.insert(press.keycode);
            if (press.shift != 0) r.keys_down.insert(press.shift);
        }
        for (auto button : held.buttons()) r.buttons_down.push_back(button_number(button));
        r.locks_saved = saved_locks;
        r.repeat_off = repeat_off;
        const std::vector<std::uint32_t> v = encode_input_record(r);
        if (v.empty()) {
            xcb_delete_property(conn, root, record);
        } else {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, root, record, XCB_ATOM_CARDINAL, 32,
                                static_cast<std::uint32_t>(v.size()), v.data());
        }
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
            lock_keyboard_state(xkb, 0, 0);
        }
        return (st.base_mods | st.latched_mods) == 0 && st.base_group == 0 && st.latched_group == 0;
    }

    /// Puts back what `locks_off` switched off, once the server has taken the batch's events.
    void locks_back() {
        if (!saved_locks || xkb == nullptr) return;
        round_trip(conn);
        lock_keyboard_state(xkb, saved_locks->first, saved_locks->second);
        saved_locks.reset();
    }

    ScreenRect primary_monitor() {
        return x11::primary_bounds(x11::randr_monitors(conn, root), screen);
    }

    void release_held_locked();
    void close_locked();

    struct Send;
};

XTestInput::XTestInput(const std::string& display, const std::filesystem::path& guardian)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.display = display;
    auto opened = x11::open_connection(display);
    if (!opened) return;
    s.conn = opened->connection;
    s.root = opened->screen->root;
    s.screen = {0, 0, opened->screen->width_in_pixels, opened->screen->height_in_pixels};
    const auto* ext = xcb_get_extension_data(s.conn, &xcb_test_id);
    s.xtest = ext != nullptr && ext->present;
    if (!s.xtest) return;

    // A run that ended without giving back what it borrowed left its record: take it back
    // before counting the free keycodes.
    for (const auto& [pid, atom] : input_records_on(s.conn, s.root)) {
        if (pid == ::getpid() || alive(pid)) continue;
        give_back_record(s.conn, display, s.root, atom);
    }
    s.record = x11::intern_atom(s.conn, input_record_name(::getpid()));
    if (!guardian.empty()) s.guardian = start_guardian(guardian, display);
    s.xkb = ::XOpenDisplay(display.empty() ? nullptr : display.c_str());

    const auto mapping = x11::read_keyboard_mapping(s.conn);
    if (!mapping) return;
    s.per_keycode = std::max<std::uint8_t>(mapping->per_keycode, 1);
    s.keys.pool = spare_keycodes(*mapping);
    for (auto keycode : s.keys.pool) s.keys.bound[keycode] = kNoSymbol;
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

std::uint32_t XTestInput::send(std::span<const InputEvent> batch) {
    return send_until(batch, {});
}

// One batch sent in stretches. Each stretch is measured, its keysyms bound, what each event
// does decided and written to the record, its requests sent, and what the server took kept as
// held.
struct XTestInput::State::Send {
    using K = InputEvent::Kind;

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

    std::uint32_t run() {
        std::map<std::uint16_t, std::uint32_t> unit_keysyms;
        for (const auto& [unit, press] : s.keys.unit_down_on) {
            const auto sym = s.keys.bound[press.keycode];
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
            const TypingKeymap keymap = s.read_keymap();
            const BatchView view{batch, plans, keymap, exact_keymap, s.keys};
            const Stretch stretch = measure_stretch(view, start, own, kStretchEvents);
            if (stretch.end == start) return static_cast<std::uint32_t>(start);  // no keycode
            if (!bind_wanted(stretch)) return static_cast<std::uint32_t>(start);
            Decided decided = decide_stretch(view, stretch);
            if (std::ranges::any_of(decided.decisions, &Decision::held_past)) {
                switch_repeat_off(decided, auto_repeats());
            }
            record_first(stretch, decided);
            const auto now = std::chrono::steady_clock::now();
            const std::size_t accepted_to = send(stretch, decided);
            keep_taken(stretch, decided, accepted_to, now);
            if (accepted_to < stretch.end) return static_cast<std::uint32_t>(accepted_to);
            start = stretch.end;
        }
        return static_cast<std::uint32_t>(batch.size());
    }

    // The server's autorepeat bit of every keycode; none set when it does not answer.
    std::array<std::uint8_t, 32> auto_repeats() const {
        std::array<std::uint8_t, 32> repeats{};
        Reply<xcb_get_keyboard_control_reply_t> control(
            xcb_get_keyboard_control_reply(s.conn, xcb_get_keyboard_control(s.conn), nullptr));
        if (control) std::ranges::copy(control->auto_repeats, repeats.begin());
        return repeats;
    }

    // Makes the stretch's bindings. A keycode that typed something a moment ago is rebound
    // only once the clients had time to read what it typed; the round trip puts those presses
    // in their queues, and the wait ends early on a stop. False when a stop came first or the
    // server refused a binding.
    bool bind_wanted(const Stretch& stretch) {
        const auto bindings = choose_bindings(s.keys, stretch);
        std::chrono::steady_clock::time_point last_typed{};
        for (const auto& [keycode, sym] : bindings) {
            last_typed = std::max(last_typed, s.typed_at[keycode]);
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
        std::vector<xcb_void_cookie_t> cookies;
        for (const auto& [keycode, sym] : bindings) cookies.push_back(s.bind(keycode, sym));
        for (auto cookie : cookies) {
            if (s.failed(cookie)) return false;
        }
        return true;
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
                    set_autorepeat(s.conn, d.keycode, false);
                }
                fake(i, f.type, key ? d.keycode : f.detail, f.x, f.y);
                if (key && f.type == XCB_KEY_RELEASE && s.repeat_off.contains(d.keycode)) {
                    set_autorepeat(s.conn, d.keycode, true);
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
                s.keys.unit_down_on[batch[i].code] = {d.keycode, d.shift};
                if (s.keys.bound.contains(d.keycode)) {
                    s.keys.last_use[d.keycode] = ++s.uses;
                    s.typed_at[d.keycode] = now;
                    s.last_typed = now;
                }
            } else if (p.unit_release) {
                s.keys.unit_down_on.erase(batch[i].code);
            }
            for (const auto& f : p.fakes) {
                if (f.type == XCB_KEY_PRESS) {
                    s.keys.key_down_on[key] = d.keycode;
                    if (d.repeat_off) s.repeat_off.insert(d.keycode);
                    if (s.keys.bound.contains(d.keycode)) s.keys.last_use[d.keycode] = ++s.uses;
                } else if (f.type == XCB_KEY_RELEASE) {
                    s.keys.key_down_on.erase(key);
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
        for (const auto& [unit, press] : keys.unit_down_on) {
            release(XCB_KEY_RELEASE, press.keycode);
            if (press.shift != 0) release(XCB_KEY_RELEASE, press.shift);
        }
        for (const auto& [key, keycode] : keys.key_down_on) release(XCB_KEY_RELEASE, keycode);
        for (auto button : held.buttons()) release(XCB_BUTTON_RELEASE, button_number(button));
        for (auto keycode : repeat_off) set_autorepeat(conn, keycode, true);
        for (auto cookie : cookies) (void)failed(cookie);
    }
    keys.unit_down_on.clear();
    keys.key_down_on.clear();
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
    for (auto& [keycode, keysym] : keys.bound) {
        if (keysym != kNoSymbol) (void)failed(bind(keycode, kNoSymbol));
    }
    if (record != XCB_NONE) xcb_delete_property(conn, root, record);
    round_trip(conn);
}

void XTestInput::close() {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
}

}  // namespace tovrel::platform::linux_os
