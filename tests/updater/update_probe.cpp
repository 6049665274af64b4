// update-probe: one Manual update check with the real ports against a given endpoint and key,
// for the loopback tests and for trying a staging server by hand. Dialogs, the question and
// the tooltip texts are printed on standard output, one JSON object per line; the question is
// answered by --answer. The package is installed (and its installer started) only with
// --install; without it the check ends after the signature check. Log lines go to standard
// error.
//
//   update-probe --endpoint TEMPLATE --pubkey BASE64 --answer accept|decline
//                [--install] [--data-root DIR] [--current VERSION] [--installer-arg ARG]...
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "framework/updater.hpp"
#include "updater/live/live_updater.hpp"
#include "updater/updater.hpp"

namespace {

using namespace tovrel;

std::mutex out_mutex;

void print(const nlohmann::ordered_json& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line.dump() << '\n' << std::flush;
}

std::string kind_word(updater::DialogKind kind) {
    switch (kind) {
        case updater::DialogKind::Info:
            return "info";
        case updater::DialogKind::Warning:
            return "warning";
        case updater::DialogKind::Error:
            break;
    }
    return "error";
}

class PrintingUi : public updater::UiPort {
  public:
    explicit PrintingUi(bool accept) : accept_(accept) {}

    void show_message(std::string title, std::string text, updater::DialogKind kind) override {
        print({{"dialog", "message"}, {"title", title}, {"text", text}, {"kind", kind_word(kind)}});
    }
    std::future<std::optional<bool>> prompt(updater::Prompt prompt) override {
        print({{"dialog", "prompt"},
               {"title", prompt.title},
               {"text", prompt.text},
               {"accept", prompt.accept_label},
               {"decline", prompt.decline_label},
               {"answer", accept_ ? "accept" : "decline"}});
        std::promise<std::optional<bool>> answer;
        answer.set_value(accept_);
        return answer.get_future();
    }
    void set_progress_text(std::string text) override { print({{"progress", text}}); }

  private:
    bool accept_;
};

class StderrSink : public log::Sink {
  public:
    std::expected<void, std::string> write(std::string_view line) override {
        std::fwrite(line.data(), 1, line.size(), stderr);
        return {};
    }
};

int usage(const std::string& why) {
    std::cerr << "update-probe: " << why
              << "\nusage: update-probe --endpoint TEMPLATE --pubkey BASE64 --answer "
                 "accept|decline [--install] [--data-root DIR] [--current VERSION] "
                 "[--installer-arg ARG]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string endpoint;
    std::string pubkey;
    std::string answer;
    std::string current = "1.0.0";
    std::filesystem::path data_root = ".";
    bool install = false;
    std::vector<std::string> installer_args;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (flag == "--install") {
            install = true;
            continue;
        }
        if (!(v = value())) return usage(flag + " needs a value");
        if (flag == "--endpoint") {
            endpoint = *v;
        } else if (flag == "--pubkey") {
            pubkey = *v;
        } else if (flag == "--answer") {
            answer = *v;
        } else if (flag == "--data-root") {
            data_root = *v;
        } else if (flag == "--current") {
            current = *v;
        } else if (flag == "--installer-arg") {
            installer_args.push_back(*v);
        } else {
            return usage("unknown argument " + flag);
        }
    }
    if (endpoint.empty() || pubkey.empty()) return usage("--endpoint and --pubkey are required");
    if (answer != "accept" && answer != "decline") return usage("--answer is accept or decline");
    auto version = semver::parse(current);
    if (!version) return usage("--current: " + version.error());

    log::install(std::make_shared<StderrSink>(), log::Filter::everything(log::Level::Debug));

    nlohmann::ordered_json settings;
    settings["endpoints"] = {endpoint};
    settings["pubkey"] = pubkey;
    auto verifier = framework::Updater::from_settings(settings);

    updater::UpdaterHost host;
    runtime::SystemClock clock;
    host.port = std::make_shared<updater::live::LiveUpdaterPort>(
        clock, updater::live::LiveUpdaterOptions{endpoint, std::move(verifier),
                                                 data_root / "updates", installer_args});
    host.ui = std::make_shared<PrintingUi>(answer == "accept");
    host.clock = &clock;
    host.current_version = *version;
    host.read_build_record = [] { return std::optional<updater::BuildRecord>{}; };
    host.handoff.prepare = [install]() -> std::expected<void, std::string> {
        print({{"handoff", install ? "prepare" : "not installing (no --install)"}});
        if (!install) return std::unexpected(std::string("not installing (no --install)"));
        return {};
    };
    host.handoff.exit = [] { print({{"handoff", "exit"}, {"code", 0}}); };
    host.handoff.recover = [] { print({{"handoff", "recover"}}); };

    updater::check_for_updates(host, updater::UpdateTrigger::Manual);
    return 0;
}
