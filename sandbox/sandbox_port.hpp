#pragma once
// What the launcher needs of the operating system to confine one shell: a container identity,
// per-folder access for it, the network capability, and a child process started inside it.
//
// The calls follow a Windows AppContainer launch step by step, so the launcher's own order of
// work, its messages and its undo order are the same on every adapter. An adapter's errors are
// codes in its own numbering, for which `system_message` gives the text: the sim uses HRESULTs,
// the Linux adapter errno values.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::sandbox {

using SystemCode = std::uint32_t;

/// Inheritance of an access entry: it applies to the folder, its subfolders and its files.
inline constexpr std::uint32_t kSubContainersAndObjectsInherit = 3;

struct AccessEntry {
    std::string sid;
    std::uint32_t mask = 0;
    std::uint32_t inheritance = 0;

    friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

/// A folder's access list. nullopt is the null list, which lets everyone in; an empty list lets
/// no one in.
using AccessList = std::optional<std::vector<AccessEntry>>;

struct CapabilitySids {
    std::vector<std::string> groups;
    std::vector<std::string> capabilities;
};

/// SE_GROUP_ENABLED: the capability is in force for the process.
inline constexpr std::uint32_t kGroupEnabled = 4;

struct CapabilityEntry {
    std::string sid;
    std::uint32_t attributes = 0;

    friend bool operator==(const CapabilityEntry&, const CapabilityEntry&) = default;
};

/// The container a process is started in and the capabilities it holds.
struct SecurityCapabilities {
    std::string container_sid;
    std::vector<CapabilityEntry> capabilities;
    std::uint32_t reserved = 0;

    friend bool operator==(const SecurityCapabilities&, const SecurityCapabilities&) = default;
};

/// The standard handles, the only ones the shell inherits.
enum class StandardHandle : std::uint8_t { Input, Output, Error };

struct StartRequest {
    /// The program by its full path; never searched for.
    std::string application_name;
    /// The whole Windows command line, its quoting included.
    std::string command_line;
    /// The shell's own command, unquoted; nullopt in interactive mode. For an adapter whose
    /// shell takes its arguments one by one.
    std::optional<std::string> command;
    bool inherit_handles = true;
    std::uint32_t creation_flags = 0;
    /// The current directory, as the caller gave it.
    std::string current_directory;
};

/// What the console tells its processes: an interrupt (Ctrl+C, Ctrl+Break), which the shell
/// sharing the console gets as well, or its closing (window closed, log-off, shutdown), after
/// which the system ends the launcher.
enum class ConsoleEvent : std::uint8_t { Interrupt, Close };

/// Why the shell could not be started: the system refused to start it (`code`), or the
/// confinement it must run under could not be set up (`confinement`, a whole sentence).
struct StartFailure {
    SystemCode code = 0;
    std::optional<std::string> confinement;
};

class SandboxPort {
  public:
    virtual ~SandboxPort() = default;

    /// The system's message for an error code, when it has one.
    virtual std::optional<std::string> system_message(SystemCode code) = 0;
    /// True where arguments must be Unicode text (Windows); false where they are bytes.
    virtual bool requires_unicode_arguments() const = 0;
    /// The shell by its full path.
    virtual std::string shell_program() const = 0;

    // The container identity.
    virtual std::expected<std::string, SystemCode> create_container_profile(
        std::string_view name, std::string_view display_name, std::string_view description) = 0;
    virtual std::expected<std::string, SystemCode> derive_container_sid(std::string_view name) = 0;

    /// Runs `handler` (on a thread of the system's) for each console event while it is set; an
    /// empty handler removes it.
    virtual void set_console_handler(std::function<void(ConsoleEvent)> handler) = 0;

    // Folder access. The lock is held from before the first grant to after the last undo, so
    // two runs under one identity never take access away from each other.
    virtual std::expected<void, SystemCode> lock_grants() = 0;
    virtual void unlock_grants() = 0;
    /// An existing directory, links followed.
    virtual bool is_directory(std::string_view path) = 0;
    virtual std::expected<AccessList, SystemCode> read_folder_access(std::string_view path) = 0;
    /// The old list with `entry` set for its SID (SET_ACCESS).
    virtual std::expected<AccessList, SystemCode> build_folder_access(const AccessList& old,
                                                                      const AccessEntry& entry) = 0;
    virtual std::expected<void, SystemCode> write_folder_access(std::string_view path,
                                                                const AccessList& list) = 0;

    virtual std::expected<CapabilitySids, SystemCode> derive_capability(std::string_view name) = 0;

    /// A job that ends the shell and everything it starts when the launcher goes away.
    virtual std::expected<void, SystemCode> create_kill_on_close_job() = 0;

    // The process attribute list.
    virtual std::expected<void, SystemCode> init_attribute_list(std::uint32_t attribute_count) = 0;
    virtual std::expected<void, SystemCode> attach_container(const SecurityCapabilities& caps) = 0;
    virtual std::expected<void, SystemCode> attach_handle_list(
        const std::vector<StandardHandle>& handles) = 0;
    virtual std::expected<void, SystemCode> attach_job() = 0;
    virtual void delete_attribute_list() = 0;

    // The shell.
    virtual std::expected<void, StartFailure> start_process(const StartRequest& request) = 0;
    /// Blocks until the shell ends; there is no time limit.
    virtual void wait_for_exit() = 0;
    virtual std::expected<std::uint32_t, SystemCode> exit_code() = 0;
    virtual void close_process() = 0;
};

}  // namespace tovrel::sandbox
