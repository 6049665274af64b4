#pragma once
// The benches that set the host beside Node.js doing the same work run a reference program from
// bench/fixtures, which prints its samples as one JSON array on its standard output.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"

/// Runs bench/fixtures/`fixture` under Node.js with `args` and gives the samples it printed.
inline std::vector<double> node_samples(const std::string& fixture,
                                        const std::vector<std::string>& args) {
    tovrel::process::SpawnRequest request;
    request.program = "/usr/bin/node";
    request.args = {
        (std::filesystem::path(TOVREL_SOURCE_DIR) / "bench/fixtures" / fixture).string()};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.stdout_mode = tovrel::process::Stdio::Pipe;
    auto child = tovrel::process::Child::spawn(request);
    if (!child) throw std::runtime_error("could not start Node.js for " + fixture);
    auto output = child->take_stdout()->read_to_end();
    (void)child->wait();
    if (!output) throw std::runtime_error("could not read the samples of " + fixture);
    return nlohmann::json::parse(*output).get<std::vector<double>>();
}
