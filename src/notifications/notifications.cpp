/*
 * Turns a request for a user notification into one shown on the desktop, or into an error in the
 * log. The request's texts first pass through a check that yields trimmed copies, and only those
 * copies reach the notification service. Callers get no result, so the log is the one place where
 * a refusal or a failed display can be seen.
 */
#include "notifications/notifications.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace tovrel::notifications {

namespace {

// What the log shows of a notification's text: its length only. Notifications carry what the
// agent tells the user, which may be private.
std::string length_text(std::string_view text) {
    return fmt::format("<{} chars>", text::count_scalars(text));
}

}  // namespace

std::expected<UserNotification, std::string> validate_notify_user(
    std::string_view title, std::string_view body, const std::optional<std::string>& thread_id) {
    const std::string_view clean_title = text::trim(title);
    if (clean_title.empty()) {
        return std::unexpected(std::string(
            "NOTIFY_USER event had an empty title \u2014 refusing to post a blank notification"));
    }
    const std::string_view clean_body = text::trim(body);
    if (clean_body.empty()) {
        return std::unexpected(std::string(
            "NOTIFY_USER event had an empty body \u2014 refusing to post a blank notification"));
    }
    // The trimmed views point into the caller's strings, so the result takes its own copies.
    UserNotification checked{std::string(clean_title), std::string(clean_body), std::nullopt};
    if (thread_id) {
        const std::string_view clean_thread = text::trim(*thread_id);
        // A blank thread id does not refuse the notification: "  " leaves the field unset, as if
        // none had been given.
        if (!clean_thread.empty()) checked.thread_id = std::string(clean_thread);
    }
    return checked;
}

void post_user_notification(const framework::AppHandle& app, std::string_view title,
                            std::string_view body, const std::optional<std::string>& thread_id) {
    auto checked = validate_notify_user(title, body, thread_id);
    if (!checked) {
        LOG_ERROR(kLogTarget, fmt::format("NOTIFY_USER rejected: {}", checked.error()));
        return;
    }
    auto& service = app.state<framework::Service<framework::Notifications>>();
    framework::Notification notification{checked->title, checked->body, {}};
    // The key is added only for a real id, so the service never receives an empty "threadId".
    if (checked->thread_id) notification.extra.emplace_back("threadId", *checked->thread_id);
    if (auto shown = service->show(std::move(notification)); !shown) {
        // The texts were moved into the service's notification as copies; `checked` still holds
        // them for the log.
        LOG_ERROR(kLogTarget, "Failed to present native notification",
                  log::display("title", length_text(checked->title)),
                  log::display("error", shown.error()));
        return;
    }
    LOG_INFO(kLogTarget, "Presented native notification",
             log::display("title", length_text(checked->title)),
             log::debug("thread_id", checked->thread_id));
}

}  // namespace tovrel::notifications
