#include "updater/live/live_updater.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater::live {

namespace {

constexpr int kMaxStagingAttempts = 100;
constexpr std::string_view kInstallerName = "installer";

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next address of a redirect, judged before anything is sent to it.
std::expected<std::string, std::string> redirect_target(const http::Response& response, int hop) {
    if (hop >= kMaxRedirects) {
        return std::unexpected(fmt::format("more than {} redirects", kMaxRedirects));
    }
    if (response.location.empty()) {
        return std::unexpected(fmt::format("a redirect ({}) without a target", response.status));
    }
    if (auto allowed = check_update_url(response.location); !allowed) {
        return std::unexpected("a redirect was refused: " + allowed.error());
    }
    return response.location;
}

std::string server_status_text(long status) {
    return fmt::format("the update server answered with status {}", status);
}

}  // namespace

LiveUpdaterPort::LiveUpdaterPort(LiveUpdaterOptions options) : options_(std::move(options)) {}

std::expected<void, std::string> LiveUpdaterPort::open() {
    if (auto ready = options_.updater.ready(); !ready) return ready;
    if (auto allowed = check_update_url(endpoint_url(options_.endpoint_template)); !allowed) {
        return std::unexpected("the update endpoint is refused: " + allowed.error());
    }
    std::lock_guard lock(mutex_);
    if (!check_client_) {
        auto made = http::Client::create(
            {.total_timeout = kCheckTimeout, .body_cap = kMaxDescriptionBytes});
        if (!made) return std::unexpected(made.error());
        check_client_.emplace(std::move(*made));
    }
    if (!download_client_) {
        // No limit on the whole download, which may be large on a slow line; a stalled one
        // ends by the low-speed rule instead.
        auto made = http::Client::create({.total_timeout = std::chrono::milliseconds(0),
                                          .body_cap = kMaxPackageBytes,
                                          .low_speed_bytes = kSlowDownloadBytesPerSecond,
                                          .low_speed_time = kSlowDownloadTime});
        if (!made) return std::unexpected(made.error());
        download_client_.emplace(std::move(*made));
    }
    return {};
}

std::expected<std::optional<Release>, std::string> LiveUpdaterPort::fetch_release() {
    if (!check_client_) return std::unexpected("the updater was not opened");
    std::string url = endpoint_url(options_.endpoint_template);
    for (int hop = 0;; ++hop) {
        auto response = check_client_->get(url, {{"Accept", "application/json"}});
        if (!response) return std::unexpected(response.error());
        if (is_redirect(response->status)) {
            auto next = redirect_target(*response, hop);
            if (!next) return std::unexpected(next.error());
            url = std::move(*next);
            continue;
        }
        if (response->status == 204) return std::optional<Release>{};
        if (response->status != 200) return std::unexpected(server_status_text(response->status));
        auto release = decode_release(response->body);
        if (!release) return std::unexpected(release.error());
        // An offer that no package of ours could match is refused before the user is asked.
        if (auto usable = options_.updater.check_signature(release->signature); !usable) {
            return std::unexpected("the release's signature is unusable: " + usable.error());
        }
        return std::optional<Release>(std::move(*release));
    }
}

std::expected<std::string, std::string> LiveUpdaterPort::download(const Release& release,
                                                                  const PieceCallback& on_piece) {
    if (!download_client_) return std::unexpected("the updater was not opened");
    std::string url = release.url;
    for (int hop = 0;; ++hop) {
        long status = 0;
        std::optional<std::uint64_t> total;
        std::string package;
        std::exception_ptr failure;  // from the progress callback, carried past the C library
        const http::BodyStream stream{[&](long answered, std::optional<std::uint64_t> length) {
                                          status = answered;
                                          if (status != 200) return false;
                                          total = length;
                                          if (total && *total <= kMaxPackageBytes)
                                              package.reserve(*total);
                                          return true;
                                      },
                                      [&](std::string_view piece) {
                                          package.append(piece);
                                          try {
                                              on_piece(piece.size(), total);
                                          } catch (...) {
                                              failure = std::current_exception();
                                              return false;
                                          }
                                          return true;
                                      }};
        auto response = download_client_->get_stream(url, stream);
        if (failure) std::rethrow_exception(failure);
        if (!response) return std::unexpected("the download failed: " + response.error());
        if (is_redirect(response->status)) {
            auto next = redirect_target(*response, hop);
            if (!next) return std::unexpected(next.error());
            url = std::move(*next);
            continue;
        }
        if (response->status != 200) return std::unexpected(server_status_text(response->status));
        if (total && package.size() != *total) {
            return std::unexpected(
                fmt::format("the download ended after {} of {} bytes", package.size(), *total));
        }
        return package;
    }
}

