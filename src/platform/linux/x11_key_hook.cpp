#include "platform/linux/x11_key_hook.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "platform/x11/atoms.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/keysyms.hpp"

namespace tovrel::platform::linux_os {

namespace {

using Clock = std::chrono::steady_clock;

using x11::Reply;

class EventFdQuit final : public KeyHookQuit {
  public:
    explicit EventFdQuit(int fd) : fd_(fd) {}
    void quit() override {
        const std::uint64_t one = 1;
        // Best effort: the counter only fails to grow when it is already huge.
        (void)!::write(fd_.get(), &one, sizeof one);
    }
    int fd() const { return fd_.get(); }

  private:
    fs::UniqueFd fd_;
};

struct Timer {
    std::chrono::milliseconds period{0};
    Clock::time_point due{};
};

class X11KeyHook final : public KeyHook {
  public:
    X11KeyHook(xcb_connection_t* conn, std::uint8_t xi_opcode, std::shared_ptr<EventFdQuit> quit)
        : conn_(conn), xi_opcode_(xi_opcode), quit_(std::move(quit)) {
        read_keymap();
        read_xtest_devices();
    }
    ~X11KeyHook() override { xcb_disconnect(conn_); }
    X11KeyHook(const X11KeyHook&) = delete;
    X11KeyHook& operator=(const X11KeyHook&) = delete;

    std::uint32_t arm_timer(std::chrono::milliseconds period) override {
        period = std::max(period, std::chrono::milliseconds(1));
        const std::uint32_t id = next_timer_++;
        timers_[id] = Timer{period, Clock::now() + period};
        return id;
    }

    bool kill_timer(std::uint32_t id) override { return timers_.erase(id) > 0; }

    std::shared_ptr<KeyHookQuit> quit_handle() override { return quit_; }

    bool run(KeyHookHandler& handler) override {
        for (;;) {
            if (quit_requested()) return true;
            // Events xcb has already read sit in its queue, where poll cannot see them.
            while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_)) {
                Reply<xcb_generic_event_t> event(raw);
                handle(*event, handler);
            }
            if (!x11::usable(conn_)) return false;
            if (quit_requested()) return true;
            fire_due_timers(handler);
            std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(conn_), POLLIN, 0},
                                      pollfd{quit_->fd(), POLLIN, 0}};
            const int rc = ::poll(fds.data(), fds.size(), poll_timeout());
            if (rc < 0 && errno != EINTR) return false;
        }
    }

  private:
    bool quit_requested() {
        pollfd p{quit_->fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    int poll_timeout() const {
        if (timers_.empty()) return -1;
        auto due = Clock::time_point::max();
        for (const auto& [id, timer] : timers_) due = std::min(due, timer.due);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }

    // A tick may arm or kill timers, so the due ones are collected first and re-checked.
    void fire_due_timers(KeyHookHandler& handler) {
        const auto now = Clock::now();
        std::vector<std::uint32_t> due;
        for (auto& [id, timer] : timers_) {
            if (timer.due > now) continue;
            due.push_back(id);
            // Late ticks are not made up for: one tick, then the period from now.
            timer.due += timer.period;
            if (timer.due <= now) timer.due = now + timer.period;
        }
        for (std::uint32_t id : due) {
            if (timers_.contains(id)) handler.on_timer(id);
        }
    }

    void handle(const xcb_generic_event_t& event, KeyHookHandler& handler) {
        const std::uint8_t type = event.response_type & 0x7F;
        if (type == XCB_MAPPING_NOTIFY) {
            const auto& mapping = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
            if (mapping.request == XCB_MAPPING_KEYBOARD) read_keymap();
            return;
        }
        if (type != XCB_GE_GENERIC) return;
        const auto& ge = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
        if (ge.extension != xi_opcode_) return;
        if (ge.event_type == XCB_INPUT_HIERARCHY) {
            read_xtest_devices();
            return;
        }
        if (ge.event_type != XCB_INPUT_RAW_KEY_PRESS && ge.event_type != XCB_INPUT_RAW_KEY_RELEASE)
            return;
        const auto& key = reinterpret_cast<const xcb_input_raw_key_press_event_t&>(event);
        // Selected for every device, a key arrives from its slave device and again from the
        // master it is attached to; the slave's copy is the one kept (a floating slave has no
        // master copy).
        if (key.deviceid != key.sourceid) return;
        const auto found = keys_.find(static_cast<std::uint8_t>(key.detail));
        handler.on_key(KeyEvent{.key = found == keys_.end() ? std::uint16_t{0} : found->second,
                                .down = ge.event_type == XCB_INPUT_RAW_KEY_PRESS,
                                .injected = xtest_devices_.contains(key.sourceid)});
    }

    void read_keymap() {
        keys_.clear();
        if (const auto mapping = x11::read_keyboard_mapping(conn_)) {
            keys_ = virtual_keys_by_keycode(*mapping);
        }
    }

    void read_xtest_devices() {
        xtest_devices_.clear();
        Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
            conn_, xcb_input_xi_query_device(conn_, XCB_INPUT_DEVICE_ALL), nullptr));
        if (!reply) return;
        const xcb_atom_t xtest_property = intern("XTEST Device");
        for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
             xcb_input_xi_device_info_next(&it)) {
            const std::string_view name(xcb_input_xi_device_info_name(it.data),
                                        xcb_input_xi_device_info_name_length(it.data));
            if (has_property(it.data->deviceid, xtest_property) ||
                name.find("XTEST") != std::string_view::npos) {
                xtest_devices_.insert(it.data->deviceid);
            }
        }
    }

    xcb_atom_t intern(std::string_view name) {
        return x11::intern_atom(conn_, name, /*only_if_exists=*/true);
    }

    bool has_property(xcb_input_device_id_t device, xcb_atom_t property) {
        if (property == XCB_ATOM_NONE) return false;
        Reply<xcb_input_xi_list_properties_reply_t> reply(xcb_input_xi_list_properties_reply(
            conn_, xcb_input_xi_list_properties(conn_, device), nullptr));
        if (!reply) return false;
        const xcb_atom_t* atoms = xcb_input_xi_list_properties_properties(reply.get());
        const int n = xcb_input_xi_list_properties_properties_length(reply.get());
        return std::find(atoms, atoms + n, property) != atoms + n;
    }

    xcb_connection_t* conn_;
    std::uint8_t xi_opcode_;
    std::shared_ptr<EventFdQuit> quit_;
    std::map<std::uint8_t, std::uint16_t> keys_;
    std::set<xcb_input_device_id_t> xtest_devices_;
    std::map<std::uint32_t, Timer> timers_;
    std::uint32_t next_timer_ = 1;
};

}  // namespace

