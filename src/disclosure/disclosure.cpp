#include "disclosure/disclosure.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace tovrel::disclosure {

namespace {

// Capability ids and version texts are ASCII; a stray invalid byte must still not throw out
// of a function that cannot fail.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string versions_debug(const std::map<std::string, std::string>& versions) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, version] : versions) {
        if (!first) out += ", ";
        first = false;
        out += log::quote(name) + ": " + log::quote(version);
    }
    return out + "}";
}

HostDisclosure build_host_disclosure(const platform::SystemFacts& facts) {
    return HostDisclosure{facts.os_word(), {}, {}};
}

Globals& globals() {
    static Globals instance;
    return instance;
}

void reset_globals_for_tests() {
    std::lock_guard lock(globals().mutex);
    globals().host.reset();
}

void set_host_disclosure(HostDisclosure disclosure) {
    bool kept_first = false;
    {
        std::lock_guard lock(globals().mutex);
        if (globals().host) {
            kept_first = true;
        } else {
            globals().host = std::move(disclosure);
        }
    }
    if (kept_first) {
        LOG_WARN(kLogTarget, "admission: host disclosure was already set; keeping the first");
    }
}

std::optional<HostDisclosure> host_disclosure() {
    std::lock_guard lock(globals().mutex);
    return globals().host;
}

std::vector<std::pair<std::string, std::string>> host_env_vars(const HostDisclosure& disclosure) {
    // nlohmann's object keeps its keys in std::map order, which is ascending byte order.
    return {
        {"TOVREL_HOST_PLATFORM", disclosure.platform},
        {"TOVREL_HOST_CAPABILITIES", compact(nlohmann::json(disclosure.capabilities))},
        {"TOVREL_HOST_VERSIONS", compact(nlohmann::json(disclosure.versions))},
    };
}

}  // namespace tovrel::disclosure