std::expected<std::string, std::string> LiveUpdaterPort::verify(const Release& release,
                                                                std::string_view package) {
    return options_.updater.verify(package, release.signature);
}

std::expected<void, std::string> LiveUpdaterPort::install(const Release& release,
                                                          std::string_view package) {
    if (auto made = fs::ensure_private_dir(options_.updates_dir); !made) {
        return std::unexpected(made.error());
    }
    // A folder no one else has seen: never one left over, never one planted.
    std::filesystem::path folder;
    for (int attempt = 1;; ++attempt) {
        folder = options_.updates_dir / fmt::format("{}-{}", release.version_text, attempt);
        auto created = fs::create_fresh_private_dir(folder);
        if (created) break;
        if (created.error() != std::errc::file_exists || attempt == kMaxStagingAttempts) {
            return std::unexpected(fmt::format("cannot create {}: {}", folder.string(),
                                               fs::error_text(created.error())));
        }
    }
    const auto installer = folder / kInstallerName;
    const auto remove_folder = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    };
    if (auto written = fs::create_new_file_synced(installer, package, 0700); !written) {
        remove_folder();
        return std::unexpected(fmt::format("cannot write {}: {}", installer.string(),
                                           fs::error_text(written.error())));
    }

    process::SpawnRequest request;
    request.program = installer;
    request.args = options_.installer_args;
    request.working_dir = folder;
    request.stdin_mode = process::Stdio::Null;
    request.stdout_mode = process::Stdio::Null;
    request.stderr_mode = process::Stdio::Null;
    request.new_session = true;
    auto child = process::Child::spawn(request);
    if (!child) {
        remove_folder();
        return std::unexpected(
            fmt::format("the installer could not be started: {}", fs::error_text(child.error())));
    }
    LOG_INFO(kLogTarget, "Installer started", log::display("path", installer),
             log::display("pid", child->id()));
    // Released without a wait: the installer outlives this program.
    return {};
}

std::optional<framework::AppHandle> FrameworkUiPort::app() const {
    auto core = app_.lock();
    if (!core) return std::nullopt;
    return framework::AppHandle(std::move(core));
}

void FrameworkUiPort::show_message(std::string title, std::string text, DialogKind kind) {
    const auto app_handle = app();
    if (!app_handle) return;
    auto* dialogs = app_handle->try_state<framework::Service<framework::Dialogs>>();
    if (dialogs == nullptr) return;
    const auto message_kind = kind == DialogKind::Error     ? framework::MessageKind::Error
                              : kind == DialogKind::Warning ? framework::MessageKind::Warning
                                                            : framework::MessageKind::Info;
    (*dialogs)->show_message(
        {std::move(title), std::move(text), message_kind, framework::MessageButtons::Ok},
        [](bool) {});
}

namespace {

// The one answer of a prompt; a dialog dropped without one answers "nothing".
struct PromptAnswer {
    std::promise<std::optional<bool>> promise;
    bool answered = false;
    ~PromptAnswer() {
        if (!answered) promise.set_value(std::nullopt);
    }
};

}  // namespace

std::future<std::optional<bool>> FrameworkUiPort::prompt(Prompt prompt) {
    auto answer = std::make_shared<PromptAnswer>();
    auto future = answer->promise.get_future();
    const auto app_handle = app();
    if (!app_handle) return future;
    auto* dialogs = app_handle->try_state<framework::Service<framework::Dialogs>>();
    if (dialogs == nullptr) return future;  // `answer` goes unanswered here
    const auto kind = prompt.kind == DialogKind::Error     ? framework::MessageKind::Error
                      : prompt.kind == DialogKind::Warning ? framework::MessageKind::Warning
                                                           : framework::MessageKind::Info;
    (*dialogs)->ask({std::move(prompt.title), std::move(prompt.text), kind,
                     framework::MessageButtons::OkCancel},
                    {std::move(prompt.accept_label), std::move(prompt.decline_label)},
                    [answer](bool accepted) {
                        if (answer->answered) return;
                        answer->answered = true;
                        answer->promise.set_value(accepted);
                    });
    return future;
}

void FrameworkUiPort::set_progress_text(std::string text) {
    const auto app_handle = app();
    if (!app_handle) return;
    auto tray = app_handle->backend().tray();
    if (tray) (void)tray->set_tooltip(std::move(text));
}

}  // namespace tovrel::updater::live
