// Whatever the sidecar writes and however its output is cut into reads, the line reader never
// crashes, keeps only the unfinished line, and decodes the same events as from one whole read.
// Rejected lines go through the (normally disabled) redacted warning as well.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "ipc/ipc.hpp"

namespace ipc = tovrel::ipc;
namespace tlog = tovrel::log;

namespace {

class NullSink : public tlog::Sink {
  public:
    std::expected<void, std::string> write(std::string_view) override { return {}; }
};

const bool installed = tlog::install(std::make_shared<NullSink>(), tlog::Filter::everything());

std::vector<std::string> described(const std::vector<ipc::IpcEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(ipc::describe_ipc_event(e));
    return out;
}

// A command carrying texts the sidecar sent is one line that reads back as the same texts.
void check_echo(const ipc::IpcEvent& event) {
    const auto* navigate = std::get_if<ipc::event::BrowserNavigate>(&event);
    if (navigate == nullptr) return;
    const auto line = ipc::serialize_ipc_command(
        ipc::command::BrowserNavigationEvent{navigate->tab_id, navigate->url, "", false});
    if (!line || line->find('\n') != std::string::npos) __builtin_trap();
    const auto back = tovrel::json::parse(*line);
    if (!back || (*back)["tabId"] != navigate->tab_id || (*back)["url"] != navigate->url) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!installed || size < 1) return 0;
    // The first byte seeds the chunk sizes; the rest is the sidecar's output.
    std::uint32_t seed = data[0] * 2654435761u + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string whole_carry;
    const auto whole = described(ipc::parse_ipc_lines(whole_carry, stream));

    std::string carry;
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = 1 + (seed >> 16) % 17;
        const std::string_view chunk = stream.substr(at, length);
        at += chunk.size();
        auto events = ipc::parse_ipc_lines(carry, chunk);
        for (const auto& e : events) check_echo(e);
        for (auto& text : described(events)) pieces.push_back(std::move(text));
        // Only the text after the last line feed read so far stays behind.
        const std::size_t last_lf = stream.substr(0, at).rfind('\n');
        const std::size_t kept_from = last_lf == std::string_view::npos ? 0 : last_lf + 1;
        if (carry != stream.substr(kept_from, at - kept_from)) __builtin_trap();
    }
    if (pieces != whole || carry != whole_carry) __builtin_trap();
    return 0;
}
