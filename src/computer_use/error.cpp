/*
 * Turns an error into the sentence the agent reads: a fixed prefix for the kind, then the message.
 */
#include "computer_use/error.hpp"

#include <fmt/format.h>

namespace tovrel::computer_use {

std::string ComputerUseError::text() const {
    switch (kind) {
        // Built from the numbers alone; message plays no part here.
        case Kind::OutOfBounds:
            return fmt::format("coordinates ({}, {}) are outside display bounds ({}x{})", x, y,
                               width, height);
        case Kind::DisplayUnavailable:
            return "display unavailable: " + message;
        case Kind::PermissionDenied:
            return "permission denied: " + message;
        case Kind::Unsupported:
            return "action not supported on this backend: " + message;
        case Kind::Interrupted:
            return "interrupted: " + message;
        case Kind::Backend:
            return "backend error: " + message;
    }
    // Reached only if kind holds a value outside the enum.
    return message;
}

}  // namespace tovrel::computer_use
