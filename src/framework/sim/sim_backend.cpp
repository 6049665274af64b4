/*
 * Simulates a desktop in memory: windows, dialogs, tray, shortcuts and the other services are
 * plain records that a caller can inspect and drive. Calls made through the service interfaces
 * change those records, while the extra methods play the user, the page or the system and send
 * events to the attached host. Each service guards its data with its own mutex, and the backend
 * has another for windows and settings. Tray, shortcut and link handlers are posted through a link
 * shared with the backend, while dialog callbacks run directly in the call that answers them. The
 * host must be attached before anything is reported to it.
 */
#include "framework/sim/sim_backend.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tovrel::framework::sim {

namespace {

std::string not_found(const std::string& label) {
    return "window not found: " + label;
}

// Converts a logical length to whole pixels, halves rounding up: 333 at scale 1.5 is 499.5 and
// gives 500. Negative lengths are clamped to 0 first, because the result is unsigned.
std::uint32_t physical(double logical, double scale) {
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical * scale)));
}

// Unlike a length, a coordinate keeps its sign, since a window may lie left of or above the
// origin: -100 at scale 1.25 gives -125.
std::int32_t physical_coord(double logical, double scale) {
    return static_cast<std::int32_t>(std::lround(logical * scale));
}

}  // namespace

// ---- SimFailures ---------------------------------------------------------------------------

void SimFailures::fail_next(std::string error) {
    // There is a single slot, so a second error planted before the first is taken replaces it.
    std::lock_guard lock(mutex_);
    next_ = std::move(error);
}

// Hands out the planted error once: the call that takes it fails, and the next one succeeds unless
// another error was planted in between.
std::expected<void, std::string> SimFailures::take() {
    std::lock_guard lock(mutex_);
    if (!next_) return {};
    auto error = std::move(*next_);
    // Moving the string out leaves the optional engaged, so without this reset the next call would
    // fail too, with a moved-from text.
    next_.reset();
    return std::unexpected(std::move(error));
}

// ---- SimDialogs ----------------------------------------------------------------------------

void SimDialogs::show_message(MessageDialog dialog, MessageCallback on_answer) {
    // The record and the callback are stored under one lock, so the order of the callbacks matches
    // the order in which the messages appear in shown_.
    std::lock_guard lock(mutex_);
    shown_.push_back({Kind::Message, std::move(dialog), false, std::nullopt});
    messages_.push_back(std::move(on_answer));
}

// Overrides the default in Dialogs, which discards the labels, so that they can be read back from
// the record. The callback joins the same queue as plain messages, and answer_message serves both.
void SimDialogs::ask(MessageDialog dialog, ButtonLabels labels, MessageCallback on_answer) {
    dialog.buttons = MessageButtons::OkCancel;
    std::lock_guard lock(mutex_);
    shown_.push_back({Kind::Message, std::move(dialog), false, std::move(labels)});
    messages_.push_back(std::move(on_answer));
}

void SimDialogs::pick_files(bool multiple, FilesCallback on_answer) {
    std::lock_guard lock(mutex_);
    shown_.push_back({Kind::Files, {}, multiple, std::nullopt});
    files_.push_back(std::move(on_answer));
}

void SimDialogs::pick_folder(FolderCallback on_answer) {
    std::lock_guard lock(mutex_);
    shown_.push_back({Kind::Folder, {}, false, std::nullopt});
    folders_.push_back(std::move(on_answer));
}

// The full history, answered dialogs included; pending counts those still waiting.
std::vector<SimDialogs::Shown> SimDialogs::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::size_t SimDialogs::pending() const {
    std::lock_guard lock(mutex_);
    return messages_.size() + files_.size() + folders_.size();
}

