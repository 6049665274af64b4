#pragma once
// A benchmark's application on the GTK backend, on a private display and with the per-user
// folders in a temporary home, shared by the benchmarks that load pages in real webviews.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "framework/gtk/gtk_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::bench {

/// Points this process at `display` and `home`, then builds the application; none (with the
/// reason on stderr) when there is no display or backend.
inline std::optional<framework::App> open_gtk_bench_app(testing::XvfbDisplay& display,
                                                        const testing::TempDir& home,
                                                        const std::string& identifier) {
    if (!display.ok()) {
        std::fprintf(stderr, "no display: %s\n", display.error().c_str());
        return std::nullopt;
    }
    display.export_display();
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    framework::gtk::GtkOptions options;
    options.identifier = identifier;
    options.product_name = "Tovrel Bench";
    options.executable = "/usr/bin/true";
    auto backend = framework::gtk::open_gtk_backend(options);
    if (!backend) {
        std::fprintf(stderr, "no backend: %s\n", backend.error().c_str());
        return std::nullopt;
    }
    framework::Builder builder(std::move(*backend));
    auto app = std::move(builder).build(framework::Context{});
    if (!app) return std::nullopt;
    return std::move(*app);
}

}  // namespace tovrel::bench
