/*
 * Turns accelerator text into X key grabs and calls a stored handler when such a key goes down or
 * up. Registering parses on the calling thread, then hands the grab to the main thread, where the
 * X calls, the event filter and the grab table live. Handlers sit in a second table under a mutex,
 * which other threads can query directly. The filter matches each key event by keycode and
 * modifiers, then calls a copy of the handler without holding the lock.
 */
#include "framework/gtk/gtk_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace tovrel::framework::gtk {

namespace {

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Expects a lower-case name. Similar names can differ: "cmd" gives Mod4Mask while "cmdorctrl"
// gives ControlMask.
std::optional<unsigned int> modifier_of(const std::string& name) {
    static const std::map<std::string, unsigned int> names{
        {"ctrl", ControlMask},      {"control", ControlMask},
        {"cmdorctrl", ControlMask}, {"commandorcontrol", ControlMask},
        {"shift", ShiftMask},       {"alt", Mod1Mask},
        {"option", Mod1Mask},       {"super", Mod4Mask},
        {"meta", Mod4Mask},         {"cmd", Mod4Mask},
        {"command", Mod4Mask}};
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

KeySym keysym_of(const std::string& key) {
    static const std::map<std::string, KeySym> named{{"space", XK_space},
                                                     {"tab", XK_Tab},
                                                     {"enter", XK_Return},
                                                     {"return", XK_Return},
                                                     {"escape", XK_Escape},
                                                     {"esc", XK_Escape},
                                                     {"backspace", XK_BackSpace},
                                                     {"delete", XK_Delete},
                                                     {"insert", XK_Insert},
                                                     {"up", XK_Up},
                                                     {"down", XK_Down},
                                                     {"left", XK_Left},
                                                     {"right", XK_Right},
                                                     {"home", XK_Home},
                                                     {"end", XK_End},
                                                     {"pageup", XK_Page_Up},
                                                     {"pagedown", XK_Page_Down},
                                                     {"plus", XK_plus},
                                                     {"minus", XK_minus},
                                                     {"period", XK_period},
                                                     {"comma", XK_comma},
                                                     {"+", XK_plus},
                                                     {".", XK_period},
                                                     {",", XK_comma},
                                                     {"-", XK_minus},
                                                     {"=", XK_equal},
                                                     {"/", XK_slash},
                                                     {";", XK_semicolon},
                                                     {"'", XK_apostrophe},
                                                     {"`", XK_grave},
                                                     {"[", XK_bracketleft},
                                                     {"]", XK_bracketright},
                                                     {"\\", XK_backslash}};
    const std::string name = lower(key);
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
        return XStringToKeysym(name.c_str());
    }
    if (auto it = named.find(name); it != named.end()) return it->second;
    if (name.size() >= 2 && name[0] == 'f' &&
        std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
        const int n = std::stoi(name.substr(1));
        // The function keysyms are consecutive: "F5" gives n = 5 and XK_F1 + 4, which is XK_F5.
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    }
    // Passes key as written, not the lowered name, since X key names are case-sensitive and lower
    // case would lose one such as Page_Up.
    return XStringToKeysym(key.c_str());
}

class XGrabShortcuts : public GlobalShortcuts, public std::enable_shared_from_this<XGrabShortcuts> {
  public:
    explicit XGrabShortcuts(std::shared_ptr<const MainThread> main) : main_(std::move(main)) {}

    std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                       ShortcutHandler handler) override {
        auto chord = parse_accelerator(accelerator);
        if (!chord) return std::unexpected(chord.error());
        // Copies: a call that outlives its bound still runs later, after this frame is gone.
        auto done = main_->call([accelerator, chord = *chord, handler = std::move(handler),
                                 self = shared_from_this()]() mutable {
            return self->grab(accelerator, chord, std::move(handler));
        });
        // An error in done itself means the call to the main thread gave no result; *done carries
        // what grab returned.
        if (!done) return std::unexpected(done.error());
        return *done;
    }

