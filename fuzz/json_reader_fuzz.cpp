// Whatever the reader accepts, the writers give back text that reads as the same value; and
// whatever the bytes, neither the whole-value reader nor the pull interface crashes or leaks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"

namespace json = tovrel::json;

namespace {

void check_round_trip(const json::Value& value, json::Layout layout) {
    const auto text = json::write(value, {.layout = layout});
    if (!text) __builtin_trap();  // everything read is UTF-8, so it must be writable
    const auto again = json::parse(*text, {.duplicates = json::Duplicates::Refuse});
    if (!again || *again != value) __builtin_trap();
}

// Walks the outermost container the way the sidecar decoders do.
void walk(std::string_view text) {
    json::Reader reader(text, {.duplicates = json::Duplicates::RefuseAtTopLevel});
    const auto kind = reader.peek();
    if (!kind) return;
    if (*kind == json::Kind::Object) {
        if (!reader.begin_object()) return;
        for (;;) {
            auto name = reader.next_member();
            if (!name || !*name || !reader.read_value()) return;
        }
    } else if (*kind == json::Kind::Array) {
        if (!reader.begin_array()) return;
        for (;;) {
            auto more = reader.next_element();
            if (!more || !*more || !reader.read_value()) return;
        }
    }
    (void)reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    walk(text);
    const auto value = json::parse(text, {.duplicates = json::Duplicates::LastWins});
    if (!value) return 0;
    check_round_trip(*value, json::Layout::Compact);
    check_round_trip(*value, json::Layout::Pretty);
    return 0;
}
