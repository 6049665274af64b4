#pragma once
// The system's text clipboard, as the parts below the framework need it: dictated text that
// cannot be typed is left there for the user to paste.

#include <expected>
#include <string>
#include <string_view>

namespace tovrel::platform {

class ClipboardPort {
  public:
    virtual ~ClipboardPort() = default;
    /// Replaces the clipboard's content with `text`. The error says why it could not.
    /// Callable from any thread.
    virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

}  // namespace tovrel::platform
