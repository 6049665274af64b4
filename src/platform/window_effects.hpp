#pragma once
// The desktop compositor's effects on one of our own windows: the backdrop, the corner shape,
// the border colour and the accent (a translucent blur behind the window). Where the desktop
// has none of these, the adapter does nothing and the window keeps its plain look.

#include <cstdint>
#include <expected>
#include <string>

namespace tovrel::platform {

/// Compositor attributes, by the numbers the compositor knows them by.
enum class WindowAttribute : std::uint32_t {
    CornerPreference = 33,
    BorderColor = 34,
    SystemBackdropType = 38,
};

/// The accent drawn behind a window: four 32-bit fields, in this order.
struct AccentPolicy {
    std::uint32_t accent_state = 0;
    std::uint32_t accent_flags = 0;
    /// Alpha, blue, green, red from the high byte down.
    std::uint32_t gradient_color = 0;
    std::uint32_t animation_id = 0;
    bool operator==(const AccentPolicy&) const = default;
};

class WindowEffects {
  public:
    virtual ~WindowEffects() = default;
    /// Sets one 4-byte attribute of the window with this native handle.
    virtual std::expected<void, std::string> set_attribute(std::uint64_t window,
                                                           WindowAttribute attribute,
                                                           std::uint32_t value) = 0;
    /// Sets the accent; false when the desktop offers no accent at all.
    virtual bool set_accent(std::uint64_t window, const AccentPolicy& policy) = 0;
};

}  // namespace tovrel::platform
