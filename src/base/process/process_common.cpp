// The parts of the process module that do not depend on the operating system.
#include <fmt/format.h>

#include "base/process.hpp"

namespace tovrel::process {

std::string describe(const ExitStatus& status) {
    if (status.code) {
        // Unsigned, so that the top bit can be tested: -1073741819 becomes 0xc0000005 and prints
        // in hex, while 2 stays decimal.
        const auto bits = static_cast<std::uint32_t>(*status.code);
        if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
        return fmt::format("exit code: {}", *status.code);
    }
    if (status.signal) return fmt::format("signal: {}", *status.signal);
    return "unknown status";
}

bool same_env_name(std::string_view a, std::string_view b, bool ignore_case) {
    if (!ignore_case) return a == b;
    // Equal lengths let the loop below index both names with one counter.
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void set_env_var(EnvPairs& env, std::string_view name, std::string value, bool ignore_case) {
    // The first match is replaced and later ones are erased, so one entry remains and `value` is
    // moved from only once. Setting "Path" to "4" without regard to case turns PATH=1, X=2, path=3
    // into Path=4, X=2.
    bool placed = false;
    for (auto it = env.begin(); it != env.end();) {
        if (!same_env_name(it->first, name, ignore_case)) {
            ++it;
        } else if (!placed) {
            it->first = std::string(name);
            it->second = std::move(value);
            placed = true;
            ++it;
        } else {
            it = env.erase(it);
        }
    }
    if (!placed) env.emplace_back(std::string(name), std::move(value));
}

void remove_env_var(EnvPairs& env, std::string_view name, bool ignore_case) {
    // Removes every match, duplicates included; a name that is absent leaves the list as it was.
    std::erase_if(env,
                  [&](const auto& pair) { return same_env_name(pair.first, name, ignore_case); });
}

}  // namespace tovrel::process