    std::expected<void, std::string> unregister_shortcut(const std::string& accelerator) override {
        auto done = main_->call(
            [accelerator, self = shared_from_this()]() -> std::expected<void, std::string> {
                // Looks up the exact text used to register: "ctrl+p" does not find "Ctrl+P",
                // though both parse to the same chord.
                auto it = self->grabs_.find(accelerator);
                if (it == self->grabs_.end()) {
                    return std::unexpected("shortcut not registered: " + accelerator);
                }
                // Must run before the erase: ungrab finds the handler to drop through the entry
                // still in grabs_. With that gone, registered_ would keep the accelerator.
                self->ungrab(it->second.keycode, it->second.modifiers);
                self->grabs_.erase(it);
                return {};
            });
        if (!done) return std::unexpected(done.error());
        return *done;
    }

    bool is_registered(const std::string& accelerator) const override {
        std::lock_guard lock(mutex_);
        return registered_.contains(accelerator);
    }

    // Empties the handlers but keeps their keys, so the grabs stay and is_registered still answers
    // true; on_event then swallows a matched key without calling anything.
    void release_handlers() {
        std::lock_guard lock(mutex_);
        for (auto& [accelerator, handler] : registered_) handler = nullptr;
    }

  private:
    struct Grab {
        KeyCode keycode = 0;
        unsigned int modifiers = 0;
        bool pressed = false;
    };