namespace {
// Takes the longest-waiting callback of one queue and runs it on the calling thread. Each kind of
// dialog has its own queue, so answering a folder dialog never consumes an older message. Returns
// false when nothing of that kind is waiting.
template <class Callback, class Answer>
bool answer_oldest(std::mutex& mutex, std::deque<Callback>& queue, Answer answer) {
    Callback callback;
    {
        // The lock covers only the removal. A callback may well open the next dialog, which takes
        // this same mutex and would deadlock if it were still held.
        std::lock_guard lock(mutex);
        if (queue.empty()) return false;
        callback = std::move(queue.front());
        queue.pop_front();
    }
    // An empty callback still counts as an answered dialog: it has left the queue and the result
    // is true.
    if (callback) callback(std::move(answer));
    return true;
}
}  // namespace

bool SimDialogs::answer_message(bool ok) {
    return answer_oldest(mutex_, messages_, ok);
}
bool SimDialogs::answer_files(
    std::expected<std::optional<std::vector<std::filesystem::path>>, std::string> answer) {
    return answer_oldest(mutex_, files_, std::move(answer));
}
bool SimDialogs::answer_folder(
    std::expected<std::optional<std::filesystem::path>, std::string> answer) {
    return answer_oldest(mutex_, folders_, std::move(answer));
}

// Drops the waiting callbacks without running them; the shown_ history stays. The lock is declared
// after the three local queues and so is released before they are destroyed, which lets a
// callback's captured objects run their destructors without the mutex held.
void SimDialogs::release_handlers() {
    std::deque<MessageCallback> messages;
    std::deque<FilesCallback> files;
    std::deque<FolderCallback> folders;
    std::lock_guard lock(mutex_);
    messages.swap(messages_);
    files.swap(files_);
    folders.swap(folders_);
}

// ---- SimTray -------------------------------------------------------------------------------

std::expected<void, std::string> SimTray::set_icon(TrayIcon icon) {
    // A planted failure returns before the stored icon is touched, so the previous one stays, as a
    // refused change would leave it.
    if (auto ok = failures.take(); !ok) return ok;
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
    return {};
}

std::expected<void, std::string> SimTray::set_tooltip(std::string tooltip) {
    if (auto ok = failures.take(); !ok) return ok;
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(tooltip);
    return {};
}

// The hook stays installed and runs at the start of every set_menu until another replaces it; an
// empty function removes it.
void SimTray::before_attach(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_attach_ = std::move(hook);
}

// Runs the hook, then takes any planted failure, then stores the menu. With that order a hook can
// call fail_next and make this very call fail.
std::expected<void, std::string> SimTray::set_menu(std::vector<MenuItem> menu) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it can run unlocked: a hook that reads the tray, through menu() for
        // example, takes the same mutex.
        hook = before_attach_;
    }
    if (hook) hook();
    if (auto ok = failures.take(); !ok) return ok;
    std::lock_guard lock(mutex_);
    menu_ = std::move(menu);
    // Counts successful calls only, and counts them even when the new menu equals the old one.
    ++menus_attached_;
    return {};
}

void SimTray::on_menu_event(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    on_menu_ = std::move(handler);
}

void SimTray::on_tray_event(std::function<void(TrayClick)> handler) {
    std::lock_guard lock(mutex_);
    on_click_ = std::move(handler);
}

void SimTray::release_handlers() {
    std::lock_guard lock(mutex_);
    on_menu_ = nullptr;
    on_click_ = nullptr;
}

std::optional<TrayIcon> SimTray::icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}
std::string SimTray::tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
}
std::vector<MenuItem> SimTray::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}
std::size_t SimTray::menus_attached() const {
    std::lock_guard lock(mutex_);
    return menus_attached_;
}

// Plays a click on a menu entry. The id is not looked up in menu_, so an unknown or disabled entry
// is reported like any other. The job holds its own copy of the handler, and replacing the handler
// later does not change a click already posted.
void SimTray::click_menu(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (on_menu_) link_->post([handler = on_menu_, id] { handler(id); });
}

void SimTray::click(TrayClick click) {
    std::lock_guard lock(mutex_);
    if (on_click_) link_->post([handler = on_click_, click] { handler(click); });
}

// ---- SimGlobalShortcuts --------------------------------------------------------------------

