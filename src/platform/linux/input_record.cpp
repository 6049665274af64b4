/*
 * Writes what a run borrowed or holds as flat triples of 32-bit numbers, and undoes what such
 * triples list. give_back_input_of opens a connection of its own, finds the root window's
 * properties named for the process, and passes each to give_back_record, which reads it, undoes it
 * and deletes it. Order matters throughout: the encoder puts releases before the locks, give_back
 * follows the record's order, and keycodes are unbound last. xcb only queues requests, so
 * round_trip marks the points where they must have taken effect.
 */
#include "platform/linux/input_record.hpp"

#include <xcb/xtest.h>
// Xlib after xcb: its macros would rename words of the xcb headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>

#include "platform/x11/connection.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/keysyms.hpp"
#include "platform/x11/property.hpp"

namespace tovrel::platform::linux_os {

namespace {

using x11::keysym::kNoSymbol;

constexpr std::string_view kRecordPrefix = "_TOVREL_INPUT_OF_";
// These numbers are stored on the display and can be read by another process after the writer has
// ended, so renumbering them would change the meaning of a record already there.
enum RecordKind : std::uint32_t {
    kBorrowedKeycode = 1,  // keycode, the keysym it was bound to
    kKeyDown = 2,          // keycode that may be down
    kButtonDown = 3,       // button that may be down
    kLocksSaved = 4,       // locked modifiers, locked group to put back
    kRepeatOff = 5,        // keycode whose autorepeat was switched off
};

// The detail is a keycode for a key release and a button number for a button release. The request
// is only queued here; give_back waits for it later.
void fake_release(xcb_connection_t* conn, std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, XCB_NONE);
}

// Gives back what `record` lists: lets go of keys and buttons, switches autorepeat back on,
// puts the locks back, and, once clients have had time to read the keys typed with them,
// unbinds the keycodes that still carry the keysym they were bound to.
void give_back(xcb_connection_t* conn, const std::string& display,
               std::span<const std::uint32_t> record) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    std::vector<std::pair<xcb_keycode_t, std::uint32_t>> borrowed;
    // Steps by whole triples and leaves out an incomplete one at the end: with seven values it
    // handles those at 0 and 3 and stops at 6, because 8 is not below 7.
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
                set_autorepeat(conn, static_cast<xcb_keycode_t>(code), true);
                break;
            case kBorrowedKeycode:
                // Checked before the value is cut to a byte, or a code of 300 would pass as
                // keycode 44. The binding is only noted here, because the keys typed with it must
                // be released first.
                if (code >= setup->min_keycode && code <= setup->max_keycode) {
                    borrowed.emplace_back(static_cast<xcb_keycode_t>(code), record[i + 2]);
                }
                break;
            case kLocksSaved:
                // Xlib brings a second connection, and the server promises no order between
                // requests of different connections. Hence the wait on the first one before the
                // locks change.
                if (::Display* xkb = ::XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
                    round_trip(conn);  // the releases above go in under the state they had
                    lock_keyboard_state(xkb, code, record[i + 2]);
                    ::XCloseDisplay(xkb);
                }
                break;
            default:
                break;
        }
    }
    round_trip(conn);
    // With nothing borrowed, the pause below is spared.
    if (borrowed.empty()) return;
    // One pause serves all the borrowed keycodes, counted from the moment the server has handled
    // the releases.
    std::this_thread::sleep_for(kRebindSettle);
    for (const auto& [keycode, keysym] : borrowed) {
        // The mapping is read only after the pause, so that a binding made by someone else in the
        // meantime is noticed and kept.
        const auto mapping = x11::read_keyboard_mapping(conn, keycode, 1);
        if (!mapping) continue;
        // For a recorded keysym of 97, a row of 97, 97 and empty columns still counts as the run's
        // own, while 97, 65 does not: another symbol in any column means the key has been rebound.
        const auto syms = mapping->row(keycode);
        // Someone else bound it since: theirs now. (The server may hand back fewer columns
        // than were written, the rest empty.)
        if (syms.empty() || syms[0] != keysym ||
            !std::ranges::all_of(syms, [&](auto s) { return s == keysym || s == kNoSymbol; })) {
            continue;
        }
        // As wide as the row just read, so that every column is emptied and not just the first.
        const std::vector<xcb_keysym_t> none(syms.size(), kNoSymbol);
        xcb_change_keyboard_mapping(conn, 1, keycode, static_cast<std::uint8_t>(syms.size()),
                                    none.data());
    }
    round_trip(conn);
}

}  // namespace

