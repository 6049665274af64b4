#pragma once
// Node.js as a peer that reads what this program writes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.hpp"

namespace tovrel::testing {

/// Runs node on `script` (written to `dir`) with `input` in a file named by its one argument;
/// returns its standard output. A non-zero exit fails the calling test.
inline std::string run_node(const TempDir& dir, const std::string& script,
                            const std::string& input) {
    write_file(dir / "peer.js", script);
    write_file(dir / "input.txt", input);
    const std::string command =
        "node " + (dir / "peer.js").string() + " " + (dir / "input.txt").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    return out;
}

}  // namespace tovrel::testing