std::map<std::uint8_t, std::uint16_t> virtual_keys_by_keycode(const x11::KeyboardMapping& mapping) {
    std::map<std::uint8_t, std::uint16_t> keys;
    if (mapping.per_keycode == 0) return keys;
    for (int k = mapping.min_keycode; k <= mapping.max_keycode; ++k) {
        const auto keycode = static_cast<std::uint8_t>(k);
        const auto row = mapping.row(keycode);
        if (row.size() < mapping.per_keycode) break;
        // A keycode bound to a Control keysym at any level is that Control key, as the
        // server's modifier map treats it; otherwise the unshifted keysym names the key.
        const bool right = std::ranges::find(row, x11::keysym::kControlR) != row.end();
        const bool left = std::ranges::find(row, x11::keysym::kControlL) != row.end();
        if (right || left) {
            keys[keycode] = right ? vk::kRightControl : vk::kLeftControl;
        } else if (const std::uint16_t vk = x11::virtual_key_for_keysym(row[0])) {
            keys[keycode] = vk;
        }
    }
    return keys;
}

std::expected<std::unique_ptr<KeyHook>, std::string> X11KeyHookPort::install() {
    auto opened = x11::open_connection(display_);
    if (!opened) return std::unexpected("cannot connect to the X display");
    xcb_connection_t* conn = opened->connection;
    auto refuse = [conn](std::string why) -> std::expected<std::unique_ptr<KeyHook>, std::string> {
        xcb_disconnect(conn);
        return std::unexpected(std::move(why));
    };
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn, &xcb_input_id);
    if (xi == nullptr || xi->present == 0) return refuse("the X server has no XInput extension");
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 2), nullptr));
    if (!version || version->major_version < 2) {
        return refuse("the X server does not speak XInput 2");
    }
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
               XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    Reply<xcb_generic_error_t> error(
        xcb_request_check(conn, xcb_input_xi_select_events_checked(conn, root, 1, &mask.head)));
    if (error) return refuse("the X server refused raw key events");
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return refuse("no eventfd for the hook's quit handle");
    return std::make_unique<X11KeyHook>(conn, xi->major_opcode, std::make_shared<EventFdQuit>(fd));
}

}  // namespace tovrel::platform::linux_os