std::expected<void, std::string> SimGlobalShortcuts::register_shortcut(
    const std::string& accelerator, ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    // Checked before the insertion, so an accelerator held elsewhere leaves no entry behind in
    // registered_.
    if (taken_.contains(accelerator)) {
        return std::unexpected("shortcut " + accelerator + " is held by another program");
    }
    // emplace never overwrites: on a second registration the first handler stays in force and the
    // caller gets an error.
    if (!registered_.emplace(accelerator, std::move(handler)).second) {
        return std::unexpected("shortcut " + accelerator + " is already registered");
    }
    return {};
}

std::expected<void, std::string> SimGlobalShortcuts::unregister_shortcut(
    const std::string& accelerator) {
    std::lock_guard lock(mutex_);
    if (registered_.erase(accelerator) == 0) {
        return std::unexpected("shortcut " + accelerator + " is not registered");
    }
    return {};
}

bool SimGlobalShortcuts::is_registered(const std::string& accelerator) const {
    std::lock_guard lock(mutex_);
    return registered_.contains(accelerator);
}

// Empties the handlers but keeps the entries, so is_registered still answers true, registering
// again still fails, and trigger returns false.
void SimGlobalShortcuts::release_handlers() {
    std::lock_guard lock(mutex_);
    for (auto& [accelerator, handler] : registered_) handler = nullptr;
}

// Affects later registrations only; one already in registered_ stays and can still be triggered.
void SimGlobalShortcuts::take_elsewhere(const std::string& accelerator) {
    std::lock_guard lock(mutex_);
    taken_.insert(accelerator);
}

// True means that a handler was found and its call posted, not that it has already run. The job
// carries copies of the handler and the accelerator, so unregistering afterwards does not disturb
// it.
bool SimGlobalShortcuts::trigger(const std::string& accelerator, ShortcutState state) {
    std::lock_guard lock(mutex_);
    auto it = registered_.find(accelerator);
    if (it == registered_.end() || !it->second) return false;
    link_->post([handler = it->second, accelerator, state] { handler(accelerator, state); });
    return true;
}

// ---- SimLaunchAtLogin ----------------------------------------------------------------------

void SimLaunchAtLogin::set_arguments(std::vector<std::string> args) {
    std::lock_guard lock(mutex_);
    args_ = std::move(args);
}

std::expected<void, std::string> SimLaunchAtLogin::enable() {
    if (auto ok = failures.take(); !ok) return ok;
    std::lock_guard lock(mutex_);
    enabled_ = true;
    return {};
}

std::expected<void, std::string> SimLaunchAtLogin::disable() {
    if (auto ok = failures.take(); !ok) return ok;
    std::lock_guard lock(mutex_);
    enabled_ = false;
    return {};
}

