#pragma once
// Notifications the sidecar asks for: the texts are trimmed and checked, blank ones refused,
// and the rest shown through the framework's notification service. Nothing goes back to the
// sidecar; success and failure only reach the log.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.hpp"

namespace tovrel::notifications {

inline constexpr std::string_view kLogTarget = "tovrel_lib::notifications";

/// A notification that passed the checks: every text trimmed and none empty.
struct UserNotification {
    std::string title;
    std::string body;
    std::optional<std::string> thread_id;
    bool operator==(const UserNotification&) const = default;
};

/// Trims the texts of Unicode white space; refuses a blank title (first) or body with a fixed
/// sentence, and drops a thread id that trims to nothing.
std::expected<UserNotification, std::string> validate_notify_user(
    std::string_view title, std::string_view body, const std::optional<std::string>& thread_id);

/// Checks and shows one notification; the outcome is logged. The notification service must be
/// registered.
void post_user_notification(const framework::AppHandle& app, std::string_view title,
                            std::string_view body, const std::optional<std::string>& thread_id);

}  // namespace tovrel::notifications
