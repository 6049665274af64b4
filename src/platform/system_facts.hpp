#pragma once
// Facts about the machine and the process that the system reads but does not own.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/process.hpp"
#include "platform/host_info.hpp"

namespace tovrel::platform {

/// An address of one of this machine's network interfaces. An IPv4 address fills the first
/// four bytes.
struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const IpAddress&) const = default;
};

class SystemFacts : public HostInfoPort {
  public:
    virtual ~SystemFacts() = default;

    /// The user's roaming application-data folder, when the platform knows one.
    virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
    virtual std::expected<std::filesystem::path, std::error_code> current_dir() const = 0;
    virtual std::filesystem::path temp_dir() const = 0;
    /// The raw bytes of an environment variable; the caller decides whether they are text.
    virtual std::optional<std::string> env_var(std::string_view name) const = 0;
    /// The whole environment of this process, in its order.
    virtual process::EnvPairs environment() const = 0;
    /// Whether two environment variable names that differ only in case name one variable.
    virtual bool env_names_ignore_case() const = 0;

    /// The full path of the running program, when the system reports it.
    virtual std::optional<std::filesystem::path> executable_path() const = 0;
    /// The IANA name of the host's time zone ("Europe/Paris"), when it can be read.
    virtual std::optional<std::string> time_zone() const = 0;
    /// The operating system's word, as the sidecar and the host disclosure report it.
    virtual std::string os_word() const = 0;

    /// The file name of the Node.js program on this platform.
    virtual std::string node_executable_name() const = 0;
    /// Where Node.js is usually installed on this machine, most preferred first. The paths are
    /// not checked for existence.
    virtual std::vector<std::filesystem::path> node_candidates() const = 0;
    /// The standard output of a successful `where <program>` (one found path per line), or
    /// nullopt when the lookup could not run or found nothing.
    virtual std::optional<std::string> where(std::string_view program) const = 0;
    /// The archive program, by absolute path, fixed when the facts were built: never looked up
    /// in `PATH` at the moment it runs.
    virtual std::optional<std::filesystem::path> tar_program() const = 0;
    /// The media type the system's MIME database gives files ending in this extension (lower
    /// case, without its dot), or nullopt when the database names none.
    virtual std::optional<std::string> media_type_for_extension(
        std::string_view extension) const = 0;

    /// The user's preferred user-interface languages as language tags ("pt-BR"), most
    /// preferred first; empty when the system names none.
    virtual std::vector<std::string> ui_languages() const = 0;
    // What the built-in browser tabs need to know of this machine.
    /// Every IPv4 and IPv6 address of the network interfaces, or why they could not be listed.
    virtual std::expected<std::vector<IpAddress>, std::string> interface_addresses() const = 0;
    /// The machine's host name as the system reports it; none when it cannot be read.
    virtual std::optional<std::string> host_name() const = 0;
    /// The addresses a host name resolves to here (hosts file and DNS), or why it did not.
    virtual std::expected<std::vector<IpAddress>, std::string> addresses_of(
        const std::string& host) const = 0;
    /// The per-user folder for local (non-roaming) data of the application `identifier`.
    virtual std::expected<std::filesystem::path, std::string> app_local_data_dir(
        std::string_view identifier) const = 0;
};

}  // namespace tovrel::platform
