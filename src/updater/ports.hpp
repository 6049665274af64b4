#pragma once
// The updater's two ports. `UpdaterPort` reaches the update server, checks signatures and
// starts the installer; `UiPort` talks to the user. The sim adapters (updater/sim) script
// both for tests; the live ones (updater/live) speak HTTP through libcurl, check minisign
// signatures against the compiled key and show the framework's dialogs and tray tooltip.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "base/semver.hpp"

namespace tovrel::updater {

/// What this build asks the update server for, and what a package's signature must name.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

/// Limits on what the server may send.
inline constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr std::size_t kMaxSignatureBytes = 4 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;
/// The whole download, however slowly the server sends: a check must not be held for ever.
inline constexpr std::chrono::minutes kMaxDownloadTime{30};

/// A release the server offers, as its description gave it.
struct Release {
    semver::Version version;
    /// The version as written, which is its canonical form.
    std::string version_text;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    /// The Base64 of the package's minisign signature file.
    std::string signature;
};

/// Called for every received piece of a download: its length, and the whole length when the
/// server announced one.
using PieceCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

/// A downloaded package, kept where nothing else can open or run it, until it is installed.
/// Dropping one that was not installed removes it.
class Package {
  public:
    virtual ~Package() = default;
    virtual std::uint64_t size() const = 0;
};

class UpdaterPort {
  public:
    virtual ~UpdaterPort() = default;
    /// Whether checks can run at all: a usable endpoint and key. The error says why not.
    virtual std::expected<void, std::string> open() = 0;
    /// The release the server offers, or nothing when it offers none.
    virtual std::expected<std::optional<Release>, std::string> fetch_release() = 0;
    /// The whole package, written as it arrives, within the size and time bounds;
    /// `on_piece` runs on the calling thread.
    virtual std::expected<std::unique_ptr<Package>, std::string> download(
        const Release& release, const PieceCallback& on_piece) = 0;
    /// Checks `package` against the release's signature and the compiled key; gives the
    /// signature's trusted comment.
    virtual std::expected<std::string, std::string> verify(const Release& release,
                                                           const Package& package) = 0;
    /// Names the verified package as the installer, makes it executable and starts it,
    /// detached. A failure leaves no file behind.
    virtual std::expected<void, std::string> install(const Release& release, Package& package) = 0;
};

enum class DialogKind { Info, Warning, Error };

struct Prompt {
    std::string title;
    std::string text;
    std::string accept_label;
    std::string decline_label;
    DialogKind kind = DialogKind::Info;
};

class UiPort {
  public:
    virtual ~UiPort() = default;
    /// Shows a message with one button and returns without waiting for it.
    virtual void show_message(std::string title, std::string text, DialogKind kind) = 0;
    /// Asks; the answer is true for accept, false for decline, nothing when the dialog went
    /// away unanswered.
    virtual std::future<std::optional<bool>> prompt(Prompt prompt) = 0;
    /// The text of the tray icon's tooltip.
    virtual void set_progress_text(std::string text) = 0;
};

}  // namespace tovrel::updater
