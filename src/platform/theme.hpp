#pragma once
// Whether the desktop asks for dark colours, so that the tray can draw its icon to match.

namespace tovrel::platform {

class ThemePort {
  public:
    virtual ~ThemePort() = default;
    /// True only when the desktop positively asks for a dark theme; false on any failure.
    virtual bool prefers_dark() const = 0;
};

}  // namespace tovrel::platform