std::expected<bool, std::string> SimLaunchAtLogin::is_enabled() const {
    // Queries have a failure slot of their own, so a failure planted for enable or disable is not
    // used up by asking for the state. The error is wrapped again because the two expected types
    // differ in their value.
    if (auto ok = query_failures.take(); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::vector<std::string> SimLaunchAtLogin::arguments() const {
    std::lock_guard lock(mutex_);
    return args_;
}

// ---- SimDeepLinks --------------------------------------------------------------------------

void SimDeepLinks::register_schemes(std::vector<std::string> schemes) {
    std::lock_guard lock(mutex_);
    schemes_ = std::move(schemes);
}

void SimDeepLinks::on_open_url(std::function<void(const std::vector<std::string>&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::optional<std::vector<std::string>> SimDeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void SimDeepLinks::release_handlers() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
}

std::vector<std::string> SimDeepLinks::schemes() const {
    std::lock_guard lock(mutex_);
    return schemes_;
}

// Sets the links the program was started with; unlike open, it does not call the handler.
void SimDeepLinks::set_current(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    current_ = std::move(urls);
}

void SimDeepLinks::open(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    // Copied before the job below moves urls away. It is stored even when no handler is set, so a
    // caller that arrives late can still find the links through current().
    current_ = urls;
    if (handler_) link_->post([handler = handler_, urls = std::move(urls)] { handler(urls); });
}

// ---- SimNotifications ----------------------------------------------------------------------

std::expected<void, std::string> SimNotifications::show(Notification notification) {
    // A failed notification is not recorded, so shown_ lists only those that succeeded.
    if (auto ok = failures.take(); !ok) return ok;
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(notification));
    return {};
}

std::vector<Notification> SimNotifications::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

// ---- SimClipboard --------------------------------------------------------------------------

std::expected<void, std::string> SimClipboard::write_text(std::string text) {
    if (auto ok = failures.take(); !ok) return ok;
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    return {};
}

std::expected<std::string, std::string> SimClipboard::read_text() {
    // Reading and writing share one failure slot: a planted error hits whichever comes first.
    if (auto ok = failures.take(); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    return text_;
}

// ---- SimBackend ----------------------------------------------------------------------------

SimBackend::SimBackend()
    : link_(std::make_shared<HostLink>()),
      monitors_{Monitor{"Sim Display", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0}},
      dialogs_(std::make_shared<SimDialogs>()),
      tray_(std::make_shared<SimTray>(link_)),
      shortcuts_(std::make_shared<SimGlobalShortcuts>(link_)),
      launch_at_login_(std::make_shared<SimLaunchAtLogin>()),
      deep_links_(std::make_shared<SimDeepLinks>(link_)),
      notifications_(std::make_shared<SimNotifications>()),
      clipboard_(std::make_shared<SimClipboard>()) {}

// The tray, shortcut and link services share link_ and may be kept alive by other owners. Clearing
// it detaches them from the host when the backend goes away.
SimBackend::~SimBackend() {
    link_->set(nullptr);
}

void SimBackend::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void SimBackend::set_resource_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = std::move(dir);
}

void SimBackend::set_single_instance(std::shared_ptr<SingleInstanceChannel> channel) {
    std::lock_guard lock(mutex_);
    single_instance_ = std::move(channel);
}

std::shared_ptr<SingleInstanceChannel> SimBackend::single_instance() {
    std::lock_guard lock(mutex_);
    return single_instance_;
}

// A given frame replaces the simulated one for all windows, decorated or not; nullopt returns to
// the frame derived from each window's decorations.
void SimBackend::set_frame_size(std::optional<PhysicalSize> frame) {
    std::lock_guard lock(mutex_);
    frame_size_ = frame;
}

void SimBackend::fail_next_create(std::string error) {
    std::lock_guard lock(mutex_);
    fail_next_create_ = std::move(error);
}

// Returns a copy taken under the lock, so it does not follow later changes to the window.
std::optional<SimWindowState> SimBackend::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.state;
}

// Plays a message from the page. It is stamped with the document the window shows at this moment;
// for an unknown label the message still goes out, with a default document. The host is called
// after unlocking, because handling a message may lead back into the backend.
void SimBackend::page_call(const std::string& label, std::string raw) {
    PageDocument from;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it != windows_.end()) from = it->second.state.document;
    }
    host_->page_message(label, std::move(raw), from);
}

// Plays a page load that was never put to the navigation handler; its document is marked as not
// allowed.
void SimBackend::show_unasked(const std::string& label, const std::string& url) {
    commit(label, url, false);
}

// Makes url the window's current page and reports the load. Both the navigation posted by apply
// and show_unasked end here, and differ only in the allowed flag. An unknown label reports nothing
// and uses up no id.
void SimBackend::commit(const std::string& label, const std::string& url, bool allowed) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        if (found == windows_.end()) return;
        // Each load gets a fresh id, even for the same URL. It identifies the document, and
        // deliver_answer compares it to drop answers meant for an earlier page.
        id = next_navigation_id_++;
        found->second.state.url = url;
        found->second.state.document = {id, allowed};
    }
    // The new state is in place before either report, so a host that takes a snapshot on Started
    // already sees the new URL and document.
    host_->page_load(label, {url, PageLoadPhase::Started, id, std::nullopt});
    host_->page_load(label, {url, PageLoadPhase::Finished, id, PageLoadOutcome{}});
}

