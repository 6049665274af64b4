#pragma once
// A private X display for tests that need real windows: Xvfb on a free display number, openbox
// managing it, and bounded waits on what the X server reports. Nothing here sleeps for a fixed
// time; every wait ends as soon as its condition holds, or fails at its bound.
//
// Use:
//     tovrel::testing::XvfbDisplay display;             // starts Xvfb + openbox, waits for the WM
//     ASSERT_TRUE(display.ok()) << display.error();
//     display.export_display();                         // DISPLAY=:N for this process (and GTK)
//     auto w = display.wait_for_window({.title = "Tovrel"});   // a managed top-level window
//     display.wait_until([&] { return property_of(*w) == ...; });
//     display.run_tool({"xrandr", "--setmonitor", ...});       // a tool against this display
//
// - `x()` is the harness's own Xlib connection (opened without XInitThreads, so use it from
//   the test's thread only). Windows are the client windows the window manager lists in
//   `_NET_CLIENT_LIST`, not openbox's frames; `frame_of` gives the frame.
// - The display ends (openbox, then Xvfb) when the object is destroyed.
// - A test executable whose name ends in `_display_tests` (sources `*_xtest.cpp`) runs each
//   test in its own process under `dbus-run-session` with the CTest label `xvfb`.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tovrel::testing {

struct XvfbOptions {
    /// The screen's width x height x depth.
    std::string screen = "1280x1024x24";
    /// Start openbox and wait until it announces itself.
    bool window_manager = true;
    /// Bound for the server and the window manager to come up.
    std::chrono::milliseconds start_bound = std::chrono::seconds(20);
    /// More of the server's own arguments ("-extension", "RANDR" to leave one out).
    std::vector<std::string> server_arguments = {};
};

/// What to look for among the managed windows; empty fields match anything.
struct WindowMatch {
    std::string title;       // `_NET_WM_NAME`, else `WM_NAME`, compared whole
    std::string class_name;  // either half of `WM_CLASS`
};

