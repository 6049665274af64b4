#pragma once
// Process-level helpers of this machine.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovrel::platform::linux_os {

/// Runs `body` on a new thread with a stack of `stack_bytes` and the name `name` (at most 15
/// bytes), and waits for it. Fails, without running `body`, when the thread cannot be made.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::string& name,
                                                          std::function<void()> body);

/// The running program's own file.
std::optional<std::filesystem::path> executable_path();

}  // namespace tovrel::platform::linux_os
