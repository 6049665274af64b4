/*
 * Brings the sidecar process up and records it in SidecarState. start_sidecar first unpacks the
 * relay's packages, then checks the configured paths, makes the data folder and picks either an
 * activated overlay bundle or the packaged one. From that choice it builds the command, spawns the
 * child and hands its three pipes to tasks on the pool. The fields of the state are filled in
 * last, so a start that returns an error leaves them as they were. Events read from the child's
 * stdout reach the caller through the returned receiver.
 */
#include <atomic>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::sidecar {

namespace {

// Unpacks the relay's packages beside the server script, or into the data root when that
// folder cannot take them. Failures are logged and the start goes on: the relay may still run
// with packages found elsewhere.
void prepare_relay_packages(const SidecarConfig& config, const StartContext& context) {
    const auto& bundle = config.bundle_path;
    // A bare file name has no parent folder, and a root is its own parent; in neither case is
    // there a folder to unpack beside.
    if (!bundle.has_parent_path() || bundle.parent_path() == bundle) return;
    const auto relay_dir = bundle.parent_path();
    const auto archive = relay_dir / kRelayTarballName;
    std::error_code ec;
    // Any kind of entry counts, a dangling link included.
    (void)std::filesystem::symlink_status(archive, ec);
    if (ec) return;

    const auto data_root = app_data_root(context.facts);
    const TarRun tar{context.facts.tar_program()};
    auto beside = ensure_relay_node_modules(archive, relay_dir, tar);
    // There are three outcomes: an error, true when packages were unpacked just now, and false
    // when no unpacking took place. False is a success too, so it ends here without a log line and
    // without trying the data root.
    if (beside) {
        if (*beside) {
            LOG_INFO(kLogTarget,
                     fmt::format("Relay node_modules extracted from this package's tarball "
                                 "(bundle-adjacent, {})",
                                 path_text(relay_dir)));
        }
        return;
    }
    LOG_WARN(kLogTarget, fmt::format("Bundle-adjacent extraction failed ({}); falling back to "
                                     "data root",
                                     beside.error()));
    auto in_root = ensure_relay_node_modules(archive, data_root, tar);
    if (!in_root) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Failed to extract relay node_modules: {}", in_root.error()));
    } else if (*in_root) {
        LOG_INFO(kLogTarget, fmt::format("Relay node_modules extracted from this package's "
                                         "tarball (data root, {})",
                                         path_text(data_root)));
    }
}

std::expected<void, SidecarError> create_data_dir(const std::filesystem::path& dir,
                                                  runtime::TaskPool& pool) {
    // The over-the-air bundles and their state live here: a folder of this user's only, and
    // never a link to somewhere else.
    auto job = pool.spawn_blocking_joinable(
        [dir] { return fs::ensure_private_dir(dir, fs::OwnLinks::Refused); });
    // The caller waits here for the pool's thread. The result has two layers: the outer one fails
    // when the task itself gave no result, the inner one when the folder could not be made.
    auto made = job.join();
    if (!made) return std::unexpected(SidecarError::spawn_failed("background task failed"));
    if (!*made) {
        return std::unexpected(
            SidecarError::spawn_failed(fmt::format("create data dir: {}", made->error())));
    }
    return {};
}

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) {
        // The opening bracket alone has size 1, so no comma goes before the first item; an empty
        // list gives [].
        if (out.size() > 1) out += ", ";
        out += log::quote(item);
    }
    return out + "]";
}

}  // namespace

