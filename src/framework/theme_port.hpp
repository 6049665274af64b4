#pragma once
// The theme the toolkit paints with, as the platform's theme port: the toolkit's settings follow
// the desktop's settings daemon as it changes them, where the settings file may say otherwise.

#include "framework/backend.hpp"
#include "platform/theme.hpp"

namespace tovrel::framework {

class ToolkitThemePort final : public platform::ThemePort {
  public:
    /// `backend` outlives the port (both belong to the application).
    explicit ToolkitThemePort(const Backend& backend) : backend_(&backend) {}
    bool prefers_dark() const override { return backend_->theme() == Theme::Dark; }

  private:
    const Backend* backend_;
};

}  // namespace tovrel::framework