// Only reports the wish to close. The window stays in windows_ until a Destroy operation removes
// it.
void SimBackend::user_close(const std::string& label) {
    host_->window_event(label, WindowEvent(WindowEvent::CloseRequested{}));
}

// Passes the event on as it is, without changing the recorded state: a Resized sent this way
// leaves inner_size alone.
void SimBackend::emit(const std::string& label, WindowEvent event) {
    host_->window_event(label, std::move(event));
}

// Answers the oldest script still waiting in the window, so answers must be given in the order the
// scripts were run. Returns false for an unknown label or when nothing waits. The callback is
// posted to the host and has not run yet when this returns.
bool SimBackend::answer_eval(const std::string& label, EvalResult result) {
    EvalCallback callback;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end() || it->second.pending_evals.empty()) return false;
        callback = std::move(it->second.pending_evals.front());
        it->second.pending_evals.pop_front();
    }
    host_->post([callback = std::move(callback), result = std::move(result)] { callback(result); });
    return true;
}

// Lets a function answer later scripts in place of answer_eval. Scripts already waiting are not
// offered to it, and an unknown label is ignored.
void SimBackend::answer_evals_with(const std::string& label, PageAnswers answers) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
        // Held by shared_ptr so that apply can call the function unlocked while a replacement or
        // the window's removal happens meanwhile.
        it->second.page_answers = std::make_shared<PageAnswers>(std::move(answers));
    }
}

NewWindowResponse SimBackend::page_opens_window(const std::string& label, const std::string& url) {
    return host_->new_window(label, url);
}

bool SimBackend::page_downloads(const std::string& label, const DownloadEvent& event) {
    return host_->allow_download(label, event);
}

// Must come before any call that reports to the host, as those use host_ without checking it. The
// pointer is not owning, so the host has to stay alive while it is in use.
void SimBackend::attach(BackendHost& host) {
    host_ = &host;
    link_->set(&host);
}

void SimBackend::release_handlers() {
    // Callbacks may hold command answers, whose delivery takes our lock: they are dropped
    // outside it.
    // A window's connection guard holds the tab policy, and through it what owns this backend.
    std::vector<std::deque<EvalCallback>> dropped;
    std::vector<ConnectionGuard> guards;
    {
        std::lock_guard lock(mutex_);
        for (auto& [label, w] : windows_) {
            dropped.push_back(std::move(w.pending_evals));
            // Leaves null behind, so the window survives without its guard, and the guard is
            // destroyed only when this function returns.
            guards.push_back(std::exchange(w.state.connection_guard, nullptr));
        }
    }
    // Reached with the backend's mutex released; each service then takes its own.
    dialogs_->release_handlers();
    tray_->release_handlers();
    shortcuts_->release_handlers();
    deep_links_->release_handlers();
}

// Finds the monitor holding a logical position, or the first one when none does; nullopt means
// there are no monitors. It reads monitors_ without locking, so the caller must hold mutex_.
std::optional<Monitor> SimBackend::monitor_at(LogicalPosition position) const {
    for (const auto& m : monitors_) {
        // A logical point has no scale of its own, so each monitor is tried with its own factor.
        // At scale 1.5, x = 1200 becomes 1800, inside a monitor that spans 0 to 1920, while 1300
        // becomes 1950 and is outside. The far edges are exclusive, so adjoining monitors do not
        // both claim a border pixel.
        const double x = position.x * m.scale_factor;
        const double y = position.y * m.scale_factor;
        if (x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
            y < m.position.y + double(m.size.height)) {
            return m;
        }
    }
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
}

