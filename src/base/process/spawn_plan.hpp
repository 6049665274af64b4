// What a spawn request asks of the operating system, decided from the request alone: the
// argument and environment lines exec takes, which end of a pipe or of the null device each
// standard stream of the child gets, and its process group and session. The spawn itself only
// carries the plan out.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/process.hpp"

namespace tovrel::process {

/// What one standard stream of the child (0, 1 or 2) becomes.
enum class ChildStream : std::uint8_t {
    Inherit,       // the parent's own
    PipeReadEnd,   // stdin from a pipe the parent writes
    PipeWriteEnd,  // stdout or stderr into a pipe the parent reads
    NullForRead,   // the null device, opened to read (stdin)
    NullForWrite,  // the null device, opened to write
};

struct SpawnPlan {
    /// The program's path first, then the arguments.
    std::vector<std::string> argv;
    /// NAME=value lines, in order; none: the parent's environment.
    std::optional<std::vector<std::string>> env;
    std::optional<std::string> working_dir;
    std::array<ChildStream, 3> streams{};
    bool own_process_group = false;
    bool new_session = false;
    friend bool operator==(const SpawnPlan&, const SpawnPlan&) = default;
};

/// The plan of `request`; `invalid_argument` when the program is empty, when a text that
/// reaches exec holds a NUL, or when a variable's name is empty or holds '='.
std::expected<SpawnPlan, std::error_code> plan_spawn(const SpawnRequest& request);

}  // namespace tovrel::process
