/*
 * Hands the TOVREL_RELAY_TOKEN_PREFIX macro to callers as a string view.
 */
#include "config/config.hpp"

namespace tovrel::config {

std::string_view relay_token_prefix() {
    return TOVREL_RELAY_TOKEN_PREFIX;
}

}  // namespace tovrel::config
