#pragma once
// The updater's ports on the real machine: the update server over HTTP (libcurl, no proxy,
// redirects judged one by one), signatures checked with the compiled key through the
// framework's updater, the package written privately under the data root and started detached
// as the installer; questions and messages in the framework's dialogs, progress in the tray
// icon's tooltip.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/http.hpp"
#include "framework/framework.hpp"
#include "framework/updater.hpp"
#include "updater/ports.hpp"

namespace tovrel::updater::live {

/// How the server is reached and judged.
inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::size_t kSlowDownloadBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kSlowDownloadTime{60};

struct LiveUpdaterOptions {
    /// With `{{target}}` and `{{arch}}` still in it.
    std::string endpoint_template;
    /// The compiled key; it alone decides what may be installed.
    framework::Updater updater;
    /// "updates" in the data root; each installation gets a fresh folder inside.
    std::filesystem::path updates_dir;
    /// The arguments the installer is started with.
    std::vector<std::string> installer_args;
    /// The bounds of one download.
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    std::chrono::nanoseconds max_download_time = kMaxDownloadTime;
};

class LiveUpdaterPort : public UpdaterPort {
  public:
    /// `clock` measures each download's time and outlives the port.
    LiveUpdaterPort(runtime::Clock& clock, LiveUpdaterOptions options);

    std::expected<void, std::string> open() override;
    std::expected<std::optional<Release>, std::string> fetch_release() override;
    std::expected<std::unique_ptr<Package>, std::string> download(
        const Release& release, const PieceCallback& on_piece) override;
    std::expected<std::string, std::string> verify(const Release& release,
                                                   const Package& package) override;
    std::expected<void, std::string> install(const Release& release, Package& package) override;

  private:
    runtime::Clock& clock_;
    LiveUpdaterOptions options_;
    std::mutex mutex_;
    std::optional<http::Client> check_client_;
    std::optional<http::Client> download_client_;
};

/// Dialogs through the framework's dialog service, the tooltip on the framework's tray. It
/// holds the application weakly: it is itself kept in the application's state.
class FrameworkUiPort : public UiPort {
  public:
    explicit FrameworkUiPort(const framework::AppHandle& app) : app_(app.core()) {}

    void show_message(std::string title, std::string text, DialogKind kind) override;
    std::future<std::optional<bool>> prompt(Prompt prompt) override;
    void set_progress_text(std::string text) override;

  private:
    std::optional<framework::AppHandle> app() const;

    std::weak_ptr<framework::Core> app_;
};

}  // namespace tovrel::updater::live
