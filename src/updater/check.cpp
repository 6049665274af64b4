// One update check, from the guard to the hand-over to the installer, and the texts the user
// sees on the way. Only one check runs at a time; a second one is turned away at the guard.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater {

namespace {

constexpr std::size_t kMaxNoteCharacters = 400;

// Byte counts times 100 do not fit 64 bits near the top of the range.
__extension__ using WideCount = unsigned __int128;

// Clears the in-flight flag however the check ends, an exception included.
class InFlightGuard {
  public:
    explicit InFlightGuard(std::atomic<bool>& flag) : flag_(flag) {}
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard() { flag_.store(false); }

  private:
    std::atomic<bool>& flag_;
};

// Puts the tooltip back to the product name when the download part of a check ends, however
// it ends; texts are passed on only when they change.
class ProgressTooltip {
  public:
    explicit ProgressTooltip(UiPort& ui) : ui_(ui) {}
    ProgressTooltip(const ProgressTooltip&) = delete;
    ProgressTooltip& operator=(const ProgressTooltip&) = delete;
    ~ProgressTooltip() { ui_.set_progress_text(std::string(kProductName)); }

    void show(std::string text) {
        if (text == last_) return;
        last_ = text;
        ui_.set_progress_text(std::move(text));
    }

  private:
    UiPort& ui_;
    std::string last_;
};

std::string with_detail(std::string_view sentence, std::string_view detail) {
    return fmt::format("{}\n\n{}", sentence, detail);
}

// Download, verification and installation. An error text ends the check as failed; nothing
// means it ended without an error (the installer has started, or it was left alone).
std::optional<std::string> download_and_install(const UpdaterHost& host, const Release& release) {
    ProgressTooltip tooltip(*host.ui);
    tooltip.show(progress_text(0, std::nullopt));
    std::uint64_t received = 0;
    auto package =
        host.port->download(release, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
            received += length;
            tooltip.show(progress_text(received, total));
        });
    if (!package) return package.error();
    LOG_INFO(kLogTarget, "Update downloaded — launching installer");

    auto comment = host.port->verify(release, **package);
    if (!comment) return comment.error();
    if (*comment != expected_trusted_comment(release.version_text)) {
        return fmt::format("the package is signed for another release ({})", shown_text(*comment));
    }

    if (host.handoff.prepare) {
        if (auto prepared = host.handoff.prepare(); !prepared) return prepared.error();
    }
    // The sidecar is stopped by now: whatever goes wrong from here must start it again.
    std::expected<void, std::string> installed;
    try {
        installed = host.port->install(release, **package);
    } catch (const std::exception& e) {
        installed = std::unexpected(std::string(e.what()));
    }
    if (!installed) {
        if (host.handoff.recover) host.handoff.recover();
        return installed.error();
    }
    if (host.handoff.exit) host.handoff.exit();
    return std::nullopt;
}

// Steps after the guard; an error text is what the check failed with.
std::optional<std::string> run_check(const UpdaterHost& host, UpdateTrigger trigger) {
    const std::string current = semver::to_string(host.current_version);
    const auto facts = build_facts(
        host.current_version, host.read_build_record ? host.read_build_record() : std::nullopt);

    if (auto opened = host.port->open(); !opened) {
        report_outcome(host, trigger, UpdateOutcome::CheckFailed, "Update check failed",
                       with_detail(fmt::format("{} couldn't start the updater.", kProductName),
                                   opened.error()),
                       DialogKind::Error);
        return opened.error();
    }

    auto fetched = host.port->fetch_release();
    if (!fetched) {
        report_outcome(host, trigger, UpdateOutcome::CheckFailed, "Update check failed",
                       with_detail(fmt::format("{} couldn't check for updates. Check your internet "
                                               "connection and try again.",
                                               kProductName),
                                   fetched.error()),
                       DialogKind::Error);
        return fetched.error();
    }

    const auto& offered = *fetched;
    if (!offered || !compare_update_versions(
                        host.current_version,
                        {offered->version,
                         offered->pub_date ? parse_rfc3339(*offered->pub_date) : std::nullopt},
                        facts.build_time, facts.build_label)) {
        LOG_INFO(kLogTarget, fmt::format("No updates available (current {})", current),
                 log::display("trigger", trigger));
        report_outcome(host, trigger, UpdateOutcome::UpToDate, "You're up to date",
                       fmt::format("{} {} is the latest version.", kProductName, current),
                       DialogKind::Info);
        return std::nullopt;
    }

    const Release& release = *offered;
    LOG_INFO(kLogTarget, "Update available", log::display("version", release.version_text),
             log::display("trigger", trigger));
    // The flag stays set while the question is open, so a second request only says so.
    auto answer = host.ui->prompt({"Update available",
                                   update_prompt_text(current, release.version_text, release.notes),
                                   "Download & Install", "Not Now", DialogKind::Info});
    std::optional<bool> accepted;
    try {
        accepted = answer.get();
    } catch (const std::future_error&) {
        accepted.reset();  // the dialog went away without an answer
    }
    if (accepted != true) {
        LOG_INFO(kLogTarget, fmt::format("User declined update {}", release.version_text));
        return std::nullopt;
    }

    auto failed = download_and_install(host, release);
    if (failed) {
        host.ui->show_message(
            "Update failed",
            with_detail(fmt::format("{} couldn't install the update.", kProductName), *failed),
            DialogKind::Error);
    }
    return failed;
}

}  // namespace

