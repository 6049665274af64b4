/*
 * Pure conversions for command lines, wide strings and error codes; each result depends on the
 * arguments alone.
 */
#include "windows_text.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrel::sandbox {

std::string quote_msvc_argument(std::string_view command) {
    // Byte by byte is character by character here: '\\' and '"' never occur inside a UTF-8
    // multi-byte sequence.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : command) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // The loop has already written the run once, so this brings n backslashes to 2n+1
            // before the quote: a\"b becomes a\\\"b.
            out.append(backslashes + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out.push_back(c);
    }
    out.append(backslashes, '\\');
    out.push_back('"');
    return out;
}

std::vector<char16_t> to_wide_nul(std::string_view utf8) {
    const std::u16string units = text::utf8_to_utf16(utf8);
    std::vector<char16_t> out(units.begin(), units.end());
    out.push_back(u'\0');
    return out;
}

std::uint32_t hresult_from_win32(std::uint32_t code) {
    // Read as signed, a failure HRESULT such as 0x80070005 is negative and passes through, so
    // converting twice changes nothing.
    if (static_cast<std::int32_t>(code) <= 0) return code;
    return (code & 0xFFFFu) | 0x80070000u;
}

std::string system_error_text(std::uint32_t code, const std::optional<std::string>& message) {
    if (message) {
        const std::string_view trimmed = text::trim_end(*message);
        if (!trimmed.empty()) return fmt::format("{} (0x{:08X})", trimmed, code);
    }
    return fmt::format("0x{:08X}", code);
}

}  // namespace tovrel::sandbox
