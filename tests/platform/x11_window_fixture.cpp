// x11-window-fixture: opens top-level windows described by a JSON array (argv[1]) on $DISPLAY,
// prints "window <index> <id>" for each and then "ready", and then obeys one command per line
// on standard input, answering "ok" once the X server has handled it:
//   move X Y      moves the pointer (XTest)
//   press/release the primary button (XTest)
//   destroy I     destroys window I
//   quit
// Each window: {"title" (or "title_hex": its bytes; "wm_name_hex": only WM_NAME, Latin-1),
//   "class", "type" ("normal", "dock", "utility", "desktop", ...),
//   "x", "y", "width", "height", "pid" (absent: this process; null: none), "machine" (absent:
//   this host; null: none), "strut" [l, r, t, b], "gtk_frame_extents" [l, r, t, b],
//   "min_size" [w, h], "opacity", "workspace", "iconic", "maximized", "skip_taskbar",
//   "border_width" (the X border it is created with, as old toolkits' windows have)}.
// Display tests use it to put windows with exact properties in front of the desktop adapter.

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

xcb_connection_t* c = nullptr;
xcb_window_t root = 0;
std::map<std::string, xcb_atom_t> atoms;

xcb_atom_t atom(const std::string& name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    atoms[name] = a;
    return a;
}

void set_cardinals(xcb_window_t w, const std::string& property, xcb_atom_t type,
                   const std::vector<std::uint32_t>& values) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(property), type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
}

void set_text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
}

std::vector<std::uint32_t> numbers(const nlohmann::json& value) {
    std::vector<std::uint32_t> out;
    for (const auto& v : value) out.push_back(v.get<std::uint32_t>());
    return out;
}

void sync_with_server() {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// "41ff" -> "A\xff": titles that are not UTF-8, which JSON cannot carry as text.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string this_host() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

xcb_window_t open_window(const nlohmann::json& d) {
    const xcb_window_t w = xcb_generate_id(c);
    const auto x = d.value("x", 100), y = d.value("y", 100);
    const auto width = d.value("width", 300), height = d.value("height", 200);
    const std::uint32_t values[] = {0x336699};
    xcb_create_window(
        c, XCB_COPY_FROM_PARENT, w, root, static_cast<std::int16_t>(x),
        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
        static_cast<std::uint16_t>(height), static_cast<std::uint16_t>(d.value("border_width", 0)),
        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    if (d.contains("wm_name_hex")) {
        // Only the old-style title, in Latin-1.
        set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, unhex(d["wm_name_hex"].get<std::string>()));
    } else {
        const std::string title = d.contains("title_hex") ? unhex(d["title_hex"].get<std::string>())
                                                          : d.value("title", "fixture");
        set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
        set_text(w, XCB_ATOM_WM_NAME, atom("UTF8_STRING"), title);
    }
    const std::string cls = d.value("class", "fixture");
    set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, cls + '\0' + cls + '\0');
    if (!d.contains("pid")) {
        set_cardinals(w, "_NET_WM_PID", XCB_ATOM_CARDINAL,
                      {static_cast<std::uint32_t>(::getpid())});
    } else if (!d["pid"].is_null()) {
        set_cardinals(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, {d["pid"].get<std::uint32_t>()});
    }
    if (!d.contains("machine")) {
        set_text(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, this_host());
    } else if (!d["machine"].is_null()) {
        set_text(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, d["machine"].get<std::string>());
    }
    if (d.contains("type")) {
        std::string type = d["type"].get<std::string>();
        for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        set_cardinals(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM,
                      {atom("_NET_WM_WINDOW_TYPE_" + type)});
    }
    if (d.contains("strut"))
        set_cardinals(w, "_NET_WM_STRUT", XCB_ATOM_CARDINAL, numbers(d["strut"]));
    if (d.contains("gtk_frame_extents")) {
        set_cardinals(w, "_GTK_FRAME_EXTENTS", XCB_ATOM_CARDINAL, numbers(d["gtk_frame_extents"]));
    }
    if (d.contains("opacity")) {
        set_cardinals(w, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL,
                      {d["opacity"].get<std::uint32_t>()});
    }
    if (d.contains("workspace")) {
        set_cardinals(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL,
                      {d["workspace"].get<std::uint32_t>()});
    }
    std::vector<std::uint32_t> states;
    if (d.value("maximized", false)) {
        states.push_back(atom("_NET_WM_STATE_MAXIMIZED_VERT"));
        states.push_back(atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    }
    if (d.value("skip_taskbar", false)) states.push_back(atom("_NET_WM_STATE_SKIP_TASKBAR"));
    if (!states.empty()) set_cardinals(w, "_NET_WM_STATE", XCB_ATOM_ATOM, states);

    // WM_NORMAL_HINTS: the position and size are the user's, so the window manager keeps them.
    std::vector<std::uint32_t> hints(18, 0);
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[1] = static_cast<std::uint32_t>(x);
    hints[2] = static_cast<std::uint32_t>(y);
    hints[3] = static_cast<std::uint32_t>(width);
    hints[4] = static_cast<std::uint32_t>(height);
    if (d.contains("min_size")) {
        hints[0] |= 16;  // PMinSize
        hints[5] = d["min_size"][0].get<std::uint32_t>();
        hints[6] = d["min_size"][1].get<std::uint32_t>();
    }
    set_cardinals(w, "WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS, hints);
    // WM_HINTS: input, and the initial state (3 = iconic).
    const bool iconic = d.value("iconic", false);
    set_cardinals(w, "WM_HINTS", XCB_ATOM_WM_HINTS,
                  {1u | 2u, 1, iconic ? 3u : 1u, 0, 0, 0, 0, 0, 0});
    xcb_map_window(c, w);
    return w;
}

void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, root, x, y, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: x11-window-fixture JSON\n";
        return 2;
    }
    const auto description = nlohmann::json::parse(argv[1], nullptr, false);
    if (!description.is_array()) {
        std::cerr << "x11-window-fixture: the description is not a JSON array\n";
        return 2;
    }
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        std::cerr << "x11-window-fixture: cannot connect\n";
        return 1;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<xcb_window_t> windows;
    for (const auto& d : description) windows.push_back(open_window(d));
    sync_with_server();
    for (std::size_t i = 0; i < windows.size(); ++i) {
        std::cout << "window " << i << ' ' << windows[i] << '\n';
    }
    std::cout << "ready" << std::endl;

    std::string command;
    while (std::cin >> command) {
        if (command == "move") {
            int x = 0, y = 0;
            std::cin >> x >> y;
            fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        } else if (command == "press") {
            fake(XCB_BUTTON_PRESS, 1);
        } else if (command == "release") {
            fake(XCB_BUTTON_RELEASE, 1);
        } else if (command == "destroy") {
            std::size_t i = 0;
            std::cin >> i;
            if (i < windows.size()) xcb_destroy_window(c, windows[i]);
        } else if (command == "quit") {
            break;
        }
        sync_with_server();
        std::cout << "ok" << std::endl;
    }
    xcb_disconnect(c);
    return 0;
}
