#pragma once
#include <map>
#include <vector>

#include "base/process.hpp"
#include "base/text.hpp"
#include "platform/system_facts.hpp"

namespace tovrel::platform::sim {

/// System facts that a test sets field by field. They describe a Windows machine.
class SimSystemFacts : public SystemFacts {
  public:
    std::optional<std::filesystem::path> roaming;
    std::expected<std::filesystem::path, std::error_code> cwd{"C:\\Users\\sim"};
    std::filesystem::path temp{"C:\\Temp"};
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::filesystem::path> executable;
    std::optional<std::string> zone{"Europe/Berlin"};
    /// The two program folders, whose "nodejs" folder the Node.js installer fills.
    std::string program_files{"C:\\Program Files"};
    std::string program_files_x86{"C:\\Program Files (x86)"};
    /// What `where` prints for a program; a program missing here is not found.
    std::map<std::string, std::string, std::less<>> where_output;
    std::optional<std::filesystem::path> tar{"C:\\Windows\\System32\\tar.exe"};
    /// What the host-information port reports.
    std::expected<std::string, std::string> webview{"120.0.2210.91"};
    std::expected<std::string, std::string> os{"10.0.19045.3803"};
    /// The MIME database: lower-case extension -> media type.
    std::map<std::string, std::string, std::less<>> media_types{
        {"png", "image/png"}, {"txt", "text/plain"}, {"gz", "application/gzip"}};
    /// The user's preferred user-interface languages.
    std::vector<std::string> languages{"en-US"};
    /// The network facts; the sim can fail each of them.
    std::expected<std::vector<IpAddress>, std::string> addresses{std::vector<IpAddress>{}};
    std::optional<std::string> dns_host_name{"SIMHOST"};
    /// What host names resolve to; a name not listed does not resolve.
    std::map<std::string, std::vector<IpAddress>> resolved;
    std::expected<std::filesystem::path, std::string> local_app_data{
        std::filesystem::path("C:\\Users\\sim\\AppData\\Local")};
    /// How many times `where` was asked.
    mutable int where_calls = 0;

    std::optional<std::filesystem::path> roaming_app_data() const override { return roaming; }
    std::expected<std::filesystem::path, std::error_code> current_dir() const override {
        return cwd;
    }
    std::filesystem::path temp_dir() const override { return temp; }
    std::optional<std::string> env_var(std::string_view name) const override {
        for (const auto& [key, value] : env) {
            if (process::same_env_name(key, name, true)) return value;
        }
        return std::nullopt;
    }
    process::EnvPairs environment() const override { return {env.begin(), env.end()}; }
    bool env_names_ignore_case() const override { return true; }

    std::optional<std::filesystem::path> executable_path() const override { return executable; }
    std::optional<std::string> time_zone() const override { return zone; }
    std::string os_word() const override { return "windows"; }
    std::string node_executable_name() const override { return "node.exe"; }

    /// The Node.js installer's folder under each program folder.
    std::vector<std::filesystem::path> node_install_paths() const override {
        return {program_files + "\\nodejs\\node.exe", program_files_x86 + "\\nodejs\\node.exe"};
    }
    std::optional<std::string> where(std::string_view program) const override {
        ++where_calls;
        auto it = where_output.find(program);
        if (it == where_output.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::filesystem::path> tar_program() const override { return tar; }
    std::optional<std::string> media_type_for_extension(std::string_view extension) const override {
        auto it = media_types.find(extension);
        if (it == media_types.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> ui_languages() const override { return languages; }
    std::expected<std::vector<IpAddress>, std::string> interface_addresses() const override {
        return addresses;
    }
    std::optional<std::string> host_name() const override { return dns_host_name; }
    std::expected<std::vector<IpAddress>, std::string> addresses_of(
        const std::string& host) const override {
        auto it = resolved.find(host);
        if (it == resolved.end()) return std::unexpected("unknown host " + host);
        return it->second;
    }
    std::expected<std::filesystem::path, std::string> app_local_data_dir(
        std::string_view identifier) const override {
        if (!local_app_data) return std::unexpected(local_app_data.error());
        return *local_app_data / std::string(identifier);
    }
    std::expected<std::string, std::string> webview_version() const override { return webview; }
    std::expected<std::string, std::string> os_version() const override { return os; }
};

}  // namespace tovrel::platform::sim
