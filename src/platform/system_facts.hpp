#pragma once
// Facts about the machine and the process that the system reads but does not own.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

/// The media type of whatever has no other.
inline constexpr std::string_view kOctetStream = "application/octet-stream";

/// The last component, as a path's file name is read elsewhere: "/a/b/" ends in "b", while a
/// root ("/") or a path ending in ".." has none.
std::optional<std::string> last_component(const std::filesystem::path& path);

/// A MIME-by-extension table: the media type for a lower-case extension without its dot.
using MediaTypeTable = std::function<std::optional<std::string>(std::string_view extension)>;

/// The media type of the file `path` names, by the extension of its last component (the text
/// after its last dot; a leading dot starts none), looked up in lower case in `table`.
/// "application/octet-stream" when there is no extension, it is not text, or the table names
/// no type for it.
std::string media_type_of(const std::filesystem::path& path, const MediaTypeTable& table);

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
    /// Where this system's own Node.js installers put the program, most preferred first. The
    /// paths are not checked for existence; which other places count is the sidecar's decision.
    virtual std::vector<std::filesystem::path> node_install_paths() const = 0;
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
    /// The media type of the file `path` names, as `media_type_of` reads it from the system's
    /// MIME database.
    std::string media_type_of(const std::filesystem::path& path) const {
        return platform::media_type_of(path, [this](std::string_view extension) {
            return media_type_for_extension(extension);
        });
    }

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