    Display* x() const { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

    // X matches a grab's modifiers exactly, so a single grab would miss the key while a lock is
    // on. With LockMask 2 and Num Lock in row 4, num_lock is 1 << 4 = 16 and the masks are 0, 2,
    // 16 and 18.
    std::array<unsigned int, 4> lock_variants() const {
        // Num Lock sits on whichever modifier the keyboard map gives it.
        unsigned int num_lock = 0;
        XModifierKeymap* map = XGetModifierMapping(x());
        const KeyCode num_code = XKeysymToKeycode(x(), XK_Num_Lock);
        // Each of the eight rows holds max_keypermod keycodes, with 0 in unused slots. A keyboard
        // without Num Lock gives num_code 0, which would match those slots, so the search is
        // skipped and two of the masks repeat.
        for (int m = 0; m < 8 && num_code != 0; ++m) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[m * map->max_keypermod + k] == num_code) num_lock = 1u << m;
            }
        }
        XFreeModifiermap(map);
        return {0u, LockMask, num_lock, LockMask | num_lock};
    }

    // Runs on the main thread. Both tables are written after the X grabs have succeeded, so a
    // failure adds no entry.
    std::expected<void, std::string> grab(const std::string& accelerator, KeyChord chord,
                                          ShortcutHandler handler) {
        if (grabs_.contains(accelerator)) {
            return std::unexpected("shortcut already registered: " + accelerator);
        }
        install_filter();
        const KeyCode keycode = XKeysymToKeycode(x(), chord.keysym);
        // X reads keycode 0 as AnyKey, so going on would grab every key with these modifiers.
        if (keycode == 0) return std::unexpected("no key on this keyboard for " + accelerator);
        GdkDisplay* display = gdk_display_get_default();
        // X reports a refused grab as an asynchronous error, which would end the program under
        // GDK's default handler. The trap catches it, and the pop waits for the server before
        // giving the code.
        gdk_x11_display_error_trap_push(display);
        for (unsigned int variant : lock_variants()) {
            XGrabKey(x(), keycode, chord.modifiers | variant, DefaultRootWindow(x()), False,
                     GrabModeAsync, GrabModeAsync);
        }
        const int error = gdk_x11_display_error_trap_pop(display);
        if (error != 0) {
            // Some of the four grabs may have succeeded before one was refused, so all are given
            // back. The mutex must not be held here, as ungrab locks it too.
            ungrab(keycode, chord.modifiers);
            if (error == BadAccess) {
                return std::unexpected(accelerator + " is taken by another program");
            }
            return std::unexpected(fmt::format("cannot grab {} (X error {})", accelerator, error));
        }
        grabs_[accelerator] = Grab{keycode, chord.modifiers, false};
        std::lock_guard lock(mutex_);
        registered_[accelerator] = std::move(handler);
        return {};
    }

    // Releases the key for each lock mask, then drops the registered_ entries whose grab has this
    // keycode and mask. The caller erases from grabs_.
    void ungrab(KeyCode keycode, unsigned int modifiers) {
        GdkDisplay* display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(display);
        for (unsigned int variant : lock_variants()) {
            XUngrabKey(x(), keycode, modifiers | variant, DefaultRootWindow(x()));
        }
        gdk_x11_display_error_trap_pop_ignored(display);
        std::lock_guard lock(mutex_);
        for (auto it = registered_.begin(); it != registered_.end();) {
            auto grab = grabs_.find(it->first);
            if (grab != grabs_.end() && grab->second.keycode == keycode &&
                grab->second.modifiers == modifiers) {
                it = registered_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Acts on the first grab alone. If that grab then fails, the filter stays for later ones and
    // passes on keys that have no entry in grabs_.
    void install_filter() {
        if (filter_installed_) return;
        filter_installed_ = true;
        // A held key repeats as presses alone, without releases in between.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(x(), True, &supported);
        gdk_window_add_filter(gdk_get_default_root_window(), on_event, this);
    }

    static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<XGrabShortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        const unsigned int relevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
        // Drops the lock bits before comparing: Ctrl+P with Num Lock on bit 4 arrives as 4 | 16 =
        // 20 and becomes 4, which is ControlMask.
        const unsigned int state = event->xkey.state & relevant;
        for (auto& [accelerator, grab] : self->grabs_) {
            if (grab.keycode != event->xkey.keycode) continue;
            const bool press = event->type == KeyPress;
            // A release may come after a modifier was let go first: it ends the press anyway.
            if (press && state != grab.modifiers) continue;
            if (press == grab.pressed) return GDK_FILTER_REMOVE;  // a repeat, or a stray release
            grab.pressed = press;
            // Copied under the lock and called outside it, so the handler may call is_registered
            // without deadlock, and release_handlers cannot destroy it in the middle of a call.
            ShortcutHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                if (auto it = self->registered_.find(accelerator); it != self->registered_.end()) {
                    handler = it->second;
                }
            }
            if (handler) {
                handler(accelerator, press ? ShortcutState::Pressed : ShortcutState::Released);
            }
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    std::shared_ptr<const MainThread> main_;
    // Main thread only.
    std::map<std::string, Grab> grabs_;
    bool filter_installed_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, ShortcutHandler> registered_;
};

}  // namespace

// Parts before the last must be modifiers, and the last is the key: "Ctrl+Shift+P" gives
// ControlMask | ShiftMask and the keysym of p. Repeating a modifier changes nothing, as the masks
// are joined by OR.
std::expected<KeyChord, std::string> parse_accelerator(const std::string& accelerator) {
    KeyChord chord;
    std::string key;
    std::size_t start = 0;
    // For "Ctrl+" the second round starts at 5, the end of the text, and leaves key empty, which
    // is rejected below. For "Ctrl++" it also starts at 5, but finds the last plus there and takes
    // "+" as the key.
    while (start <= accelerator.size()) {
        std::size_t plus = accelerator.find('+', start);
        // "Ctrl++" names the plus key.
        if (plus == start && plus + 1 == accelerator.size()) plus = std::string::npos;
        std::string part =
            accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) {
            key = part;
            break;
        }
        auto modifier = modifier_of(lower(part));
        if (!modifier) {
            return std::unexpected("unknown modifier " + part + " in shortcut " + accelerator);
        }
        chord.modifiers |= *modifier;
        start = plus + 1;
    }
    if (key.empty()) return std::unexpected("no key in shortcut " + accelerator);
    chord.keysym = keysym_of(key);
    if (chord.keysym == NoSymbol) {
        return std::unexpected("unknown key " + key + " in shortcut " + accelerator);
    }
    return chord;
}

// A shared_ptr must own the object, since its methods use shared_from_this to keep it alive for
// work on the main thread.
std::shared_ptr<GlobalShortcuts> make_shortcuts(std::shared_ptr<const MainThread> main) {
    return std::make_shared<XGrabShortcuts>(std::move(main));
}

// The cast is unchecked, so the argument must come from make_shortcuts.
void release_shortcut_handlers(GlobalShortcuts& shortcuts) {
    static_cast<XGrabShortcuts&>(shortcuts).release_handlers();
}

}  // namespace tovrel::framework::gtk
