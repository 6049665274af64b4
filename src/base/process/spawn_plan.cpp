/*
 * Turns a spawn request into a plan without touching the system: text is checked and copied, and
 * each standard stream is mapped to what the child gets. The first bad text ends the work with
 * invalid_argument, so no partial plan gets out.
 */
#include "base/process/spawn_plan.hpp"

#include <string_view>

namespace tovrel::process {

namespace {

bool contains_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// Direction is the child's: with Pipe, target 0 reads, while 1 and 2 write.
ChildStream child_stream(Stdio mode, int target) {
    const bool input = target == 0;
    switch (mode) {
        case Stdio::Pipe:
            return input ? ChildStream::PipeReadEnd : ChildStream::PipeWriteEnd;
        case Stdio::Null:
            return input ? ChildStream::NullForRead : ChildStream::NullForWrite;
        case Stdio::Inherit:
            break;
    }
    return ChildStream::Inherit;
}

}  // namespace

std::expected<SpawnPlan, std::error_code> plan_spawn(const SpawnRequest& request) {
    const auto invalid = std::unexpected(std::make_error_code(std::errc::invalid_argument));
    SpawnPlan plan;
    const std::string program = request.program.string();
    if (program.empty() || contains_nul(program)) return invalid;
    plan.argv.push_back(program);
    for (const auto& arg : request.args) {
        // exec takes NUL-terminated strings, so an argument "a\0b" would arrive as "a".
        if (contains_nul(arg)) return invalid;
        plan.argv.push_back(arg);
    }
    if (request.env) {
        // Emplaced before the loop, so an empty map yields an empty environment, not the parent's.
        auto& lines = plan.env.emplace();
        for (const auto& [name, value] : *request.env) {
            // A name "A=B" with value "c" would read back as A holding "B=c"; '=' in a value is
            // harmless.
            if (name.empty() || name.find('=') != std::string::npos || contains_nul(name) ||
                contains_nul(value)) {
                return invalid;
            }
            lines.push_back(name + "=" + value);
        }
    }
    if (request.working_dir) {
        plan.working_dir = request.working_dir->string();
        if (contains_nul(*plan.working_dir)) return invalid;
    }
    const Stdio modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
    for (int target = 0; target < 3; ++target) {
        plan.streams[static_cast<std::size_t>(target)] = child_stream(modes[target], target);
    }
    plan.own_process_group = request.own_process_group;
    plan.new_session = request.new_session;
    return plan;
}

}  // namespace tovrel::process