std::expected<void, std::string> SimBackend::create_window(const WebviewWindowDescription& d) {
    std::lock_guard lock(mutex_);
    // Taken before the label is checked, so a planted error is used up even by a duplicate label.
    if (fail_next_create_) {
        auto error = std::move(*fail_next_create_);
        fail_next_create_.reset();
        return std::unexpected(std::move(error));
    }
    if (windows_.contains(d.label)) {
        return std::unexpected("a window labelled " + d.label + " already exists");
    }
    Window w;
    auto& s = w.state;
    s.label = d.label;
    s.title = d.title;
    s.visible = d.visible;
    // A window created hidden does not start focused, whatever the description asks.
    s.focused = d.visible && d.focused;
    s.decorations = d.decorations;
    s.always_on_top = d.always_on_top;
    s.always_on_bottom = d.always_on_bottom;
    s.resizable = d.resizable;
    s.incognito = d.incognito;
    s.command_bridge = d.command_bridge;
    s.accelerated_compositing = d.accelerated_compositing;
    s.connection_guard = d.connection_guard;
    s.app_pages = d.app_pages;
    s.position = d.position.value_or(LogicalPosition{});
    s.inner_size = d.inner_size.value_or(LogicalSize{800, 600});
    s.min_inner_size = d.min_inner_size;
    // Only records the address: creating a window reports no page load, and the document keeps its
    // default until commit runs.
    s.url = url_text(d.url);
    s.initialization_scripts = d.initialization_scripts;
    s.data_directory = d.data_directory;
    s.additional_browser_args = d.additional_browser_args;
    s.native_handle = next_handle_++;
    windows_.emplace(d.label, std::move(w));
    return {};
}

std::vector<std::string> SimBackend::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
}