std::vector<std::uint32_t> encode_input_record(const InputRecord& record) {
    std::vector<std::uint32_t> v;
    // Facts without a value still take three places, which lets the reader step evenly. Keycode
    // 200 bound to keysym 97 and held down becomes 1, 200, 97, 2, 200, 0.
    auto add = [&](std::uint32_t kind, std::uint32_t code, std::uint32_t value) {
        v.insert(v.end(), {kind, code, value});
    };
    for (const auto& [keycode, keysym] : record.borrowed) {
        // A keycode bound to nothing has no symbol to remove.
        if (keysym != kNoSymbol) add(kBorrowedKeycode, keycode, keysym);
    }
    for (auto keycode : record.keys_down) add(kKeyDown, keycode, 0);
    for (auto button : record.buttons_down) add(kButtonDown, button, 0);
    if (record.locks_saved) add(kLocksSaved, record.locks_saved->first, record.locks_saved->second);
    for (auto keycode : record.repeat_off) add(kRepeatOff, keycode, 0);
    return v;
}

std::string input_record_name(std::int64_t pid) {
    return std::string(kRecordPrefix) + std::to_string(pid);
}

std::vector<std::pair<std::int64_t, xcb_atom_t>> input_records_on(xcb_connection_t* conn,
                                                                  xcb_window_t root) {
    std::vector<std::pair<std::int64_t, xcb_atom_t>> out;
    x11::Reply<xcb_list_properties_reply_t> list(
        xcb_list_properties_reply(conn, xcb_list_properties(conn, root), nullptr));
    if (!list) return out;
    // The atoms lie inside the reply, so `list` has to outlive both loops.
    const xcb_atom_t* atoms = xcb_list_properties_atoms(list.get());
    const int n = xcb_list_properties_atoms_length(list.get());
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    // All the names are asked for before the first answer is awaited, which costs about one round
    // trip instead of one per property.
    for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_atom_name(conn, atoms[i]));
    for (int i = 0; i < n; ++i) {
        x11::Reply<xcb_get_atom_name_reply_t> name(
            xcb_get_atom_name_reply(conn, cookies[i], nullptr));
        if (!name) continue;
        // The name in the reply has no terminating null, so its length must be taken from the
        // reply as well.
        const std::string_view text(
            xcb_get_atom_name_name(name.get()),
            static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        if (!text.starts_with(kRecordPrefix)) continue;
        std::int64_t pid = 0;
        const auto digits = text.substr(kRecordPrefix.size());
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The rest of the name must be a number to its last character: a suffix of "4711" is
        // process 4711, while "4711x" or an empty suffix is passed over.
        if (ec == std::errc{} && end == digits.data() + digits.size())
            out.emplace_back(pid, atoms[i]);
    }
    return out;
}

void give_back_record(xcb_connection_t* conn, const std::string& display, xcb_window_t root,
                      xcb_atom_t atom) {
    const x11::Property record = x11::read_property(conn, root, atom, 1 << 16, XCB_ATOM_CARDINAL);
    const auto values = record.cardinals();
    give_back(conn, display, std::vector<std::uint32_t>(values.begin(), values.end()));
    // Deleted only after the giving back, so if this process ends halfway the record is still
    // there for another attempt. The deletion is merely queued; the caller has to flush it.
    xcb_delete_property(conn, root, atom);
}

void round_trip(xcb_connection_t* conn) {
    // The focus itself is of no interest. The server handles one client's requests in order, so
    // this answer shows that the earlier ones are done, and waiting for it also sends whatever was
    // still buffered.
    x11::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

void set_autorepeat(xcb_connection_t* conn, xcb_keycode_t keycode, bool on) {
    // The values must stand in the order of their mask bits, the key before the mode. Without the
    // key, the mode would apply to the whole keyboard.
    const std::uint32_t values[] = {
        keycode,
        static_cast<std::uint32_t>(on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF)};
    xcb_change_keyboard_control(conn, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
}

// The mask 0xFF covers all eight modifiers, so those absent from `mods` are unlocked: with 0x02
// one is locked and the other seven are cleared. XSync returns once the server has handled both
// requests, so the caller may close the display at once.
void lock_keyboard_state(::_XDisplay* xkb, unsigned mods, unsigned group) {
    ::XkbLockModifiers(xkb, XkbUseCoreKbd, 0xFF, mods);
    ::XkbLockGroup(xkb, XkbUseCoreKbd, group);
    ::XSync(xkb, False);
}

bool give_back_input_of(const std::string& display, std::int64_t pid) {
    auto opened = x11::open_connection(display);
    if (!opened) return false;
    xcb_connection_t* conn = opened->connection;
    bool found = false;
    const auto* ext = xcb_get_extension_data(conn, &xcb_test_id);
    // Releases are faked through the XTEST extension; where it is missing, the records are neither
    // read nor deleted.
    if (ext != nullptr && ext->present) {
        const xcb_window_t root = opened->screen->root;
        for (const auto& [owner, atom] : input_records_on(conn, root)) {
            if (owner != pid) continue;
            found = true;
            give_back_record(conn, display, root, atom);
            // xcb_disconnect does not send what is still buffered, so the deletion has to get
            // through before it.
            round_trip(conn);
        }
    }
    xcb_disconnect(conn);
    return found;
}

}  // namespace tovrel::platform::linux_os
