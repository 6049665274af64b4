#pragma once
// The launcher's port on Linux: the shell runs in namespaces of its own (user, mount, PID,
// network, IPC, UTS, cgroup) and a session of its own, in a root that holds only the system's
// program folders read-only, the granted folders, a private /tmp, a few device nodes and its
// own /proc; behind that, a Landlock ruleset lets it write only in the working folder and read
// and execute only in the granted folders and the program folders. Nothing on disk changes: a
// grant here is an entry in this run's table.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sandbox_port.hpp"

namespace tovrel::sandbox {

struct LinuxSandboxOptions {
    /// The highest Landlock ABI version the kernel offers, or the errno of the probe.
    std::function<std::expected<int, int>()> landlock_abi;
};

/// The kernel's answer to the Landlock version probe.
std::expected<int, int> probe_landlock_abi();

class InterruptRelay;

class LinuxSandbox final : public SandboxPort {
  public:
    explicit LinuxSandbox(LinuxSandboxOptions options = {});
    ~LinuxSandbox() override;
    LinuxSandbox(const LinuxSandbox&) = delete;
    LinuxSandbox& operator=(const LinuxSandbox&) = delete;

    std::optional<std::string> system_message(SystemCode code) override;
    bool requires_unicode_arguments() const override { return false; }
    std::string shell_program() const override { return "/bin/sh"; }
    std::expected<std::string, SystemCode> create_container_profile(
        std::string_view name, std::string_view display_name,
        std::string_view description) override;
    std::expected<std::string, SystemCode> derive_container_sid(std::string_view name) override;
    /// Nothing to take back here: the rules end with the shell. While the shell runs the
    /// launcher passes the terminal's interrupts on to it, as it has a session of its own.
    void set_console_handler(std::function<void(ConsoleEvent)>) override {}
    std::expected<void, SystemCode> lock_grants() override { return {}; }
    void unlock_grants() override {}
    bool is_directory(std::string_view path) override;
    std::expected<AccessList, SystemCode> read_folder_access(std::string_view path) override;
    std::expected<AccessList, SystemCode> build_folder_access(const AccessList& old,
                                                              const AccessEntry& entry) override;
    std::expected<void, SystemCode> write_folder_access(std::string_view path,
                                                        const AccessList& list) override;
    std::expected<CapabilitySids, SystemCode> derive_capability(std::string_view name) override;
    std::expected<void, SystemCode> create_kill_on_close_job() override;
    std::expected<void, SystemCode> init_attribute_list(std::uint32_t) override { return {}; }
    std::expected<void, SystemCode> attach_container(const SecurityCapabilities& caps) override;
    std::expected<void, SystemCode> attach_handle_list(
        const std::vector<StandardHandle>&) override {
        return {};
    }
    std::expected<void, SystemCode> attach_job() override { return {}; }
    void delete_attribute_list() override {}
    std::expected<void, StartFailure> start_process(const StartRequest& request) override;
    void wait_for_exit() override;
    std::expected<std::uint32_t, SystemCode> exit_code() override;
    void close_process() override {}

  private:
    /// Gives the namespace of `namespace_process` a way out to the network.
    std::expected<void, std::string> connect_network(pid_t namespace_process);
    void stop_network();

    LinuxSandboxOptions options_;
    std::string sid_;
    /// This run's grants: the folder as given and its list.
    std::vector<std::pair<std::string, AccessList>> table_;
    bool allow_network_ = false;
    bool kill_on_close_ = false;
    pid_t child_ = -1;
    /// pasta, while it carries the shell's network.
    pid_t pasta_ = -1;
    /// Passes the terminal's interrupts to the shell while it runs.
    std::unique_ptr<InterruptRelay> relay_;
    int status_ = 0;
    int wait_error_ = 0;
};

}  // namespace tovrel::sandbox