// Carries out one operation in two stages. Under the lock it changes the window's state and
// gathers what follows from that: events, a script to answer, a navigation. After unlocking it
// delivers them. An unknown label is an error and has no effects.
std::expected<void, std::string> SimBackend::apply(const std::string& label, WindowOp op) {
    // Taken before the window is looked up, so navigating an unknown window uses up the planted
    // failure as well.
    if (std::holds_alternative<window_op::Navigate>(op)) {
        if (auto started = navigate_failures.take(); !started) return started;
    }
    std::deque<EvalCallback> dropped_evals;  // released after unlocking
    std::unique_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(not_found(label));
    auto& w = it->second;
    auto& s = w.state;
    std::vector<WindowEvent> events;
    std::optional<std::string> navigate_to;
    std::optional<std::tuple<std::shared_ptr<PageAnswers>, std::string, EvalCallback>>
        answered_eval;

    std::visit(
        [&]<class Op>(Op& o) {
            if constexpr (std::is_same_v<Op, window_op::Show>) {
                s.visible = true;
            } else if constexpr (std::is_same_v<Op, window_op::Hide>) {
                s.visible = false;
                if (s.focused) events.emplace_back(WindowEvent::Focused{false});
                s.focused = false;
            } else if constexpr (std::is_same_v<Op, window_op::Focus>) {
                // At most one window keeps the focus after this. The others lose their flag
                // silently: only the window gaining focus gets an event.
                for (auto& [other_label, other] : windows_) {
                    if (other_label != label && other.state.focused) other.state.focused = false;
                }
                // Tested before the flag is set, so focusing a window that already has the focus
                // sends nothing.
                if (!s.focused) events.emplace_back(WindowEvent::Focused{true});
                s.focused = true;
            } else if constexpr (std::is_same_v<Op, window_op::Minimize>) {
                s.minimized = true;
            } else if constexpr (std::is_same_v<Op, window_op::Unminimize>) {
                s.minimized = false;
            } else if constexpr (std::is_same_v<Op, window_op::Destroy>) {
                // Must come before the erase, which destroys the window and leaves w, s and it
                // dangling; nothing after this may use them. The waiting callbacks are dropped
                // without an answer.
                dropped_evals = std::move(w.pending_evals);
                windows_.erase(it);
                events.emplace_back(WindowEvent::Destroyed{});
            } else if constexpr (std::is_same_v<Op, window_op::SetInnerSize>) {
                s.inner_size = o.size;
                const double scale = monitor_at(s.position).value_or(Monitor{}).scale_factor;
                events.emplace_back(WindowEvent::Resized{
                    {physical(o.size.width, scale), physical(o.size.height, scale)}});
            } else if constexpr (std::is_same_v<Op, window_op::SetPosition>) {
                s.position = o.position;
                // Looked up after the position is stored, so the event uses the scale of the
                // monitor the window moved to.
                const double scale = monitor_at(s.position).value_or(Monitor{}).scale_factor;
                events.emplace_back(WindowEvent::Moved{
                    {physical_coord(o.position.x, scale), physical_coord(o.position.y, scale)}});
            } else if constexpr (std::is_same_v<Op, window_op::SetAlwaysOnTop>) {
                s.always_on_top = o.on;
            } else if constexpr (std::is_same_v<Op, window_op::SetAlwaysOnBottom>) {
                s.always_on_bottom = o.on;
            } else if constexpr (std::is_same_v<Op, window_op::SetMinInnerSize>) {
                s.min_inner_size = o.size;
            } else if constexpr (std::is_same_v<Op, window_op::SetDecorations>) {
                s.decorations = o.on;
            } else if constexpr (std::is_same_v<Op, window_op::SetShadow>) {
                s.shadow = o.on;
            } else if constexpr (std::is_same_v<Op, window_op::SetResizable>) {
                s.resizable = o.on;
            } else if constexpr (std::is_same_v<Op, window_op::SetSkipTaskbar>) {
                s.skip_taskbar = o.on;
            } else if constexpr (std::is_same_v<Op, window_op::Maximize>) {
                s.maximized = true;
            } else if constexpr (std::is_same_v<Op, window_op::Unmaximize>) {
                s.maximized = false;
            } else if constexpr (std::is_same_v<Op, window_op::StartDragging>) {
                // A drag is only counted; the position does not change and no Moved event follows.
                ++s.drags;
            } else if constexpr (std::is_same_v<Op, window_op::Navigate>) {
                navigate_to = o.url;
            } else if constexpr (std::is_same_v<Op, window_op::Eval>) {
                s.evaluated.push_back(o.script);
                // With a page function installed, the script is answered after unlocking;
                // otherwise its callback waits for answer_eval. A script without a callback is
                // only recorded.
                if (o.on_result && w.page_answers) {
                    answered_eval = {w.page_answers, o.script, std::move(o.on_result)};
                } else if (o.on_result) {
                    w.pending_evals.push_back(std::move(o.on_result));
                }
            }
        },
        op);
    lock.unlock();

    // Delivered unlocked, because a listener may call snapshot or apply, which take the same
    // mutex. For Destroyed, the window is already gone by then.
    for (auto& event : events) host_->window_event(label, std::move(event));
    if (answered_eval) {
        // Asked outside the lock: the page may look at the simulation.
        auto& [answers, script, callback] = *answered_eval;
        if (auto result = (*answers)(script)) {
            host_->post([callback = std::move(callback), result = std::move(*result)] {
                callback(result);
            });
        } else {
            // The function gave no answer, so the script waits for answer_eval like any other. The
            // window is looked up again because it may have been destroyed while the lock was
            // free; the callback is then dropped.
            std::lock_guard relock(mutex_);
            if (auto found = windows_.find(label); found != windows_.end()) {
                found->second.pending_evals.push_back(std::move(callback));
            }
        }
    }
    if (navigate_to) {
        // As a real webview does, the navigation starts later on the main thread, asks the
        // window's handler, and reports the load.
        host_->post([this, label, url = *navigate_to] {
            // The window may have been destroyed since the job was posted. A refused navigation
            // changes nothing and is not reported through the result of apply, which has already
            // returned.
            if (!window(label) || !host_->allow_navigation(label, url)) return;
            commit(label, url, true);
        });
    }
    return {};
}

