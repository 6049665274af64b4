#pragma once
// The text forms that a Windows launch needs: a command-line argument quoted for the C
// run-time's splitter, UTF-16 strings with their terminating NUL, and the error text that
// stands for a system error code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::sandbox {

/// The command between double quotes, escaped so that the MSVC run-time (and
/// CommandLineToArgvW) split it back into exactly one argument equal to `command`.
std::string quote_msvc_argument(std::string_view command);

/// UTF-16 code units of the UTF-8 text followed by one NUL unit.
std::vector<char16_t> to_wide_nul(std::string_view utf8);

/// A Windows error code as an HRESULT: its low 16 bits under the Win32 facility; zero and
/// values that already look like HRESULTs stay as they are.
std::uint32_t hresult_from_win32(std::uint32_t code);

/// "<message> (0x80070002)", the message without its trailing white space; only "0x80070002"
/// when the system has no message for the code.
std::string system_error_text(std::uint32_t code, const std::optional<std::string>& message);

}  // namespace tovrel::sandbox
