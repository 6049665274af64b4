#pragma once
// What a run's synthetic input borrowed from the display and holds down, written on the root
// window, one property per process, so that whoever outlives a run that ended without its own
// clean-up (its guardian, or the next start) can give it back. The guardian needs only this.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace tovrel::platform::linux_os {

// A client looks a key up in the keymap when it reads the event, not when the server sends it:
// a keycode rebound before the focused client has read the presses typed with it would turn
// them into the new character.
inline constexpr std::chrono::milliseconds kRebindSettle{100};

/// Gives back what the run with process id `pid` recorded on `display` (empty: $DISPLAY):
/// lets go of its keys and buttons, restores autorepeat and locks, and unbinds the keycodes
/// it borrowed that still carry its keysyms. False when it left no record.
bool give_back_input_of(const std::string& display, std::int64_t pid);

/// What one record says.
struct InputRecord {
    /// Keycodes bound to a keysym of ours (those bound to none are left out).
    std::map<std::uint8_t, std::uint32_t> borrowed;
    /// Keycodes and buttons that may be down.
    std::set<std::uint8_t> keys_down;
    std::vector<std::uint8_t> buttons_down;
    /// The locked modifiers and group switched off, to put back.
    std::optional<std::pair<unsigned, unsigned>> locks_saved;
    /// Keycodes whose autorepeat was switched off.
    std::set<std::uint8_t> repeat_off;
};

/// The record's cardinals: a (kind, code, value) triple per fact, in the order they are given
/// back (keys and buttons before the locks they went down under).
std::vector<std::uint32_t> encode_input_record(const InputRecord& record);

/// The name of the property that holds the record of process `pid`.
std::string input_record_name(std::int64_t pid);

/// The records on the root window, by the process that wrote each.
std::vector<std::pair<std::int64_t, xcb_atom_t>> input_records_on(xcb_connection_t* conn,
                                                                  xcb_window_t root);

/// Gives back what the record held in `atom` on `root` lists, then deletes it.
void give_back_record(xcb_connection_t* conn, const std::string& display, xcb_window_t root,
                      xcb_atom_t atom);

/// Waits until the server has handled every request sent before.
void round_trip(xcb_connection_t* conn);

/// Switches the autorepeat of `keycode` on or off.
void set_autorepeat(xcb_connection_t* conn, xcb_keycode_t keycode, bool on);

/// Locks exactly the modifiers `mods` and the group `group` on the core keyboard (XKB, through
/// Xlib).
void lock_keyboard_state(::_XDisplay* xkb, unsigned mods, unsigned group);

}  // namespace tovrel::platform::linux_os
