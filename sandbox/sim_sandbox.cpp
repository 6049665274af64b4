/*
 * Plays the system's side of a launch in memory, so the launcher's steps can be run and inspected
 * without a real container or process. Apart from the folder-access calls, a call that can fail
 * first logs itself in events, then asks fail for an injected error, and only then changes state;
 * a failed call is therefore visible in the log but leaves the machine as it was. The attribute
 * calls gather the container, handles and job in members, which start_process copies into spawned.
 */
#include "sim_sandbox.hpp"

#include <algorithm>

#include "windows_text.hpp"

namespace tovrel::sandbox {

namespace {

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kAlreadyExists = 183;
constexpr std::uint32_t kInvalidParameter = 87;

}  // namespace

SimSandbox::SimSandbox() {
    // The keys are HRESULTs, as are the codes the sim returns by itself: error 2 is stored under
    // 0x80070002 and error 5 under 0x80070005. The texts end in a line break, which
    // system_error_text trims.
    messages = {
        {hresult_from_win32(kFileNotFound), "The system cannot find the file specified.\r\n"},
        {hresult_from_win32(5), "Access is denied.\r\n"},
        {hresult_from_win32(kInvalidParameter), "The parameter is incorrect.\r\n"},
        {hresult_from_win32(kAlreadyExists),
         "Cannot create a file when that file already exists.\r\n"},
    };
}

std::optional<SystemCode> SimSandbox::fail(SimStep step, std::string_view path) {
    // An entry without a path matches any folder, and the first match in list order wins.
    const auto it = std::find_if(failures.begin(), failures.end(), [&](const SimFailure& f) {
        return f.step == step && (!f.path || *f.path == path);
    });
    if (it == failures.end()) return std::nullopt;
    const SystemCode code = it->code;
    // Erasing makes the entry fire once. With one WriteAccess entry for folder A, writes to B pass
    // it by, the first write to A fails and the next one succeeds, so a later undo can go through.
    // A step that must fail twice needs two entries.
    failures.erase(it);
    return code;
}

std::optional<std::string> SimSandbox::system_message(SystemCode code) {
    const auto it = messages.find(code);
    if (it == messages.end()) return std::nullopt;
    return it->second;
}

std::string SimSandbox::shell_program() const {
    return system_directory + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::expected<std::string, SystemCode> SimSandbox::create_container_profile(std::string_view,
                                                                            std::string_view,
                                                                            std::string_view) {
    events.push_back("create profile");
    if (auto code = fail(SimStep::CreateProfile)) return std::unexpected(*code);
    // Setting profile_exists beforehand gives the case of a later run: creation fails here, and
    // derive_container_sid still returns the same SID.
    if (profile_exists) return std::unexpected(hresult_from_win32(kAlreadyExists));
    profile_exists = true;
    return container_sid;
}

std::expected<std::string, SystemCode> SimSandbox::derive_container_sid(std::string_view) {
    events.push_back("derive sid");
    if (auto code = fail(SimStep::DeriveProfile)) return std::unexpected(*code);
    return container_sid;
}

void SimSandbox::set_console_handler(std::function<void(ConsoleEvent)> handler) {
    // Logged before the move, after which the state of handler can no longer be relied on.
    events.push_back(handler ? "set console handler" : "remove console handler");
    console_handler = std::move(handler);
}

std::expected<void, SystemCode> SimSandbox::lock_grants() {
    events.push_back("lock");
    if (auto code = fail(SimStep::LockGrants)) return std::unexpected(*code);
    lock_held = true;
    return {};
}

void SimSandbox::unlock_grants() {
    events.push_back("unlock");
    lock_held = false;
}

bool SimSandbox::is_directory(std::string_view path) {
    const auto it = folders.find(std::string(path));
    return it != folders.end() && it->second.directory;
}

std::expected<AccessList, SystemCode> SimSandbox::read_folder_access(std::string_view path) {
    // build_folder_access is given no path, so an injected BuildAccess failure is matched against
    // the folder read last. Each build must therefore follow the read of its own folder. Reads
    // leave no event.
    last_read_path_ = path;
    if (auto code = fail(SimStep::ReadAccess, path)) return std::unexpected(*code);
    const auto it = folders.find(std::string(path));
    if (it == folders.end()) return std::unexpected(hresult_from_win32(kFileNotFound));
    return it->second.access;
}

std::expected<AccessList, SystemCode> SimSandbox::build_folder_access(const AccessList& old,
                                                                      const AccessEntry& entry) {
    if (auto code = fail(SimStep::BuildAccess, last_read_path_)) return std::unexpected(*code);
    std::vector<AccessEntry> built;
    if (old) {
        // Entries for the same SID are dropped and the new one goes last: {A:1, B:2} with A:3
        // gives {B:2, A:3}. A null list and an empty one both give a list holding just the new
        // entry.
        std::copy_if(old->begin(), old->end(), std::back_inserter(built),
                     [&](const AccessEntry& e) { return e.sid != entry.sid; });
    }
    built.push_back(entry);
    return built;
}

std::expected<void, SystemCode> SimSandbox::write_folder_access(std::string_view path,
                                                                const AccessList& list) {
    const auto it = folders.find(std::string(path));
    // The injected failure comes first, so it is used up and its code wins even for an unknown
    // folder. The event waits for the outcome because its text depends on it. Past the return
    // below, no code means the folder was found, so the iterator can be dereferenced.
    std::optional<SystemCode> code = fail(SimStep::WriteAccess, path);
    if (!code && it == folders.end()) code = hresult_from_win32(kFileNotFound);
    events.push_back("write " + std::string(path) + (code ? " failed" : ""));
    if (code) return std::unexpected(*code);
    it->second.access = list;
    return {};
}

std::expected<CapabilitySids, SystemCode> SimSandbox::derive_capability(std::string_view name) {
    events.push_back("derive capability");
    if (auto code = fail(SimStep::DeriveCapability)) return std::unexpected(*code);
    if (name != "internetClient") return std::unexpected(hresult_from_win32(kInvalidParameter));
    return internet_client;
}

std::expected<void, SystemCode> SimSandbox::create_kill_on_close_job() {
    events.push_back("create job");
    if (auto code = fail(SimStep::CreateJob)) return std::unexpected(*code);
    job_ = true;
    return {};
}

std::expected<void, SystemCode> SimSandbox::init_attribute_list(std::uint32_t attribute_count) {
    events.push_back("init attributes " + std::to_string(attribute_count));
    if (auto code = fail(SimStep::InitAttributes)) return std::unexpected(*code);
    attribute_list_live = true;
    return {};
}

std::expected<void, SystemCode> SimSandbox::attach_container(const SecurityCapabilities& caps) {
    events.push_back("attach container");
    if (auto code = fail(SimStep::AttachContainer)) return std::unexpected(*code);
    container_ = caps;
    return {};
}

std::expected<void, SystemCode> SimSandbox::attach_handle_list(
    const std::vector<StandardHandle>& handles) {
    events.push_back("attach handles");
    if (auto code = fail(SimStep::AttachHandles)) return std::unexpected(*code);
    handles_ = handles;
    return {};
}

std::expected<void, SystemCode> SimSandbox::attach_job() {
    events.push_back("attach job");
    if (auto code = fail(SimStep::AttachJob)) return std::unexpected(*code);
    // Attaching succeeds even when no job was created; the recorded in_job is then false.
    job_attached_ = job_;
    return {};
}

void SimSandbox::delete_attribute_list() {
    events.push_back("delete attributes");
    // The container and handles stay stored, so this flag alone makes a later start fail.
    attribute_list_live = false;
}

std::expected<void, StartFailure> SimSandbox::start_process(const StartRequest& request) {
    events.push_back("start");
    if (auto code = fail(SimStep::StartProcess)) return std::unexpected(StartFailure{*code, {}});
    // A shell can only start inside the container the attribute list names.
    if (!attribute_list_live || !container_) {
        return std::unexpected(StartFailure{hresult_from_win32(kInvalidParameter), {}});
    }
    // The container and handles are copied, so the record outlasts the attribute list. The
    // request's unquoted command is not recorded.
    spawned = SimSpawn{
        .application_name = to_wide_nul(request.application_name),
        .command_line = to_wide_nul(request.command_line),
        .current_directory = to_wide_nul(request.current_directory),
        .inherit_handles = request.inherit_handles,
        .creation_flags = request.creation_flags,
        .security = *container_,
        .handles = handles_,
        .in_job = job_attached_,
    };
    running_ = true;
    return {};
}

void SimSandbox::wait_for_exit() {
    events.push_back("wait");
    // The hook runs while running_ is still true, so a test sees the grants and lock as they stand
    // mid-run; exit_code called from it gives 259 unless a failure is injected.
    if (while_running) while_running();
    running_ = false;
}

std::expected<std::uint32_t, SystemCode> SimSandbox::exit_code() {
    events.push_back("exit code");
    if (auto code = fail(SimStep::ExitCode)) return std::unexpected(*code);
    if (running_) return 259;  // STILL_ACTIVE: asked before the wait
    return shell_exit_code;
}

void SimSandbox::close_process() {
    events.push_back("close");
}

}  // namespace tovrel::sandbox
