// Whatever a link holds, the script that hands it to the page is one line with exactly the
// literals it should have: no value can close a literal early or start another statement.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "lib/launches/launches.hpp"
#include "window/internal.hpp"

namespace lib = tovrel::lib;
namespace window = tovrel::window;

namespace {

// Quotation marks outside a backslash escape; a line terminator of any script engine traps.
int unescaped_quotes(std::string_view script) {
    int quotes = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (c == '\n' || c == '\r') __builtin_trap();
        if (script.substr(i).starts_with("\xE2\x80\xA8") ||
            script.substr(i).starts_with("\xE2\x80\xA9")) {
            __builtin_trap();
        }
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            ++quotes;
        }
    }
    return quotes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (const auto name = lib::parse_hub_install_name(in); name && name->size() > in.size()) {
        __builtin_trap();
    }
    std::string link(lib::kLinkPrefix);
    link += "hub/install/";
    link += in;
    const auto request = lib::parse_hub_install_link(in.starts_with(lib::kLinkPrefix) ? in : link);
    if (!request) return 0;
    if (request->package_id.empty()) __builtin_trap();
    const std::string script = window::hub_install_script(*request);
    if (!tovrel::text::is_valid_utf8(script)) __builtin_trap();
    if (unescaped_quotes(script) != (request->name ? 8 : 4)) __builtin_trap();
    return 0;
}