// Turns the logical state into the physical values a real window would report. The caller must
// hold mutex_, as this reads the monitors and the frame size.
WindowSnapshot SimBackend::snapshot_of(const Window& w) const {
    const auto& s = w.state;
    const auto monitor = monitor_at(s.position);
    const double scale = monitor ? monitor->scale_factor : 1.0;
    WindowSnapshot snap;
    snap.visible = s.visible;
    snap.minimized = s.minimized;
    snap.focused = s.focused;
    snap.maximized = s.maximized;
    snap.resizable = s.resizable;
    snap.decorated = s.decorations;
    snap.always_on_top = s.always_on_top;
    snap.always_on_bottom = s.always_on_bottom;
    snap.scale_factor = scale;
    snap.inner_size = {physical(s.inner_size.width, scale), physical(s.inner_size.height, scale)};
    // A simulated frame: a border of 8 px on each side and a 31 px title bar when decorated.
    const std::uint32_t frame_w = frame_size_ ? frame_size_->width : (s.decorations ? 16 : 0);
    // The 39 is the 31 px title bar plus the 8 px bottom border, so an 800 by 600 decorated window
    // at scale 1 measures 816 by 639 outside.
    const std::uint32_t frame_h = frame_size_ ? frame_size_->height : (s.decorations ? 39 : 0);
    snap.outer_size = {snap.inner_size.width + frame_w, snap.inner_size.height + frame_h};
    snap.outer_position = {physical_coord(s.position.x, scale),
                           physical_coord(s.position.y, scale)};
    // Half the frame width is the side border, and the bottom border is taken to be equally thick;
    // the rest of the height lies above the content. For the default frame this gives an offset of
    // 8 across and 39 - 8 = 31 down.
    snap.inner_position = {
        snap.outer_position.x + static_cast<std::int32_t>(frame_w / 2),
        snap.outer_position.y + static_cast<std::int32_t>(frame_h - frame_w / 2)};
    snap.url = s.url;
    snap.document = s.document;
    snap.title = s.title;
    snap.native_handle = s.native_handle;
    snap.monitor = monitor;
    return snap;
}

std::expected<WindowSnapshot, std::string> SimBackend::snapshot(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(not_found(label));
    return snapshot_of(it->second);
}

// Records an answer to a page's command only if the page that asked is still showing. If load 3
// asked and load 4 has since replaced it, the answer is silently discarded, as it is when the
// window is gone.
void SimBackend::deliver_answer(const std::string& label, std::uint64_t load, std::uint64_t call_id,
                                bool ok, std::string json) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.state.document.load == load) {
        it->second.state.answers.push_back({call_id, ok, std::move(json)});
    }
}

std::vector<Monitor> SimBackend::monitors() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}

// The first monitor in the list counts as the primary one, so the order given to set_monitors
// matters.
std::optional<Monitor> SimBackend::primary_monitor() const {
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
}

std::expected<void, std::string> SimBackend::open_with_default_handler(const std::string& target) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the failure is taken, so opened() lists failed attempts too.
        opened_.push_back(target);
    }
    return open_failures.take();
}

std::vector<std::string> SimBackend::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void SimBackend::set_cursor(std::optional<PhysicalPosition> position) {
    std::lock_guard lock(mutex_);
    cursor_ = position;
}

void SimBackend::set_theme(Theme theme) {
    std::lock_guard lock(mutex_);
    theme_ = theme;
}

// Passing nullopt removes the folder, after which user_folder reports that the system has none.
void SimBackend::set_user_folder(UserFolder folder, std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    if (path) {
        user_folders_[folder] = std::move(*path);
    } else {
        user_folders_.erase(folder);
    }
}

std::expected<PhysicalPosition, std::string> SimBackend::cursor_position() const {
    std::lock_guard lock(mutex_);
    if (!cursor_) return std::unexpected("the pointer is on no screen");
    return *cursor_;
}

Theme SimBackend::theme() const {
    std::lock_guard lock(mutex_);
    return theme_;
}

std::optional<std::filesystem::path> SimBackend::user_folder(UserFolder folder) const {
    std::lock_guard lock(mutex_);
    auto it = user_folders_.find(folder);
    if (it == user_folders_.end()) return std::nullopt;
    return it->second;
}

std::expected<std::filesystem::path, std::string> SimBackend::resource_dir() const {
    std::lock_guard lock(mutex_);
    if (!resource_dir_) return std::unexpected("no resource folder");
    return *resource_dir_;
}

}  // namespace tovrel::framework::sim
