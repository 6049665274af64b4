#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "lib/lib.hpp"
#include "log_rotation/log_rotation.hpp"
#include "platform/linux/linux_system_facts.hpp"

namespace tovrel::lib {

namespace {

// The logger's byte sink. The logger serialises calls, so the file needs no lock of its own.
class RotatingLogSink : public log::Sink {
  public:
    explicit RotatingLogSink(log_rotation::RotatingLogFile file) : file_(std::move(file)) {}

    std::expected<void, std::string> write(std::string_view line) override {
        if (auto written = log_rotation::write_rotating(file_, line); !written) {
            return std::unexpected(fs::error_text(written.error()));
        }
        return {};
    }

  private:
    log_rotation::RotatingLogFile file_;
};

}  // namespace

std::filesystem::path app_log_dir(const platform::SystemFacts& facts) {
    std::filesystem::path base;
    if (auto roaming = facts.roaming_app_data()) {
        base = std::move(*roaming);
    } else {
        LOG_ERROR(kLogTarget,
                  "roaming data folder lookup returned None \u2014 falling back to the current "
                  "directory; logs will not be in the usual platform data directory");
        auto cwd = facts.current_dir();
        base = cwd ? std::move(*cwd) : facts.temp_dir();
    }
    return base / "tovrel";
}

std::filesystem::path start_logging(const platform::SystemFacts& facts) {
    const std::filesystem::path dir = app_log_dir(facts);

    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    (void)fs::write_file(dir / kMarkerFileName, fmt::format("Log dir: {}\n", dir.string()));

    auto file =
        log_rotation::open_rotating_log(dir, std::string(kLogFileName), kLogCapBytes, kLogArchives);
    if (!file) {
        fatal(fmt::format("cannot open {}: {}", (dir / kLogFileName).string(),
                          fs::error_text(file.error())));
    }

    auto filter = log::Filter::from_env_value(facts.env_var(kLogFilterVariable));
    if (!log::install(std::make_shared<RotatingLogSink>(std::move(*file)), std::move(filter))) {
        fatal("Unable to install global subscriber");
    }
    return dir;
}

void run() {
    // Before any thread or child exists: a write to a sidecar that has gone must fail, not end
    // the shell.
    process::ignore_sigpipe();
    const platform::linux::LinuxSystemFacts facts;
    const auto log_dir = start_logging(facts);
    LOG_INFO(kLogTarget, "Tovrel Desktop starting", log::display("log_dir", log_dir));
    // The framework's event loop takes the main thread over here once it exists; until then
    // the program ends after start-up.
    LOG_INFO(kLogTarget, "No event loop in this build; exiting");
    std::exit(0);
}

}  // namespace tovrel::lib
