#pragma once
// A sidecar configuration and start context for the Node.js test sidecar, its behaviour chosen
// by TEST_SIDECAR_MODE in the environment the start hands it.

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/sim/sim_system_facts.hpp"
#include "sidecar/sidecar.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::testing {

inline std::filesystem::path test_sidecar_script() {
    return std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sidecar/test-sidecar.cjs";
}

inline sidecar::ActivateBundle refuse_bundles() {
    return [](auto&&...) -> std::expected<sidecar_overlay::ActivatedBundle, std::string> {
        return std::unexpected("no sidecar bundle activated");
    };
}

/// An activation that admits a bundle whose entry is the test sidecar.
inline sidecar::ActivateBundle admit_test_bundle(std::string publish_id) {
    return [publish_id](const platform::Files&, const std::filesystem::path& data_dir,
                        auto&&...) -> std::expected<sidecar_overlay::ActivatedBundle, std::string> {
        return sidecar_overlay::ActivatedBundle{publish_id, data_dir, test_sidecar_script(), {}};
    };
}

struct TestSidecar {
    TestSidecar() {
        facts.roaming = dir / "roaming";
        facts.tar.reset();
        config.node_path = "/usr/bin/node";
        config.bundle_path = test_sidecar_script();
        config.data_dir = dir / "roaming/tovrel/relay-data";
        config.host_disclosure = {"linux", {}, {}};
    }
    void mode(std::string words) { facts.env["TEST_SIDECAR_MODE"] = std::move(words); }

    TempDir dir;
    platform::sim::SimSystemFacts facts;
    sidecar::SidecarConfig config;
};

/// True when no process has the id any more (or it is a zombie nobody will wait for).
inline bool process_gone(int pid) {
    std::error_code ec;
    const auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
    if (!std::filesystem::exists(stat, ec)) return true;
    const std::string text = read_file(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace tovrel::testing
