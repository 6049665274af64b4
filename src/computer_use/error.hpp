#pragma once
// The error of every computer-use operation. Its text is what the agent reads for a failed
// action, so each kind keeps a fixed prefix that peers may key on.

#include <cstdint>
#include <string>

namespace tovrel::computer_use {

struct ComputerUseError {
    enum class Kind : std::uint8_t {
        OutOfBounds,
        DisplayUnavailable,
        PermissionDenied,
        Unsupported,
        Interrupted,
        Backend,
    };

    Kind kind = Kind::Backend;
    /// The sentence of every kind but OutOfBounds; the action's name for Unsupported.
    std::string message;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static ComputerUseError out_of_bounds(std::int32_t x, std::int32_t y, std::uint32_t width,
                                          std::uint32_t height) {
        return {Kind::OutOfBounds, {}, x, y, width, height};
    }
    static ComputerUseError display_unavailable(std::string s) {
        return {Kind::DisplayUnavailable, std::move(s)};
    }
    static ComputerUseError permission_denied(std::string s) {
        return {Kind::PermissionDenied, std::move(s)};
    }
    static ComputerUseError unsupported(std::string name) {
        return {Kind::Unsupported, std::move(name)};
    }
    static ComputerUseError interrupted(std::string s) { return {Kind::Interrupted, std::move(s)}; }
    static ComputerUseError backend(std::string s) { return {Kind::Backend, std::move(s)}; }

    /// "permission denied: …", "interrupted: …" and so on.
    std::string text() const;

    friend bool operator==(const ComputerUseError&, const ComputerUseError&) = default;
};

}  // namespace tovrel::computer_use