std::string shown_text(std::string_view text, std::size_t max_characters) {
    if (text::count_scalars(text) <= max_characters) return std::string(text);
    return fmt::format("{}…", text::truncate_scalars(text, max_characters));
}

std::string log_display(UpdateTrigger trigger) {
    return trigger == UpdateTrigger::Manual ? "Manual" : "Scheduled";
}

std::string log_display(UpdateOutcome outcome) {
    switch (outcome) {
        case UpdateOutcome::UpToDate:
            return "UpToDate";
        case UpdateOutcome::UpdateAvailable:
            return "UpdateAvailable";
        case UpdateOutcome::CheckFailed:
            break;
    }
    return "CheckFailed";
}

std::string expected_trusted_comment(std::string_view version) {
    return fmt::format("tovrel-desktop {} {}-{}", version, kTarget, kArch);
}

std::string update_prompt_text(std::string_view current, std::string_view version,
                               const std::optional<std::string>& notes) {
    std::string text =
        fmt::format("{} {} is available (you have {}).\n\n", kProductName, version, current);
    if (notes) {
        const std::string_view trimmed = text::trim(*notes);
        if (!trimmed.empty()) {
            if (text::count_scalars(trimmed) <= kMaxNoteCharacters) {
                text += fmt::format("{}\n\n", trimmed);
            } else {
                text += fmt::format("{}…\n\n", text::truncate_scalars(trimmed, kMaxNoteCharacters));
            }
        }
    }
    text += fmt::format(
        "Download and install it now? {} will close and reopen to finish "
        "installing.",
        kProductName);
    return text;
}

std::string progress_text(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (total && *total != 0) {
        const auto percent =
            std::min<WideCount>(static_cast<WideCount>(received) * 100 / *total, 100);
        return fmt::format("{} — downloading update… {}%", kProductName,
                           static_cast<unsigned>(percent));
    }
    return fmt::format("{} — downloading update… {:.1f} MB", kProductName,
                       static_cast<double>(received) / 1'048'576.0);
}

void report_outcome(const UpdaterHost& host, UpdateTrigger trigger, UpdateOutcome outcome,
                    const std::string& title, const std::string& text, DialogKind kind) {
    if (trigger == UpdateTrigger::Manual || outcome == UpdateOutcome::UpdateAvailable) {
        host.ui->show_message(title, text, kind);
        return;
    }
    if (kind == DialogKind::Error) {
        LOG_WARN(kLogTarget, text, log::display("trigger", trigger),
                 log::display("outcome", outcome));
    } else {
        LOG_INFO(kLogTarget, text, log::display("trigger", trigger),
                 log::display("outcome", outcome));
    }
}

void check_for_updates(const UpdaterHost& host, UpdateTrigger trigger) {
    if (host.check_in_flight->exchange(true)) {
        LOG_INFO(kLogTarget, "Update check already in flight — ignoring",
                 log::display("trigger", trigger));
        if (trigger == UpdateTrigger::Manual) {
            host.ui->show_message(
                "Update check in progress",
                fmt::format("{} is already checking for updates. If one is available you'll be "
                            "asked in a moment.",
                            kProductName),
                DialogKind::Info);
        }
        return;
    }
    const InFlightGuard guard(*host.check_in_flight);
    if (auto failed = run_check(host, trigger)) {
        LOG_ERROR(kLogTarget, fmt::format("Update check failed: {}", *failed),
                  log::display("trigger", trigger));
    }
}

void check_for_updates(framework::AppHandle app, UpdateTrigger trigger) {
    const auto* host = app.try_state<UpdaterHost>();
    if (host == nullptr) {
        LOG_WARN(kLogTarget, "Update check requested before the updater was set up",
                 log::display("trigger", trigger));
        return;
    }
    check_for_updates(*host, trigger);
}

}  // namespace tovrel::updater
