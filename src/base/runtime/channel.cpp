/*
 * Maps channel errors to fixed phrases; the views point at string literals, so they stay valid for
 * the whole program.
 */
#include "base/runtime/channel.hpp"

namespace tovrel::runtime {

std::string_view describe(SendError error) {
    switch (error) {
        case SendError::Full:
            return "the channel is full";
        case SendError::Timeout:
            return "timed out waiting for room in the channel";
        case SendError::Stopped:
            return "stopped while waiting for room in the channel";
        case SendError::Closed:
            return "the receiver is gone";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new enumerator lacks a case.
    return "unknown";
}

std::string_view describe(RecvError error) {
    switch (error) {
        case RecvError::Empty:
            return "the channel is empty";
        case RecvError::Timeout:
            return "timed out waiting for a value";
        case RecvError::Stopped:
            return "stopped while waiting for a value";
        case RecvError::Closed:
            return "every sender is gone";
    }
    return "unknown";
}

}  // namespace tovrel::runtime