// Numbers the runs within this process. fetch_add gives back the old value, so the first run gets
// 1 and the next 2; stop_sidecar resets run_id to 0, which therefore stays free to mean no run.
// Relaxed order is enough because no other data is published through the counter.
std::uint64_t next_run_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::expected<EventReceiver, SidecarError> start_sidecar(SidecarState& state,
                                                         const StartContext& context) {
    // A recorded child blocks a second start even if it has already exited; stop_sidecar has to
    // clear the record first.
    if (state.child) return std::unexpected(SidecarError::already_running());
    const SidecarConfig& config = state.config;

    prepare_relay_packages(config, context);

    if (!fs::exists(config.node_path)) {
        return std::unexpected(SidecarError::node_not_found(path_text(config.node_path)));
    }
    // The packaged bundle must exist even if an overlay bundle ends up running, because activation
    // is tried later.
    if (!fs::exists(config.bundle_path)) {
        return std::unexpected(SidecarError::bundle_not_found(path_text(config.bundle_path)));
    }
    if (auto created = create_data_dir(config.data_dir, context.pool); !created) {
        return std::unexpected(created.error());
    }

    std::optional<std::filesystem::path> build_info;
    if (config.resources_dir) build_info = *config.resources_dir / "build-info.json";
    std::optional<sidecar_overlay::ActivatedBundle> bundle;
    // A refused activation is no error for the start: bundle stays empty, the reason is logged and
    // the command is built for the packaged sidecar. Wall time is passed here, while started_at
    // below is taken from the clock's now().
    if (auto activated = context.activate(context.files, config.data_dir, build_info,
                                          config.host_disclosure, context.clock.wall_now())) {
        LOG_INFO(kLogTarget, "Spawning sidecar from OTA overlay",
                 log::display("publish_id", activated->publish_id),
                 log::display("entry", path_text(activated->entry)),
                 log::display("args", list_text(activated->args)));
        bundle = std::move(*activated);
    } else {
        LOG_INFO(kLogTarget, "Spawning packaged sidecar",
                 log::display("reason", activated.error()));
    }

    auto prepared = build_sidecar_command(context.facts, config, bundle);
    if (!prepared) return std::unexpected(prepared.error());
    process::SpawnRequest& command = prepared->command;
    command.creation_flags = process::CREATE_NO_WINDOW | process::CREATE_UNICODE_ENVIRONMENT;
    // What the relay starts ends with it, and nothing of the run outlives this program.
    command.own_process_group = true;
    command.group_guard = config.group_guard;

    auto child = process::Child::spawn(command);
    if (!child) {
        // The program can vanish between the check above and the spawn, so a not-found error here
        // is reported just as that check would report it.
        if (process::is_not_found(child.error())) {
            return std::unexpected(SidecarError::node_not_found(path_text(config.node_path)));
        }
        return std::unexpected(SidecarError::spawn_failed(fs::error_text(child.error())));
    }
    LOG_INFO(kLogTarget, "Sidecar process started", log::display("pid", child->id()));

    // Each pipe is taken out of the child so that it can be moved into a task of its own before
    // the child is moved into the state.
    auto stdout_pipe = child->take_stdout();
    auto stderr_pipe = child->take_stderr();
    auto stdin_pipe = child->take_stdin();
    const char* missing = !stdout_pipe   ? "no stdout"
                          : !stderr_pipe ? "no stderr"
                          : !stdin_pipe  ? "no stdin"
                                         : nullptr;
    if (missing) {
        // Nobody would ever stop a child that is not recorded.
        (void)child->kill();
        (void)child->wait_for(kReapLimit);
        return std::unexpected(SidecarError::spawn_failed(missing));
    }

    runtime::BoundedChannel<ipc::IpcEvent> events(kEventChannelSlots);
    StdinPath commands = connect_sidecar_stdin(std::move(*stdin_pipe));
    // Both output pipes need a reader of their own: a pipe that nobody drains fills up and blocks
    // the child's next write. The lambdas are mutable because their bodies move the captured pipe
    // onward.
    context.pool.spawn_blocking(
        [pipe = std::move(*stdout_pipe), tx = std::move(events.sender)]() mutable {
            read_sidecar_stdout(std::move(pipe), std::move(tx));
        });
    context.pool.spawn_blocking(
        [pipe = std::move(*stderr_pipe)]() mutable { read_sidecar_stderr(std::move(pipe)); });
    context.pool.spawn_blocking(std::move(commands.writer));

    state.child = std::move(*child);
    state.command_sender = std::move(commands.sender);
    state.ota_bundle = std::move(bundle);
    state.run_id = next_run_id();
    state.started_at = context.clock.now();
    return std::move(events.receiver);
}

}  // namespace tovrel::sidecar