class XvfbDisplay {
  public:
    explicit XvfbDisplay(XvfbOptions options = {}) { start(options); }
    ~XvfbDisplay() { stop(); }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return x_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }
    /// ":N"
    const std::string& name() const { return name_; }
    ::Display* x() const { return x_; }
    ::Window root() const { return DefaultRootWindow(x_); }

    /// Points this process's DISPLAY at the display (before GTK starts) and drops any Wayland
    /// display, so that toolkits pick X11.
    void export_display() const {
        ::setenv("DISPLAY", name_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }

    /// Re-checks `ready` after every event the root window reports (creation, mapping,
    /// property changes, as windows appear and the window manager updates its lists), and at
    /// least every 20 ms for changes on other windows, until it holds or `bound` passes.
    template <class F>
    bool wait_until(F ready, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            drain();
            if (ready()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(x_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
        }
    }

    /// The first managed window that matches, once the window manager lists it.
    std::optional<::Window> wait_for_window(
        const WindowMatch& match, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::optional<::Window> found;
        wait_until(
            [&] {
                for (::Window w : client_windows()) {
                    if (matches(w, match)) {
                        found = w;
                        return true;
                    }
                }
                return false;
            },
            bound);
        return found;
    }

    /// The windows the window manager manages, oldest first.
    std::vector<::Window> client_windows() { return window_list(root(), atom("_NET_CLIENT_LIST")); }

    ::Atom atom(const char* name) { return ::XInternAtom(x_, name, False); }

    /// A property of 32-bit items (CARDINAL, ATOM, WINDOW), as longs; empty when absent.
    std::vector<long> long_property(::Window w, const char* name) {
        std::vector<long> out;
        ::Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (::XGetWindowProperty(x_, w, atom(name), 0, 4096, False, AnyPropertyType, &type, &format,
                                 &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                const long* items = reinterpret_cast<const long*>(data);
                out.assign(items, items + count);
            }
            ::XFree(data);
        }
        return out;
    }

    /// A text property (UTF8_STRING or STRING); nullopt when absent.
    std::optional<std::string> text_property(::Window w, const char* name) {
        ::Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (::XGetWindowProperty(x_, w, atom(name), 0, 65536, False, AnyPropertyType, &type,
                                 &format, &count, &after, &data) != Success ||
            data == nullptr) {
            return std::nullopt;
        }
        std::string text(reinterpret_cast<const char*>(data), count);
        ::XFree(data);
        if (format != 8) return std::nullopt;
        return text;
    }

    std::string title(::Window w) {
        if (auto name = text_property(w, "_NET_WM_NAME")) return *name;
        return text_property(w, "WM_NAME").value_or("");
    }

    /// `_NET_WM_STATE` as atom names ("_NET_WM_STATE_ABOVE", ...).
    std::vector<std::string> wm_state(::Window w) {
        std::vector<std::string> names;
        for (long a : long_property(w, "_NET_WM_STATE")) {
            if (char* n = ::XGetAtomName(x_, static_cast<::Atom>(a))) {
                names.emplace_back(n);
                ::XFree(n);
            }
        }
        return names;
    }

    /// The top-level ancestor (the window manager's frame) of a client window.
    ::Window frame_of(::Window w) {
        for (;;) {
            ::Window root_return = 0, parent = 0;
            ::Window* children = nullptr;
            unsigned int n = 0;
            if (!::XQueryTree(x_, w, &root_return, &parent, &children, &n)) return w;
            if (children != nullptr) ::XFree(children);
            if (parent == root_return || parent == 0) return w;
            w = parent;
        }
    }

    /// A window's rectangle relative to the root.
    struct Rect {
        int x = 0, y = 0;
        unsigned width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    Rect root_geometry(::Window w) {
        ::XWindowAttributes a{};
        ::XGetWindowAttributes(x_, w, &a);
        int rx = 0, ry = 0;
        ::Window child = 0;
        ::XTranslateCoordinates(x_, w, root(), 0, 0, &rx, &ry, &child);
        return {rx, ry, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height)};
    }

    /// How many pixels of each colour (0xRRGGBB) a window shows now; empty while it is not
    /// viewable or cannot be read.
    std::map<std::uint32_t, std::size_t> colours(::Window w) {
        std::map<std::uint32_t, std::size_t> out;
        ::XWindowAttributes a{};
        if (!::XGetWindowAttributes(x_, w, &a) || a.map_state != IsViewable) return out;
        // A window unmapped meanwhile makes the read fail; that must not end the test program.
        auto* previous = ::XSetErrorHandler(+[](::Display*, ::XErrorEvent*) { return 0; });
        ::XImage* image = ::XGetImage(x_, w, 0, 0, static_cast<unsigned>(a.width),
                                      static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        ::XSync(x_, False);
        ::XSetErrorHandler(previous);
        if (image == nullptr) return out;
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                ++out[static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff)];
            }
        }
        XDestroyImage(image);
        return out;
    }

    /// Runs a tool (xrandr, xdotool, ...) against this display and returns its exit code, or -1
    /// when it could not start or did not end within `bound` (it is then killed).
    int run_tool(const std::vector<std::string>& argv,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const pid_t pid = spawn(argv, -1);
        if (pid <= 0) return -1;
        return reap(pid, bound);
    }

  private:
    void start(const XvfbOptions& options) {
        int fds[2];
        if (::pipe(fds) != 0) {
            error_ = "pipe failed";
            return;
        }
        // The write end is handed to Xvfb, which writes the display number once it listens.
        std::vector<std::string> server{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                        "-screen",   "0",          options.screen,
                                        "-nolisten", "tcp",        "-noreset"};
        server.insert(server.end(), options.server_arguments.begin(),
                      options.server_arguments.end());
        server_ = spawn(server, fds[1]);
        ::close(fds[1]);
        const auto deadline = std::chrono::steady_clock::now() + options.start_bound;
        std::string number;
        if (server_ > 0) number = read_line(fds[0], deadline);
        ::close(fds[0]);
        if (number.empty()) {
            error_ = "Xvfb did not report a display number";
            return;
        }
        name_ = ":" + number;
        x_ = ::XOpenDisplay(name_.c_str());
        if (x_ == nullptr) {
            error_ = "cannot open " + name_;
            return;
        }
        ::XSelectInput(x_, root(), SubstructureNotifyMask | PropertyChangeMask);
        if (!options.window_manager) return;
        wm_ = spawn({"openbox", "--sm-disable"}, -1);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (wm_ <= 0 || !wait_until([&] { return window_manager_running(); }, left) ||
            !window_manager_manages(deadline)) {
            error_ = "openbox did not start managing windows on " + name_;
        }
    }

    // openbox announces itself before it has finished starting, and drops the map requests
    // that arrive in between; a probe window, asked again until it is managed, shows that the
    // next window a test opens will be managed.
    bool window_manager_manages(std::chrono::steady_clock::time_point deadline) {
        const ::Window probe = ::XCreateSimpleWindow(x_, root(), 0, 0, 1, 1, 0, 0, 0);
        ::XStoreName(x_, probe, "xvfb-display-probe");
        auto listed = [&] {
            const auto clients = client_windows();
            return std::ranges::find(clients, probe) != clients.end();
        };
        bool managed = false;
        while (!managed && std::chrono::steady_clock::now() < deadline) {
            ::XMapWindow(x_, probe);
            managed = wait_until(listed, std::chrono::milliseconds(100));
        }
        ::XDestroyWindow(x_, probe);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return managed && wait_until([&] { return !listed(); }, left);
    }

    // EWMH: the root names a check window that names itself.
    bool window_manager_running() {
        auto check = long_property(root(), "_NET_SUPPORTING_WM_CHECK");
        if (check.empty()) return false;
        auto self = long_property(static_cast<::Window>(check[0]), "_NET_SUPPORTING_WM_CHECK");
        return !self.empty() && self[0] == check[0];
    }

    std::vector<::Window> window_list(::Window w, ::Atom property) {
        std::vector<::Window> out;
        ::Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (::XGetWindowProperty(x_, w, property, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                                 &after, &data) == Success &&
            data != nullptr) {
            const long* items = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; ++i)
                out.push_back(static_cast<::Window>(items[i]));
            ::XFree(data);
        }
        return out;
    }

    bool matches(::Window w, const WindowMatch& match) {
        if (!match.title.empty() && title(w) != match.title) return false;
        if (!match.class_name.empty()) {
            ::XClassHint hint{};
            if (!::XGetClassHint(x_, w, &hint)) return false;
            const bool same = (hint.res_name && match.class_name == hint.res_name) ||
                              (hint.res_class && match.class_name == hint.res_class);
            if (hint.res_name) ::XFree(hint.res_name);
            if (hint.res_class) ::XFree(hint.res_class);
            if (!same) return false;
        }
        return true;
    }

    void drain() {
        ::XSync(x_, False);
        while (::XPending(x_) > 0) {
            ::XEvent event;
            ::XNextEvent(x_, &event);
        }
    }

    // Spawns with DISPLAY set to this display (once known); `keep_fd` stays open in the child.
    pid_t spawn(const std::vector<std::string>& argv, int keep_fd) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) {
                env_text.push_back(std::move(entry));
            }
        }
        if (!name_.empty()) env_text.push_back("DISPLAY=" + name_);
        std::vector<char*> envp, args;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy) args.push_back(a.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        // Children must not write into the test's output or hold its pipes.
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        (void)keep_fd;  // not close-on-exec, so it is inherited as it is
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        // Its own process group, so that what a tool starts ends with it.
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
        ::posix_spawnattr_destroy(&attr);
        ::posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    static std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
        std::string text;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c = 0;
            if (::read(fd, &c, 1) != 1) return {};
            if (c == '\n') return text;
            text.push_back(c);
        }
    }

    static int reap(pid_t pid, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        // Polled, since waitpid has no time-out; a tool usually ends within a few ms.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 2);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void stop() {
        if (x_ != nullptr) {
            ::XCloseDisplay(x_);
            x_ = nullptr;
        }
        for (pid_t* pid : {&wm_, &server_}) {
            if (*pid <= 0) continue;
            ::kill(-*pid, SIGTERM);
            (void)reap(*pid, std::chrono::seconds(5));
            *pid = -1;
        }
    }

    std::string error_;
    std::string name_;
    ::Display* x_ = nullptr;
    pid_t server_ = -1;
    pid_t wm_ = -1;
};

}  // namespace tovrel::testing
