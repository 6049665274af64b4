#pragma once
// Plain values that cross the framework boundary: geometry, monitors, window and run events,
// webview descriptions and the caller of a command.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/system_facts.hpp"

namespace tovrel::framework {

class WebviewWindow;

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};
struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
    bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    /// The part of the monitor not covered by task bars and docks.
    PhysicalRect work_area;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

/// Where a webview starts: a page served from the application's own assets, or a web address.
struct AppPage {
    std::string path;
};
struct ExternalUrl {
    std::string url;
};
using WebviewUrl = std::variant<AppPage, ExternalUrl>;

/// The origin under which pages served from the application's assets run. A page is "local"
/// exactly when its URL starts with this origin followed by "/".
inline constexpr std::string_view kAppOrigin = "app://localhost";

/// The URL a webview shows for a start page.
std::string url_text(const WebviewUrl& url);

enum class PageLoadPhase { Started, Finished };
/// How a finished load ended. A main resource answered with an HTTP status of 400 or more
/// counts as failed: an error page is not the page that was asked for.
struct PageLoadOutcome {
    enum class Kind { Succeeded, Failed, Cancelled };
    Kind kind = Kind::Succeeded;
    /// For a failure: the toolkit's error code (or the HTTP status) and its text.
    int code = 0;
    std::string text;
    bool operator==(const PageLoadOutcome&) const = default;
};
struct PageLoadEvent {
    std::string url;
    PageLoadPhase phase = PageLoadPhase::Started;
    /// The same for the start and the end of one load; a later load has a larger one.
    std::uint64_t navigation_id = 0;
    /// Set when the phase is Finished.
    std::optional<PageLoadOutcome> outcome;
};

/// The document a webview shows: the load that brought it (the navigation id of that load's
/// page-load events) and whether the window's navigation handler let that load's answer in.
/// A page from elsewhere than the application's assets may call commands only when it did: its
/// address alone does not say who served it.
struct PageDocument {
    std::uint64_t load = 0;
    bool allowed = false;
    bool operator==(const PageDocument&) const = default;
};

/// The value of an evaluated script as JSON text, or the text of what it threw.
using EvalResult = std::expected<std::string, std::string>;
using EvalCallback = std::function<void(EvalResult)>;

enum class DownloadPhase { Requested, Finished };
struct DownloadEvent {
    std::string url;
    DownloadPhase phase = DownloadPhase::Requested;
    /// For a finished download: where it went and whether it succeeded.
    std::optional<std::filesystem::path> path;
    bool success = false;
};

enum class NewWindowResponse { Allow, Deny };

struct InitScript {
    std::string script;
    bool main_frame_only = true;
};

/// Called on the main thread before a navigation; false cancels it.
using NavigationHandler = std::function<bool(const std::string& url)>;
using NewWindowHandler = std::function<NewWindowResponse(const std::string& url)>;
/// For a requested download, false refuses it.
using DownloadHandler = std::function<bool(const WebviewWindow&, const DownloadEvent&)>;
using PageLoadHandler = std::function<void(const WebviewWindow&, const PageLoadEvent&)>;
/// Called off the main thread, for each connection, with its address and port.
using ConnectionGuard = std::function<bool(const platform::IpAddress&, std::uint16_t port)>;

/// Everything a webview window is created from. A webview window holds one webview whose label
/// equals the window's.
struct WebviewWindowDescription {
    std::string label;
    WebviewUrl url = AppPage{"index.html"};
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalPosition> position;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool drag_drop_handler = true;
    bool incognito = false;
    std::optional<std::filesystem::path> data_directory;
    std::string additional_browser_args;
    std::vector<InitScript> initialization_scripts;
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    DownloadHandler on_download;
    PageLoadHandler on_page_load;
    /// Off for webviews that show pages from anywhere (browser tabs): their pages get no command
    /// bridge, and whatever such a page posts as a command call is dropped unanswered.
    bool command_bridge = true;
    /// Asks `on_navigation` for every frame's navigations and every redirect, before the request
    /// goes out, instead of only for the main frame's documents.
    bool guard_every_frame = false;
    /// Runs the pages' web processes in the engine's sandbox where the machine allows it.
    bool web_process_sandbox = false;
    /// Given, every connection the webview's network session opens is asked for first, with
    /// the address the host resolved to (the one connected to) and the port; false refuses it.
    /// The backend decides on the address itself, so no URL spelling, host name or later
    /// change of a name's address gets round it. Webviews that share a data folder share it.
    ConnectionGuard connection_guard;
    /// Whether the webview's session serves the framework's own app pages (the app scheme).
    bool app_pages = true;
    /// Off paints the pages in software: no GPU context to start before the first frame, which
    /// costs more than a light page ever gains from it (seconds on a software GL stack).
    bool accelerated_compositing = true;
};

/// A window event as handlers see it. Only a close request can be prevented.
class WindowEvent {
  public:
    struct Moved {
        PhysicalPosition position;
    };
    struct Resized {
        PhysicalSize size;
    };
    struct CloseRequested {};
    struct Destroyed {};
    struct Focused {
        bool focused = false;
    };
    struct ScaleFactorChanged {
        double scale_factor = 1.0;
        PhysicalSize new_inner_size;
    };
    using Kind =
        std::variant<Moved, Resized, CloseRequested, Destroyed, Focused, ScaleFactorChanged>;

    explicit WindowEvent(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind_);
    }
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

  private:
    Kind kind_;
    bool close_prevented_ = false;
};

/// A life-cycle event of the application, delivered on the main thread.
class RunEvent {
  public:
    enum class Kind { Ready, ExitRequested, Exit };

    static RunEvent ready() { return RunEvent(Kind::Ready, std::nullopt); }
    /// `code` is empty when the exit was not asked for with a code (a signal, for example).
    static RunEvent exit_requested(std::optional<int> code) {
        return RunEvent(Kind::ExitRequested, code);
    }
    static RunEvent exit() { return RunEvent(Kind::Exit, std::nullopt); }

    Kind kind() const { return kind_; }
    std::optional<int> exit_code() const { return code_; }
    /// Only meaningful for an exit request: keeps the loop running.
    void prevent_exit() { prevented_ = true; }
    bool exit_prevented() const { return prevented_; }

  private:
    RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
    Kind kind_;
    std::optional<int> code_;
    bool prevented_ = false;
};

std::string_view run_event_name(RunEvent::Kind kind);

/// The page a calling webview shows, as the framework recorded it.
struct CallerOrigin {
    /// True when the page is served from the application's own assets.
    bool local = false;
    /// The page's full URL.
    std::string url;
    bool operator==(const CallerOrigin&) const = default;
};

/// Who called a command, taken from the framework's own record of the webview.
struct CommandCaller {
    std::string webview_label;
    std::string window_label;
    CallerOrigin origin;
    bool operator==(const CommandCaller&) const = default;
};

/// Decides whether a webview may call a command. Consulted before the command handler.
class AccessCheck {
  public:
    virtual ~AccessCheck() = default;
    virtual bool allows(std::string_view command, const CommandCaller& caller) const = 0;
};

/// The rule for a context that brings no access check of its own: no command is allowed. The
/// framework knows no window of the application, so only the application can say who may call.
class DenyAllAccess : public AccessCheck {
  public:
    bool allows(std::string_view, const CommandCaller&) const override { return false; }
};

}  // namespace tovrel::framework
