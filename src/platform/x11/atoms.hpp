// The atoms the program speaks to the X server and the window manager with, named once and
// interned together, in one round trip, when a connection opens.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace tovrel::platform::x11 {

enum AtomName : std::size_t {
    kClientListStacking,
    kWmPid,
    kClientMachine,
    kWindowType,
    kWmStateNet,
    kWmState,
    kWmDesktop,
    kCurrentDesktop,
    kOpacity,
    kStrut,
    kStrutPartial,
    kFrameExtents,
    kGtkFrameExtents,
    kNetWmName,
    kUtf8String,
    kActiveWindow,
    kRestackWindow,
    kWorkArea,
    kTypeDesktop,
    kTypeDock,
    kTypeToolbar,
    kTypeMenu,
    kTypeUtility,
    kTypeSplash,
    kTypeDropdownMenu,
    kTypePopupMenu,
    kTypeTooltip,
    kTypeNotification,
    kTypeCombo,
    kTypeDnd,
    kStateHidden,
    kStateSkipTaskbar,
    kStateAbove,
    kMoveResizeWindow,
    kStateMaximizedVert,
    kStateMaximizedHorz,
    kClientList,
    kAtomCount,
};

/// The server's name for each `AtomName`.
extern const std::array<std::string_view, kAtomCount> kAtomNames;

/// The table of one connection. Until interned (or where the server refused a name) an atom is
/// XCB_NONE, which no property or message carries.
class Atoms {
  public:
    Atoms() { atoms_.fill(XCB_NONE); }
    /// Every atom of the table, asked for at once and then collected.
    static Atoms intern(xcb_connection_t* c);
    xcb_atom_t operator[](AtomName name) const { return atoms_[name]; }

  private:
    std::array<xcb_atom_t, kAtomCount> atoms_{};
};

/// One atom whose name is made at run time (a selection per screen, a device's property);
/// XCB_NONE when the server refused it or, with `only_if_exists`, has never heard of it.
xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name, bool only_if_exists = false);

}  // namespace tovrel::platform::x11
