// The pebble's context end to end: a real window with a hostile title under openbox, the X11
// adapter, and a real webview page that listens for the context event and hands back what it
// received.

#include <unistd.h>

#include "desktop_context/desktop_context.hpp"
#include "framework/gtk/gtk_fixture.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/window_fixture.hpp"

namespace tovrel::desktop_context {
namespace {

using framework::testing::GtkApp;
using tovrel::testing::eventually;

// The side panel as a plain webview window of this process.
class WebviewPanel final : public PebblePanel {
  public:
    explicit WebviewPanel(framework::WebviewWindow window) : window_(std::move(window)) {}
    // A window without a native handle is reported as 0.
    WindowHandle side_panel() const override { return window_.native_handle().value_or(0); }
    // 1000 permille is a scale of 1. This and the fixed answers below keep the update from being
    // held back by panel state.
    std::uint32_t scale_permille() const override { return 1000; }
    bool gate_open() const override { return true; }
    bool pebble_active() const override { return true; }
    bool radial_menu_open() const override { return false; }
    void clear_dragging() override {}
    // The result of the script is dropped here; a script that fails shows up later as a page that
    // received nothing.
    void evaluate_script(const std::string& script) override { (void)window_.eval(script); }

  private:
    framework::WebviewWindow window_;
};

class PebblePage : public GtkApp {};

TEST_F(PebblePage, TheListenerReceivesExactlyTheContextOfTheWindowUnderThePebble) {
    // Characters that could break a script built around the title: a quote, a backslash, a closing
    // script tag, a line separator (a line end in older JavaScript) and an emoji that takes two
    // UTF-16 units.
    const std::string title = "Quote \" back \\ </script> \u2028 line \U0001F600 end";
    const std::string description =
        nlohmann::json::array(
            {{{"title", title}, {"x", 300}, {"y", 200}, {"width", 400}, {"height", 300}}})
            .dump();
    // The window belongs to another process, so it is not taken for one of this process's own
    // windows, whose pid is passed to the update below.
    testing::WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(), description);
    ASSERT_TRUE(fixture.ok());
    const auto target = display.wait_for_window({.title = title, .class_name = ""});
    ASSERT_TRUE(target);

    run({}, [&](const framework::AppHandle& app) {
        framework::WebviewWindowDescription d;
        d.label = "sidepanel";
        d.title = "Pebble";
        d.url = framework::ExternalUrl{"about:blank"};
        d.inner_size = framework::LogicalSize{56, 56};
        d.position = framework::LogicalPosition{900, 700};
        auto window = app.create_webview_window(d);
        ASSERT_TRUE(window) << window.error();
        ASSERT_TRUE(display.wait_for_window({.title = "Pebble", .class_name = ""}));
        // Evaluation can fail while the page is still loading, so it is retried. The script may
        // therefore run more than once; the __listening flag prevents a second listener, which
        // would record the event twice.
        ASSERT_TRUE(eventually([&] {
            return framework::testing::eval(*window,
                                            "window.__got = window.__got || [];"
                                            "if (!window.__listening) { window.__listening = true;"
                                            " addEventListener('tovrel:desktop-pebble-context',"
                                            " e => __got.push(e.detail)); }"
                                            "true")
                .has_value();
        }));

        platform::linux_os::X11Desktop desktop(display.name());
        WebviewPanel panel(*window);
        // The update sends nothing while the panel's window is not showing, so wait for it first.
        ASSERT_TRUE(display.wait_until([&] { return desktop.is_visible(panel.side_panel()); }));
        PebbleContextState state;
        // The point lies inside the fixture, which starts at (300, 200) and is 400 by 300, and
        // away from the panel at (900, 700). No automation client is given.
        update_pebble_context({desktop, panel, nullptr}, state,
                              static_cast<std::uint32_t>(::getpid()), ScreenPoint{350, 250},
                              PebbleProbeAction::Inspect, false);

        std::string received;
        ASSERT_TRUE(eventually([&] {
            auto r = framework::testing::eval(*window, "JSON.stringify(__got)");
            if (!r) return false;
            // The evaluation result is itself JSON holding a string, so this parse unwraps the
            // string; its content is parsed again for the comparison.
            received = nlohmann::json::parse(*r).get<std::string>();
            return received != "[]";
        })) << received;

        // The window manager adds a frame, so the bounds are read from the desktop instead of
        // taken from the requested size.
        const auto bounds = desktop.window_rect(*target).value();
        // An array of one entry: a second event would fail the comparison too.
        const nlohmann::json expected = nlohmann::json::array({{
            {"appName", "x11-window-fixture"},
            {"bundleIdentifier", "x11-window-fixture"},
            {"matchedPintarroApp", nullptr},
            {"ownerPID", fixture.pid()},
            {"pointedByPebble", true},
            {"screenX", 350},
            {"screenY", 250},
            {"suggestedContextTools", {"computer_use"}},
            {"surfaceKind", "desktop-app"},
            {"windowBounds",
             {{"height", bounds.height},
              {"width", bounds.width},
              {"x", bounds.left},
              {"y", bounds.top}}},
            {"windowTitle", title},
        }});
        EXPECT_EQ(nlohmann::json::parse(received), expected) << received;
        EXPECT_GT(bounds.width, 400);  // the frame is part of it
    });
}

}  // namespace
}  // namespace tovrel::desktop_context
