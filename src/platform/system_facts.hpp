#pragma once
// Facts about the machine and the process that the system reads but does not own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tovrel::platform {

class SystemFacts {
  public:
    virtual ~SystemFacts() = default;

    /// The user's roaming application-data folder, when the platform knows one.
    virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
    virtual std::expected<std::filesystem::path, std::error_code> current_dir() const = 0;
    virtual std::filesystem::path temp_dir() const = 0;
    /// The raw bytes of an environment variable; the caller decides whether they are text.
    virtual std::optional<std::string> env_var(std::string_view name) const = 0;
};

}  // namespace tovrel::platform
