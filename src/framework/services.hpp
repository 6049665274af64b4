#pragma once
// The desktop services that plugins expose: dialogs, the tray icon and its menu, global
// shortcuts, launch at login, deep links and notifications. A backend implements each; the
// plugins register them as managed state, so callers find them with `state<T>()`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.hpp"
#include "platform/single_instance.hpp"

namespace tovrel::framework {

// ---- dialogs -----------------------------------------------------------------------------

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
};

/// The answer of a message box: true for OK, false for Cancel or closing the box.
using MessageCallback = std::function<void(bool)>;

/// The words on a question's two buttons, in place of "OK" and "Cancel".
struct ButtonLabels {
    std::string ok;
    std::string cancel;
};
/// Chosen paths, or nothing when the user cancelled; an error when the dialog failed.
using FilesCallback = std::function<void(
    std::expected<std::optional<std::vector<std::filesystem::path>>, std::string>)>;
using FolderCallback =
    std::function<void(std::expected<std::optional<std::filesystem::path>, std::string>)>;

/// Every call returns at once; the dialog is shown from the main thread and the callback runs
/// when the user has answered, on a thread of the backend's choosing.
class Dialogs {
  public:
    virtual ~Dialogs() = default;
    virtual void show_message(MessageDialog dialog, MessageCallback on_answer) = 0;
    /// A message with two buttons bearing `labels` (OK and Cancel where a backend has no words
    /// of its own); the answer is true for the first.
    virtual void ask(MessageDialog dialog, ButtonLabels labels, MessageCallback on_answer) {
        (void)labels;
        dialog.buttons = MessageButtons::OkCancel;
        show_message(std::move(dialog), std::move(on_answer));
    }
    virtual void pick_files(bool multiple, FilesCallback on_answer) = 0;
    virtual void pick_folder(FolderCallback on_answer) = 0;
};

// ---- tray --------------------------------------------------------------------------------

struct MenuItem {
    enum class Kind { Normal, Check, Separator, Submenu };
    Kind kind = Kind::Normal;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<MenuItem> children;

    static MenuItem item(std::string id, std::string text, bool enabled = true);
    static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
    static MenuItem separator();
    static MenuItem submenu(std::string text, std::vector<MenuItem> children);
    bool operator==(const MenuItem&) const = default;
};

struct TrayIcon {
    /// RGBA pixels, row by row.
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const TrayIcon&) const = default;
};

enum class TrayClick { Left, Right, Double };

class Tray {
  public:
    virtual ~Tray() = default;
    virtual std::expected<void, std::string> set_icon(TrayIcon icon) = 0;
    virtual std::expected<void, std::string> set_tooltip(std::string tooltip) = 0;
    virtual std::expected<void, std::string> set_menu(std::vector<MenuItem> menu) = 0;
    /// Handlers run on the main thread; a later call replaces the earlier handler.
    virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;
    virtual void on_tray_event(std::function<void(TrayClick)> handler) = 0;
};

// ---- global shortcuts ----------------------------------------------------------------------

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const std::string& accelerator, ShortcutState)>;

class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    /// Fails when the accelerator does not parse or another program holds it.
    virtual std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                               ShortcutHandler handler) = 0;
    virtual std::expected<void, std::string> unregister_shortcut(
        const std::string& accelerator) = 0;
    virtual bool is_registered(const std::string& accelerator) const = 0;
};

// ---- launch at login -----------------------------------------------------------------------

class LaunchAtLogin {
  public:
    virtual ~LaunchAtLogin() = default;
    /// The arguments given to the program when it is started at login.
    virtual void set_arguments(std::vector<std::string> args) = 0;
    virtual std::expected<void, std::string> enable() = 0;
    virtual std::expected<void, std::string> disable() = 0;
    virtual std::expected<bool, std::string> is_enabled() const = 0;
};

// ---- deep links ----------------------------------------------------------------------------

class DeepLinks {
  public:
    virtual ~DeepLinks() = default;
    /// Makes links of these schemes open this program.
    virtual void register_schemes(std::vector<std::string> schemes) = 0;
    /// The handler receives the URLs of one opening, on the main thread.
    virtual void on_open_url(std::function<void(const std::vector<std::string>&)> handler) = 0;
    /// The URLs the program was started with, when it was started by a link.
    virtual std::optional<std::vector<std::string>> current() const = 0;
};

// ---- notifications -------------------------------------------------------------------------

struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
};

class Notifications {
  public:
    virtual ~Notifications() = default;
    virtual std::expected<void, std::string> show(Notification notification) = 0;
};

// ---- clipboard -----------------------------------------------------------------------------

/// The system's text clipboard. Callable from any thread.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual std::expected<void, std::string> write_text(std::string text) = 0;
    /// The clipboard's text; empty when it holds none.
    virtual std::expected<std::string, std::string> read_text() = 0;
};

// ---- single instance -----------------------------------------------------------------------

using SecondLaunch = platform::LaunchRequest;
using InstanceRole = platform::InstanceRole;
using SingleInstanceChannel = platform::SingleInstance;

}  // namespace tovrel::framework
