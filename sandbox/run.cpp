/*
 * Carries one launch from raw arguments to an exit code, reaching the system through SandboxPort.
 * After parsing, the run resolves the container SID, grants it folder access, gathers
 * capabilities, fills the attribute list, starts the shell and waits. Cleanup rests on scope: the
 * grants, the console handler and the attribute list are declared in that order and destroyed in
 * reverse, so early returns carry no cleanup code. Errors travel up as finished text, and launch
 * alone prints them.
 */
#include "run.hpp"

#include <fmt/format.h>

#include "folder_grant.hpp"
#include "windows_text.hpp"

namespace tovrel::sandbox {

namespace {

/// The attribute list is given back on every path once it exists, not only after a start.
class AttributeList {
  public:
    explicit AttributeList(SandboxPort& port) : port_(port) {}
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() { release(); }
    // The flag makes a second call do nothing, so the destructor can follow an explicit release
    // without deleting the list twice.
    void release() {
        if (live_) port_.delete_attribute_list();
        live_ = false;
    }

  private:
    SandboxPort& port_;
    bool live_ = true;
};

/// While the grants exist, closing the console takes them back before the system ends the
/// launcher; an interrupt is the shell's business.
class ConsoleHandler {
  public:
    ConsoleHandler(SandboxPort& port, GrantStack& grants) : port_(port) {
        port_.set_console_handler([&grants](ConsoleEvent event) {
            if (event == ConsoleEvent::Close) grants.undo_all();
        });
    }
    ConsoleHandler(const ConsoleHandler&) = delete;
    ConsoleHandler& operator=(const ConsoleHandler&) = delete;
    ~ConsoleHandler() { port_.set_console_handler({}); }

  private:
    SandboxPort& port_;
};

std::unexpected<std::string> failed(SandboxPort& port, std::string_view what, SystemCode code) {
    return std::unexpected(fmt::format("{}: {}", what, error_text(port, code)));
}

}  // namespace

std::expected<std::string, std::string> resolve_profile_sid(SandboxPort& port) {
    // The creation normally fails because an earlier run made the profile; that is not worth a
    // word, and the derivation below says what is wrong if anything is.
    if (auto created =
            port.create_container_profile(kProfileName, kProfileDisplayName, kProfileDescription)) {
        return std::move(*created);
    }
    // Reached after any creation error, whose code is dropped; only a failure of this step is
    // reported.
    auto derived = port.derive_container_sid(kProfileName);
    if (!derived)
        return failed(port, "could not resolve the AppContainer profile", derived.error());
    return std::move(*derived);
}

std::string shell_command_line(const LaunchOptions& options) {
    if (!options.command) return std::string(kInteractiveCommandLine);
    // A command that is present but empty still comes here and adds "" after the prefix.
    return std::string(kCommandLinePrefix) + quote_msvc_argument(*options.command);
}

std::expected<std::uint32_t, std::string> run_sandboxed_shell(const LaunchOptions& options,
                                                              SandboxPort& port) {
    auto sid = resolve_profile_sid(port);
    if (!sid) return std::unexpected(std::move(sid.error()));

    GrantStack grants(port);
    // Declared after the grants so that it is destroyed before them: the handler holds a reference
    // to them and must be removed while they still exist. It is set before the first grant, so a
    // close is already handled by then.
    const ConsoleHandler console(port, grants);
    if (auto granted = grants.grant(options.cwd, *sid, kFullFileAccess); !granted) {
        return std::unexpected(std::move(granted.error()));
    }
    for (const std::string& read : options.reads) {
        // A read path that is not an existing directory is skipped without an error. The working
        // folder has no such check, and a failed grant on it ends the run.
        if (!port.is_directory(read)) continue;
        if (auto granted = grants.grant(read, *sid, kReadAndExecute); !granted) {
            return std::unexpected(std::move(granted.error()));
        }
    }

    SecurityCapabilities caps{*sid, {}, 0};
    if (options.allow_network) {
        auto derived = port.derive_capability(kInternetClient);
        if (!derived) {
            return failed(port,
                          fmt::format("could not resolve the '{}' capability", kInternetClient),
                          derived.error());
        }
        // The front() below needs at least one entry. Just the first capability SID is used; the
        // group SIDs are not.
        if (derived->capabilities.empty()) {
            return std::unexpected(
                fmt::format("the '{}' capability resolved to nothing", kInternetClient));
        }
        caps.capabilities.push_back({derived->capabilities.front(), kGroupEnabled});
    }

    if (auto job = port.create_kill_on_close_job(); !job) {
        return failed(port, "could not create the shell's job", job.error());
    }
    if (auto init = port.init_attribute_list(kAttributeCount); !init) {
        return failed(port, "could not prepare the sandbox attributes", init.error());
    }
    // Built only after the initialisation succeeded, so a list that was never set up is not
    // deleted.
    AttributeList attributes(port);
    if (auto attached = port.attach_container(caps); !attached) {
        return failed(port, "could not attach the AppContainer", attached.error());
    }
    const std::vector<StandardHandle> standard{StandardHandle::Input, StandardHandle::Output,
                                               StandardHandle::Error};
    if (auto attached = port.attach_handle_list(standard); !attached) {
        return failed(port, "could not limit the shell to the standard handles", attached.error());
    }
    if (auto attached = port.attach_job(); !attached) {
        return failed(port, "could not attach the shell's job", attached.error());
    }

    const StartRequest request{
        .application_name = port.shell_program(),
        .command_line = shell_command_line(options),
        .command = options.command,
        .inherit_handles = true,
        .creation_flags = kCreationFlags,
        .current_directory = options.cwd,
    };
    auto started = port.start_process(request);
    // The list serves only the start. Releasing it before looking at the result covers both
    // outcomes and avoids holding it during the wait.
    attributes.release();
    if (!started) {
        if (started.error().confinement) {
            return std::unexpected("could not confine the shell: " + *started.error().confinement);
        }
        return failed(port, "could not start the sandboxed shell", started.error().code);
    }

    port.wait_for_exit();
    // Read after the wait, when the shell has ended, and before the process is closed. The error
    // is returned only after closing, so a failed read still closes the process.
    auto code = port.exit_code();
    port.close_process();
    if (!code) return failed(port, "could not read the shell's exit code", code.error());
    return *code;
}

std::uint32_t launch(std::span<const std::string> args, SandboxPort& port, std::ostream& err) {
    std::optional<UsageError> usage;
    // Parsing is skipped once this finds something, so a non-Unicode argument is reported ahead of
    // any parsing error.
    if (port.requires_unicode_arguments()) usage = find_non_unicode_argument(args);
    std::expected<LaunchOptions, UsageError> options;
    if (!usage) {
        options = parse_launch_options(args);
        if (!options) usage = options.error();
    }
    if (usage) {
        err << "tovrel-sandbox: " << usage->message() << '\n' << kUsageLine << '\n';
        err.flush();
        return 2;
    }
    auto code = run_sandboxed_shell(*options, port);
    if (!code) {
        err << "tovrel-sandbox: " << code.error() << '\n';
        err.flush();
        return 1;
    }
    // The shell may itself end with 1 or 2; the launcher's own error line is then what tells the
    // cases apart.
    return *code;
}

}  // namespace tovrel::sandbox
