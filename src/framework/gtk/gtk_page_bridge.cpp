// The page bridge: the scripts that give a page its channel to the program, the messages that
// come over it, the answers and scripts that go back.

#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include "base/json.hpp"
#include "framework/gtk/gtk_backend_impl.hpp"

namespace tovrel::framework::gtk {

namespace {

// The text is a format string, so the script's own braces are doubled, and the event name goes in
// as a quoted literal that must match the one in `bridge_forward_script`. `String(text)` makes the
// detail a string, the only kind the listener passes on. The property is frozen and not
// configurable, so that later page scripts cannot swap the channel, and a second run in the same
// window returns early.
std::string bridge_channel_script(const std::string& event_name) {
    // The page's half: posting dispatches an event on the top document, which only the
    // private world's listener (top frame only) forwards to the program.
    return fmt::format(R"JS((function () {{
  "use strict";
  if (window.top !== window || window.__TOVREL_IPC__) return;
  const doc = document;
  const post = function (text) {{
    doc.dispatchEvent(new CustomEvent({0}, {{ detail: String(text) }}));
  }};
  Object.defineProperty(window, "__TOVREL_IPC__", {{
    value: Object.freeze({{ postMessage: post }}),
    enumerable: false, configurable: false, writable: false,
  }});
}})();)JS",
                       json::script_literal(event_name));
}

// The private world's half: it alone can reach the message handler.
std::string bridge_forward_script(const std::string& event_name) {
    // The handler's name goes in bare after a dot, so `kBridgeHandler` must be a valid script
    // identifier. The handler is looked up once when the script starts, so it has to be registered
    // for the private world before a document loads.
    return fmt::format(R"JS((function () {{
  "use strict";
  const handler = window.webkit.messageHandlers.{1};
  document.addEventListener({0}, function (event) {{
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  }}, true);
}})();)JS",
                       json::script_literal(event_name), kBridgeHandler);
}

}  // namespace

// Callable from any thread, since the work is posted. The task carries the label, not a record
// pointer: the window may be closed before the task runs, and the lookup then finds nothing.
void GtkBackend::deliver_answer(const std::string& label, std::uint64_t load, std::uint64_t call_id,
                                bool ok, std::string json) {
    main_->post([this, label, load, call_id, ok, json = std::move(json)] {
        auto* rec = find(label);
        // A later document may have the same callback ids: the answer is not its to see.
        if (rec == nullptr || rec->document.load != load) return;
        // The answer goes in as a script expression, so `json` must be a complete JSON text: call
        // 7 with {"a":1} becomes answer(7,true,{"a":1}). The leading checks make the script do
        // nothing in a page without the API.
        const std::string script =
            fmt::format("window.__TOVREL__&&window.__TOVREL__.core.answer({},{},{});", call_id,
                        ok ? "true" : "false", json::escape_line_separators(json));
        // Runs in the page's own world, where the API lives. With no callback given, a script
        // error here is not reported.
        webkit_web_view_evaluate_javascript(rec->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

void GtkBackend::add_page_scripts(WebKitUserContentManager* content,
                                  const WebviewWindowDescription& d) {
    auto add = [&](const std::string& source, bool top_only, const char* world) {
        const auto frames =
            top_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
        // At document start the scripts run ahead of the page's own, so the page finds the API
        // ready.
        const auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* script =
            world != nullptr
                ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, nullptr,
                                                   nullptr)
                : webkit_user_script_new(source.c_str(), frames, when, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The manager keeps its own reference; this gives back the one from creation.
        webkit_user_script_unref(script);
    };
    // Order: the channel, the global API over it, then the window's own scripts.
    if (auto* host = host_.load(); d.command_bridge && host != nullptr) {
        // The listener goes in before the channel, so a message posted by any later script already
        // has someone to forward it.
        add(bridge_forward_script(event_name_), true, kBridgeWorld);
        add(bridge_channel_script(event_name_), true, nullptr);
        for (const auto& api : host->bridge_scripts()) add(api, true, nullptr);
    }
    // Added with or without the bridge. A script not limited to the main frame also runs in
    // subframes, where the channel does not exist.
    for (const auto& init : d.initialization_scripts) {
        add(init.script, init.main_frame_only, nullptr);
    }
}

// `data` is the window's record, which has to outlive the signal connection. The message goes on
// with the document the record holds at that moment, which lets an answer be matched to its load
// later. Values other than strings are dropped.
void GtkBackend::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer data) {
    auto* rec = static_cast<WindowRecord*>(data);
    auto* host = rec->backend->host_.load();
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (host == nullptr || !jsc_value_is_string(value)) return;
    GFreeString text(jsc_value_to_string(value));
    host->page_message(rec->label, text.str(), rec->document);
}

// Must be called on the main thread, as nothing is posted here. With a callback, `EvalData` passes
// through the engine as user data and the completion handler takes it back, so it is freed on both
// the failure and the success path. The handler does not use `rec`, which may be gone by then.
// Without a callback the result is discarded.
void GtkBackend::evaluate(WindowRecord* rec, const std::string& script, EvalCallback on_result) {
    auto* data = on_result ? new EvalData{std::move(on_result)} : nullptr;
    webkit_web_view_evaluate_javascript(
        rec->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
        data == nullptr ? nullptr
                        : +[](GObject* source, GAsyncResult* result, gpointer user) {
                              std::unique_ptr<EvalData> d(static_cast<EvalData*>(user));
                              GError* error = nullptr;
                              JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                  WEBKIT_WEB_VIEW(source), result, &error);
                              if (value == nullptr) {
                                  std::string text = error != nullptr && error->message
                                                         ? error->message
                                                         : "the script failed";
                                  // The message was copied above, since clearing the error frees
                                  // it.
                                  g_clear_error(&error);
                                  d->on_result(std::unexpected(std::move(text)));
                                  return;
                              }
                              // Undefined has no JSON form, and the conversion can also yield no
                              // text; both are reported as null. Other results arrive as JSON: 1+1
                              // gives 2, and a string keeps its quotes.
                              std::string json = "null";
                              if (!jsc_value_is_undefined(value)) {
                                  GFreeString text(jsc_value_to_json(value, 0));
                                  if (text.text != nullptr) json = text.str();
                              }
                              g_object_unref(value);
                              d->on_result(std::move(json));
                          },
        data);
}

}  // namespace tovrel::framework::gtk
