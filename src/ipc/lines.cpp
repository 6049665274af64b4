#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "ipc/ipc.hpp"

namespace tovrel::ipc {

namespace {

constexpr std::string_view kTarget = "tovrel_lib::ipc";

std::string chars_count(std::string_view text) {
    return fmt::format("<{} chars>", text::count_scalars(text));
}

// The copy of a rejected line that may be logged: never its strings, which may hold the relay
// session secret or the user's text, only their lengths.
std::string loggable_copy(std::string_view line) {
    auto value = json::parse(
        line, json::ReadOptions{.max_depth = 127, .duplicates = json::Duplicates::LastWins});
    if (!value) return chars_count(line);
    // A textual `type` is kept to show which event was refused; any other kind is redacted
    // like the rest, since it may carry whatever the sender put there.
    std::optional<json::Value> type;
    if (value->is_object()) {
        if (auto it = value->find("type"); it != value->end() && it->is_string()) type = *it;
    }
    redact_json_strings(*value);
    if (type) (*value)["type"] = std::move(*type);
    auto written = json::write(*value);
    return written ? std::move(*written) : chars_count(line);
}

void report_rejected(std::string_view line, const std::string& error) {
    if (!log::enabled(log::Level::Warn, kTarget)) return;
    const std::string message =
        fmt::format("Failed to parse IPC event: {} \u2014 line: {}", error, loggable_copy(line));
    log::emit(log::Level::Warn, kTarget, message);
}

}  // namespace

std::optional<IpcEvent> read_ipc_line(std::string_view line) {
    // The decoder takes text; a line of other bytes shows only its length, as nothing of it
    // can be trusted.
    if (!text::is_valid_utf8(line)) {
        if (log::enabled(log::Level::Warn, kTarget)) {
            log::emit(log::Level::Warn, kTarget,
                      fmt::format("Failed to parse IPC event: line is not valid UTF-8 \u2014 "
                                  "line: <{} bytes>",
                                  line.size()));
        }
        return std::nullopt;
    }
    line = text::trim(line);
    if (line.empty()) return std::nullopt;
    auto event = parse_ipc_event(line);
    if (!event) {
        report_rejected(line, event.error());
        return std::nullopt;
    }
    return std::move(*event);
}

std::vector<IpcEvent> parse_ipc_lines(std::string& carry, std::string_view chunk) {
    std::vector<IpcEvent> events;
    // The text kept from earlier calls holds no line feed, so only the new text is searched:
    // a long line arriving in many small chunks costs linear time, not quadratic.
    std::size_t search_from = carry.size();
    carry.append(chunk);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = carry.find('\n', search_from);
        if (end == std::string::npos) break;
        const std::string_view line = std::string_view(carry).substr(start, end - start);
        start = end + 1;
        search_from = start;
        if (auto event = read_ipc_line(line)) events.push_back(std::move(*event));
    }
    // The consumed lines leave the buffer in one move, whatever their number.
    carry.erase(0, start);
    return events;
}

void redact_json_strings(nlohmann::json& value) {
    // Iterative, so that a value nested arbitrarily deep cannot exhaust the stack.
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            *v = chars_count(v->get_ref<const std::string&>());
        } else if (v->is_array() || v->is_object()) {
            for (auto& item : *v) pending.push_back(&item);
        }
    }
}

}  // namespace tovrel::ipc
