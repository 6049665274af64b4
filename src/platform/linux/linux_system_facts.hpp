#pragma once
#include <functional>

#include "platform/system_facts.hpp"

namespace tovrel::platform::linux_os {

/// The facts of this machine: XDG folders stand in for the Windows known folders, `/etc` for
/// the time-zone setting and a search of `PATH` for `where`.
class LinuxSystemFacts : public SystemFacts {
  public:
    /// `etc` is the folder that holds `localtime` and `timezone`; tests point it elsewhere.
    explicit LinuxSystemFacts(std::filesystem::path etc = "/etc");

    /// `$XDG_CONFIG_HOME` when set to an absolute path, else `$HOME/.config`.
    std::optional<std::filesystem::path> roaming_app_data() const override;
    std::expected<std::filesystem::path, std::error_code> current_dir() const override;
    std::filesystem::path temp_dir() const override;
    std::optional<std::string> env_var(std::string_view name) const override;
    process::EnvPairs environment() const override;
    bool env_names_ignore_case() const override { return false; }

    std::optional<std::filesystem::path> executable_path() const override;
    /// The zone that `localtime` links to under a "zoneinfo" folder, else the first line of
    /// `timezone`.
    std::optional<std::string> time_zone() const override;
    std::string os_word() const override { return "linux"; }
    std::string node_executable_name() const override { return "node"; }
    std::vector<std::filesystem::path> node_install_paths() const override;
    /// Searches the absolute folders of `PATH` in the process itself, for executable files.
    std::optional<std::string> where(std::string_view program) const override;
    std::optional<std::filesystem::path> tar_program() const override { return tar_; }
    /// The shared MIME database's answer for a file named by the extension alone; where its
    /// globs list several types, the first.
    std::optional<std::string> media_type_for_extension(std::string_view extension) const override;
    /// From the locale variables, as `ui_languages_from_env` reads them.
    std::vector<std::string> ui_languages() const override;
    /// No web view runtime is linked into this program yet, so its version is unknown.
    std::expected<std::string, std::string> webview_version() const override;
    /// The leading dotted digits of the kernel release ("6.1.0" of "6.1.0-18-amd64").
    std::expected<std::string, std::string> os_version() const override;

    /// `getifaddrs`: the AF_INET and AF_INET6 addresses.
    std::expected<std::vector<IpAddress>, std::string> interface_addresses() const override;
    std::expected<std::vector<IpAddress>, std::string> addresses_of(
        const std::string& host) const override;
    /// `gethostname`.
    std::optional<std::string> host_name() const override;
    /// `$XDG_DATA_HOME` when absolute, else `$HOME/.local/share`, joined with the identifier.
    std::expected<std::filesystem::path, std::string> app_local_data_dir(
        std::string_view identifier) const override;

  private:
    std::filesystem::path etc_;
    std::optional<std::filesystem::path> tar_;
};

/// The languages a process's locale variables name: those of LANGUAGE (a colon-separated list),
/// then the messages locale (the first set of LC_ALL, LC_MESSAGES, LANG), each as a language tag
/// ("pt_BR.UTF-8" -> "pt-BR"), without repeats. The C and POSIX locales name none, and then
/// LANGUAGE is not consulted either, as gettext does.
std::vector<std::string> ui_languages_from_env(
    const std::function<std::optional<std::string>(std::string_view)>& variable);

/// The leading digits and dots of a kernel release, without a trailing dot.
std::expected<std::string, std::string> os_version_from_release(std::string_view release);

}  // namespace tovrel::platform::linux_os
