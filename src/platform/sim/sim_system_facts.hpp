#pragma once
#include <map>

#include "platform/system_facts.hpp"

namespace tovrel::platform::sim {

/// System facts that a test sets field by field.
class SimSystemFacts : public SystemFacts {
  public:
    std::optional<std::filesystem::path> roaming;
    std::expected<std::filesystem::path, std::error_code> cwd{"C:\\Users\\sim"};
    std::filesystem::path temp{"C:\\Temp"};
    std::map<std::string, std::string, std::less<>> env;

    std::optional<std::filesystem::path> roaming_app_data() const override { return roaming; }
    std::expected<std::filesystem::path, std::error_code> current_dir() const override {
        return cwd;
    }
    std::filesystem::path temp_dir() const override { return temp; }
    std::optional<std::string> env_var(std::string_view name) const override {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace tovrel::platform::sim
