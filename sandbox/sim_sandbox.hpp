#pragma once
// An in-memory Windows for the launcher: a container profile, a table of folders with their
// access lists, the network capability, and a shell whose start is recorded rather than run.
// Any step can be made to fail once with a chosen code.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox_port.hpp"

namespace tovrel::sandbox {

enum class SimStep {
    CreateProfile,
    DeriveProfile,
    LockGrants,
    ReadAccess,
    BuildAccess,
    WriteAccess,
    DeriveCapability,
    CreateJob,
    InitAttributes,
    AttachContainer,
    AttachHandles,
    AttachJob,
    StartProcess,
    ExitCode,
};

struct SimFailure {
    SimStep step;
    SystemCode code;
    /// For the folder steps: only the call for this folder fails.
    std::optional<std::string> path = std::nullopt;
};

struct SimFolder {
    bool directory = true;
    AccessList access = std::vector<AccessEntry>{};
};

/// What the shell was started with, as Windows would receive it.
struct SimSpawn {
    std::vector<char16_t> application_name;
    std::vector<char16_t> command_line;
    std::vector<char16_t> current_directory;
    bool inherit_handles = false;
    std::uint32_t creation_flags = 0;
    SecurityCapabilities security;
    std::vector<StandardHandle> handles;
    bool in_job = false;
};

class SimSandbox final : public SandboxPort {
  public:
    SimSandbox();

    // The machine.
    std::map<std::string, SimFolder> folders;
    std::map<SystemCode, std::string> messages;
    bool profile_exists = false;
    std::string container_sid = "S-1-15-2-1480611106-2216354727-3090165217-2846040233";
    CapabilitySids internet_client{{"S-1-15-3-1-group"}, {"S-1-15-3-1"}};
    std::string system_directory = "C:\\Windows\\System32";
    std::uint32_t shell_exit_code = 0;
    /// Called while the shell "runs", to look at the machine mid-run.
    std::function<void()> while_running;
    /// Each failure fires once, at the first call that matches it.
    std::vector<SimFailure> failures;

    // What the launcher did.
    /// "create profile", "lock", "write <path>" (or "write <path> failed"), "start", "close",
    /// ... in call order.
    std::vector<std::string> events;
    std::optional<SimSpawn> spawned;
    /// The console handler in place, to be fired by a test.
    std::function<void(ConsoleEvent)> console_handler;
    bool attribute_list_live = false;
    bool lock_held = false;

    std::optional<std::string> system_message(SystemCode code) override;
    bool requires_unicode_arguments() const override { return true; }
    std::string shell_program() const override;
    std::expected<std::string, SystemCode> create_container_profile(
        std::string_view name, std::string_view display_name,
        std::string_view description) override;
    std::expected<std::string, SystemCode> derive_container_sid(std::string_view name) override;
    void set_console_handler(std::function<void(ConsoleEvent)> handler) override;
    std::expected<void, SystemCode> lock_grants() override;
    void unlock_grants() override;
    bool is_directory(std::string_view path) override;
    std::expected<AccessList, SystemCode> read_folder_access(std::string_view path) override;
    std::expected<AccessList, SystemCode> build_folder_access(const AccessList& old,
                                                              const AccessEntry& entry) override;
    std::expected<void, SystemCode> write_folder_access(std::string_view path,
                                                        const AccessList& list) override;
    std::expected<CapabilitySids, SystemCode> derive_capability(std::string_view name) override;
    std::expected<void, SystemCode> create_kill_on_close_job() override;
    std::expected<void, SystemCode> init_attribute_list(std::uint32_t attribute_count) override;
    std::expected<void, SystemCode> attach_container(const SecurityCapabilities& caps) override;
    std::expected<void, SystemCode> attach_handle_list(
        const std::vector<StandardHandle>& handles) override;
    std::expected<void, SystemCode> attach_job() override;
    void delete_attribute_list() override;
    std::expected<void, StartFailure> start_process(const StartRequest& request) override;
    void wait_for_exit() override;
    std::expected<std::uint32_t, SystemCode> exit_code() override;
    void close_process() override;

  private:
    /// The injected failure for this call, consumed.
    std::optional<SystemCode> fail(SimStep step, std::string_view path = {});

    std::string last_read_path_;
    std::optional<SecurityCapabilities> container_;
    std::vector<StandardHandle> handles_;
    bool job_ = false;
    bool job_attached_ = false;
    bool running_ = false;
};

}  // namespace tovrel::sandbox
