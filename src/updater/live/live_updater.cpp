/*
 * Fetches a release description, streams its package into a private folder, has the signature
 * checked and starts the result as a detached installer; a second class passes messages, questions
 * and progress to the framework. Control runs from open(), which makes the two HTTP clients,
 * through fetch_release() and download() to verify() and install(). The last three steps share a
 * StagedPackage, which owns the folder and removes it on destruction unless install() has started
 * the installer. Redirects are followed by loops here, so that each target passes the same address
 * check as the endpoint. Failures of these steps come back as text, while an exception from the
 * progress callback is passed on to the caller.
 */
#include "updater/live/live_updater.hpp"

#include <exception>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater::live {

namespace {

// Once this many folder names for one version are taken, the download gives up.
constexpr int kMaxStagingAttempts = 100;
constexpr std::string_view kInstallerName = "installer";
constexpr std::string_view kPartialName = "package.partial";

// Other 3xx answers, such as 304, are not followed and end as an unexpected status.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next address of a redirect, judged before anything is sent to it.
std::expected<std::string, std::string> redirect_target(const http::Response& response, int hop) {
    // `hop` counts the redirects already followed, from 0: with a limit of 5, hops 0 to 4 are
    // followed and the sixth redirect is refused.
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

LiveUpdaterPort::LiveUpdaterPort(runtime::Clock& clock, LiveUpdaterOptions options)
    : clock_(clock), options_(std::move(options)) {}

// Has to succeed before fetch_release() or download(), which refuse to work without their client.
// It may be called again: a client that exists is kept, so if making the second one fails, the
// next call retries just that one.
std::expected<void, std::string> LiveUpdaterPort::open() {
    if (auto ready = options_.updater.ready(); !ready) return ready;
    // The template is filled in before the check, so the address judged is the one fetch_release()
    // will request.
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
        // The whole download's time is bounded by the port's clock, not here; a stalled one
        // ends earlier by the low-speed rule.
        auto made = http::Client::create(
            {.total_timeout = std::chrono::milliseconds(0),
             // Above the package's own bound, which the download checks to say so plainly.
             .body_cap = static_cast<std::size_t>(options_.max_package_bytes + 1024 * 1024),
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
    // The loop has no bound of its own; redirect_target() ends it by giving an error once too many
    // hops were made.
    for (int hop = 0;; ++hop) {
        auto response = check_client_->get(url, {{"Accept", "application/json"}});
        if (!response) return std::unexpected(response.error());
        if (is_redirect(response->status)) {
            auto next = redirect_target(*response, hop);
            if (!next) return std::unexpected(next.error());
            url = std::move(*next);
            continue;
        }
        // 204 is the server's way to say that it has no release: a success holding an empty
        // optional, unlike the errors around it.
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

namespace {

// The package while it is downloaded and checked: an unnamed, owner-only file in a fresh
// private folder. Nothing runnable exists before the installer is named; the folder goes
// with the package unless the installer was started from it.
class StagedPackage final : public Package {
  public:
    // From here on the folder belongs to this object, and dropping it is enough to clean up.
    StagedPackage(std::filesystem::path folder, fs::UnnamedFile file)
        : folder_(std::move(folder)), file_(std::move(file)) {}
    // A copy would remove the folder while the other object still uses it.
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;
    ~StagedPackage() override {
        // The descriptor is closed before the folder is removed. The removal reports through an
        // error code that is ignored, since a destructor must not throw over a folder that cannot
        // be deleted.
        file_.fd.reset();
        if (!keep_) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    std::uint64_t size() const override { return size_; }
    const std::filesystem::path& folder() const { return folder_; }
    fs::UnnamedFile& file() { return file_; }
    int fd() const { return file_.fd.get(); }
    // Called after a piece is written in full, so size_ counts bytes that are in the file, not
    // bytes received.
    void grow(std::uint64_t by) { size_ += by; }
    void keep() { keep_ = true; }

  private:
    std::filesystem::path folder_;
    fs::UnnamedFile file_;
    std::uint64_t size_ = 0;
    bool keep_ = false;
};

// Ends a download at its deadline on the port's clock.
class DownloadDeadline {
  public:
    // The deadline is worked out in the lambda's capture, on the constructing thread, so a slow
    // start of the watcher thread does not lengthen the limit.
    DownloadDeadline(runtime::Clock& clock, std::chrono::nanoseconds limit)
        : watcher_([this, &clock,
                    deadline = runtime::deadline_after(clock.now(), limit)](std::stop_token done) {
              // The sleep also ends when the watcher is asked to stop, because the download
              // finished first; that must not count as expiry.
              if (clock.sleep_until(deadline, done) == runtime::SleepResult::Completed) {
                  expired_.request_stop();
              }
          }) {}
    std::stop_token token() const { return expired_.get_token(); }
    bool expired() const { return expired_.stop_requested(); }

  private:
    // Declared before the watcher and so destroyed after it: the jthread's destructor requests a
    // stop and joins, and until then the thread may still use this source.
    std::stop_source expired_;
    std::jthread watcher_;
};

}  // namespace

// Streams the package to disk, following redirects, and returns it unverified. Once the
// StagedPackage exists, each early return or exception destroys it and so removes the partial file
// with its folder.
std::expected<std::unique_ptr<Package>, std::string> LiveUpdaterPort::download(
    const Release& release, const PieceCallback& on_piece) {
    if (!download_client_) return std::unexpected("the updater was not opened");
    // No link is followed into `updates`: the installer is started from there.
    if (auto made = fs::ensure_private_dir(options_.updates_dir, fs::OwnLinks::Refused); !made) {
        return std::unexpected(made.error());
    }
    // A folder no one else has seen: never one left over, never one planted.
    std::filesystem::path folder;
    for (int attempt = 1;; ++attempt) {
        folder = options_.updates_dir /
                 fmt::format("{}-{}", text::truncate_scalars(release.version_text, 64), attempt);
        auto created = fs::create_fresh_private_dir(folder);
        if (created) break;
        // A taken name alone leads to another try: if "1.4.0-1" exists, "1.4.0-2" is next. Other
        // errors would repeat under a new number, so they end the loop at once.
        if (created.error() != std::errc::file_exists || attempt == kMaxStagingAttempts) {
            return std::unexpected(fmt::format("cannot create a folder for the update in {}: {}",
                                               options_.updates_dir.string(),
                                               fs::error_text(created.error())));
        }
    }
    auto file = fs::create_unnamed_file(folder, kPartialName);
    if (!file) {
        // No StagedPackage owns the folder yet, so it is removed by hand.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return std::unexpected(fmt::format("cannot write the update to {}: {}", folder.string(),
                                           fs::error_text(file.error())));
    }
    auto package = std::make_unique<StagedPackage>(folder, std::move(*file));

    // Made once, outside the loop, so redirects share one time limit and do not restart it.
    const DownloadDeadline deadline(clock_, options_.max_download_time);
    std::string url = release.url;
    for (int hop = 0;; ++hop) {
        // These start afresh for each hop, so nothing noted about a redirect's answer is carried
        // over to the next request.
        long status = 0;
        std::optional<std::uint64_t> total;
        std::optional<std::string> write_error;
        bool too_large = false;
        std::exception_ptr failure;  // from the progress callback, carried past the C library
        const http::BodyStream stream{
            [&](long answered, std::optional<std::uint64_t> length) {
                status = answered;
                // The body of a redirect or an error page is declined here and does not reach the
                // package file; the status itself is judged after the call.
                if (status != 200) return false;
                total = length;
                // An announced length over the limit ends the download before a byte is written.
                // Without one, the check on each piece has to catch it.
                too_large = total && *total > options_.max_package_bytes;
                return !too_large;
            },
            [&](std::string_view piece) {
                // The size stays within the limit, so the subtraction cannot wrap, whereas adding
                // the piece to the size might. With a limit of 100 and 90 bytes written, a piece
                // of 11 is refused.
                if (piece.size() > options_.max_package_bytes - package->size()) {
                    too_large = true;
                    return false;
                }
                if (auto written = fs::write_all_fd(package->fd(), piece); !written) {
                    write_error = fs::error_text(written.error());
                    return false;
                }
                package->grow(piece.size());
                try {
                    // Reported after the write, so progress does not run ahead of what is on disk.
                    on_piece(piece.size(), total);
                } catch (...) {
                    // An exception must not unwind through libcurl's C frames. It is stored, the
                    // transfer is stopped by returning false, and it is thrown again once
                    // get_stream has returned.
                    failure = std::current_exception();
                    return false;
                }
                return true;
            }};
        auto response = download_client_->get_stream(url, stream, {}, deadline.token());
        // The causes noted by the callbacks and the deadline are examined before the response,
        // because a transfer stopped from this side would otherwise be reported as a plain
        // download failure.
        if (failure) std::rethrow_exception(failure);
        // This also refuses a package whose last byte arrived just as the time ran out.
        if (deadline.expired()) {
            return std::unexpected(fmt::format(
                "the download took longer than {} minutes",
                std::chrono::duration_cast<std::chrono::minutes>(options_.max_download_time)
                    .count()));
        }
        if (too_large) {
            return std::unexpected(
                fmt::format("the package is larger than {} bytes", options_.max_package_bytes));
        }
        if (write_error) return std::unexpected("cannot write the update: " + *write_error);
        if (!response) return std::unexpected("the download failed: " + response.error());
        if (is_redirect(response->status)) {
            auto next = redirect_target(*response, hop);
            if (!next) return std::unexpected(next.error());
            url = std::move(*next);
            continue;
        }
        if (response->status != 200) return std::unexpected(server_status_text(response->status));
        // Checked when a length was announced; without one, a short package is left for the
        // signature check to find.
        if (total && package->size() != *total) {
            return std::unexpected(
                fmt::format("the download ended after {} of {} bytes", package->size(), *total));
        }
        return std::unique_ptr<Package>(std::move(package));
    }
}

// Expects a package made by download(): the reference cast throws std::bad_cast for another kind.
std::expected<std::string, std::string> LiveUpdaterPort::verify(const Release& release,
                                                                const Package& package) {
    const auto& staged = dynamic_cast<const StagedPackage&>(package);
    // Kept outside the lambda, so it carries on from one read to the next, and it starts at 0 on
    // each call to verify(), whatever was read before.
    off_t at = 0;
    // Read back from the file piece by piece: the package is never held in memory.
    return options_.updater.verify_stream(
        [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
            auto got = fs::read_at(staged.fd(), buffer, static_cast<std::uint64_t>(at));
            if (!got)
                return std::unexpected("cannot read the update back: " +
                                       fs::error_text(got.error()));
            // Moves on by what was really read, so a read shorter than the buffer leaves no gap.
            at += static_cast<off_t>(*got);
            return *got;
        },
        release.signature);
}

// Does not check the signature itself, so verify() must have succeeded on this same package first.
// Until keep() is called, a failure leaves the folder to the package's destructor, which removes
// the named installer too.
std::expected<void, std::string> LiveUpdaterPort::install(const Release&, Package& package) {
    auto& staged = dynamic_cast<StagedPackage&>(package);
    // The child changes into the folder before it runs the installer, so a relative path would
    // be looked up from inside the folder itself: both are named from the root.
    std::error_code no_folder;
    const auto folder = std::filesystem::absolute(staged.folder(), no_folder);
    if (no_folder) {
        return std::unexpected(
            fmt::format("the installer could not be started: cannot name the folder {}: {}",
                        staged.folder().string(), fs::error_text(no_folder)));
    }
    const auto installer = folder / kInstallerName;
    // The file gets its name and its owner-only execute permission in this step, so no other user
    // can run it.
    if (auto named = fs::name_unnamed_file(staged.file(), installer, 0700); !named) {
        return std::unexpected(
            fmt::format("cannot write {}: {}", installer.string(), fs::error_text(named.error())));
    }

    process::SpawnRequest request;
    request.program = installer;
    request.args = options_.installer_args;
    request.working_dir = folder;
    // The installer goes on after this program ends, so it gets no streams and a session of its
    // own, apart from this program's terminal.
    request.stdin_mode = process::Stdio::Null;
    request.stdout_mode = process::Stdio::Null;
    request.stderr_mode = process::Stdio::Null;
    request.new_session = true;
    auto child = process::Child::spawn(request);
    if (!child) {
        return std::unexpected(
            fmt::format("the installer could not be started: {}", fs::error_text(child.error())));
    }
    // Has to follow a successful spawn: earlier, a failed start would leave the folder behind;
    // without it, the package's destructor would delete the files of the running installer.
    staged.keep();
    LOG_INFO(kLogTarget, "Installer started", log::display("path", installer),
             log::display("pid", child->id()));
    // Released without a wait: the installer outlives this program.
    return {};
}

// The handle owns a strong reference, so the application stays alive while the caller uses it;
// nothing is returned once the application is gone.
std::optional<framework::AppHandle> FrameworkUiPort::app() const {
    auto core = app_.lock();
    if (!core) return std::nullopt;
    return framework::AppHandle(std::move(core));
}

// A message is dropped silently when the application is gone or has no dialog service.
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
    // Runs when the last owner lets go. Setting a value here spares the waiting side the
    // broken_promise exception that an abandoned promise would raise.
    ~PromptAnswer() {
        if (!answered) promise.set_value(std::nullopt);
    }
};

}  // namespace

std::future<std::optional<bool>> FrameworkUiPort::prompt(Prompt prompt) {
    auto answer = std::make_shared<PromptAnswer>();
    // Taken before the early returns, so that they hand back a valid future. There `answer` is
    // destroyed on return, and the caller finds the future already holding "nothing".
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
                        // A promise takes one value and throws on a second, so a repeated callback
                        // is ignored. The callback's shared copy of `answer` keeps the promise
                        // alive after this method returns.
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
    // Progress text is a courtesy: a missing tray or a failed update of the tooltip is ignored and
    // does not disturb the download.
    if (tray) (void)tray->set_tooltip(std::move(text));
}

}  // namespace tovrel::updater::live
