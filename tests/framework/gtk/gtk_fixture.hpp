#pragma once
// An application on the GTK backend, on a private Xvfb display. The test's thread becomes the
// main thread and runs the toolkit's loop; the scenario runs on a thread of its own, as the
// program's other threads do, and the application exits when it returns. XDG folders point
// into a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::framework::testing {

using namespace std::chrono_literals;
using tovrel::testing::eventually;

struct GtkRunOptions {
    InvokeHandler invoke;
    std::shared_ptr<const AccessCheck> access;
    Assets assets;
    std::vector<std::string_view> global_api_scripts;
};

class GtkApp : public ::testing::Test {
  protected:
    GtkApp() = default;
    explicit GtkApp(tovrel::testing::XvfbOptions options) : display(std::move(options)) {}

    void SetUp() override {
        ASSERT_TRUE(display.ok()) << display.error();
        display.export_display();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const auto dir = home / name;
            std::filesystem::create_directories(dir);
            ::setenv(name, dir.c_str(), 1);
        }
        ::setenv("HOME", home.path().c_str(), 1);
        // No accessibility bus in a test session.
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }

    /// Builds the application, runs `scenario` beside its loop, and returns the exit code.
    int run(GtkRunOptions options, std::function<void(const AppHandle&)> scenario) {
        gtk::GtkOptions gtk_options;
        gtk_options.identifier = "test.tovrel.gtk";
        gtk_options.product_name = "Tovrel Test";
        gtk_options.executable = "/usr/bin/true";
        auto backend = gtk::open_gtk_backend(gtk_options);
        if (!backend) {
            ADD_FAILURE() << backend.error();
            return -1;
        }
        Builder builder(std::move(*backend));
        if (options.invoke) builder.invoke_handler(std::move(options.invoke));
        Context context;
        context.access_check = options.access;
        context.assets = std::move(options.assets);
        context.config.global_api = !options.global_api_scripts.empty();
        context.global_api_scripts = options.global_api_scripts;
        auto app = std::move(builder).build(std::move(context));
        if (!app) {
            ADD_FAILURE() << app.error();
            return -1;
        }
        const AppHandle handle = app->handle();
        std::thread driver([&] {
            scenario(handle);
            handle.exit(0);
        });
        const int code = app->run_return({});
        driver.join();
        return code;
    }

    tovrel::testing::XvfbDisplay display;
    tovrel::testing::TempDir home;
};

/// A script's value, waited for from a thread other than the main one.
inline EvalResult eval(const WebviewWindow& window, const std::string& script) {
    auto promise = std::make_shared<std::promise<EvalResult>>();
    auto future = promise->get_future();
    if (auto queued = window.eval_with_callback(
            script, [promise](EvalResult r) { promise->set_value(std::move(r)); });
        !queued) {
        return std::unexpected(queued.error());
    }
    if (future.wait_for(10s) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
}

/// Page loads as a window's handler saw them. The handler shares the record, so a load that ends
/// after the test body (the window outlives it) has somewhere to go.
class LoadLog {
  public:
    PageLoadHandler handler() {
        return [record = record_](const WebviewWindow&, const PageLoadEvent& event) {
            std::lock_guard lock(record->mutex);
            record->events.push_back(event);
        };
    }
    /// For failure messages.
    std::string text() const {
        std::string out;
        for (const auto& e : events()) {
            out += (e.phase == PageLoadPhase::Started ? "started " : "finished ") + e.url + " #" +
                   std::to_string(e.navigation_id) +
                   (e.outcome ? " outcome " + std::to_string(int(e.outcome->kind)) + " " +
                                    std::to_string(e.outcome->code) + " " + e.outcome->text
                              : std::string()) +
                   "\n";
        }
        return out;
    }
    std::vector<PageLoadEvent> events() const {
        std::lock_guard lock(record_->mutex);
        return record_->events;
    }
    /// The finished load of `url`, once there is one.
    std::optional<PageLoadEvent> finished(const std::string& url,
                                          std::chrono::milliseconds bound = 15s) const {
        std::optional<PageLoadEvent> found;
        eventually(
            [&] {
                for (const auto& e : events()) {
                    if (e.phase == PageLoadPhase::Finished && e.url == url) found = e;
                }
                return found.has_value();
            },
            bound);
        return found;
    }

  private:
    struct Record {
        std::mutex mutex;
        std::vector<PageLoadEvent> events;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace tovrel::framework::testing
