/*
 * Gathers what the host tells about itself, its platform word, capability ids and versions, and
 * puts it into two forms: environment variables and a script that defines a frozen global in the
 * page. Both forms are made from the same HostDisclosure, so they agree when given the same one.
 * Versions pass through a filter first, and one that cannot be read is logged and left out while
 * the rest is still disclosed.
 */
#include "disclosure/disclosure.hpp"

#include <fmt/format.h>

#include "admission/admission.hpp"
#include "base/log.hpp"

namespace tovrel::disclosure {

namespace {

// Capability ids and version texts are ASCII; a stray invalid byte must still not throw out
// of a function that cannot fail.
std::string compact(const json::Value& value) {
    // An indent of -1 keeps the text on one line. The false leaves non-ASCII characters as they
    // are, so line separators can still occur in the result and the script builder has to escape
    // them itself.
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

// The map's order makes the text the same for equal contents; an empty map gives "{}".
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

// A version for which dotted_version yields nothing has no key at all, so readers must test for
// the key and not for an empty string.
std::map<std::string, std::string> versions_record(const std::optional<std::string>& webview,
                                                   const std::optional<std::string>& os) {
    std::map<std::string, std::string> out;
    if (auto v = admission::dotted_version(webview)) out["webview"] = std::move(*v);
    if (auto v = admission::dotted_version(os)) out["os"] = std::move(*v);
    return out;
}

// The two reads are independent: if one fails, a warning is logged and the other version is still
// recorded. The platform serves only the wording of the log.
std::map<std::string, std::string> read_host_versions(std::string_view platform,
                                                      const platform::HostInfoPort& info) {
    std::optional<std::string> webview;
    if (auto read = info.webview_version()) {
        webview = std::move(*read);
    } else {
        LOG_WARN(
            kLogTarget,
            fmt::format("admission: webview version unreadable ({}); not disclosed", read.error()));
    }
    std::optional<std::string> os;
    if (auto read = info.os_version()) {
        os = std::move(*read);
    } else {
        LOG_WARN(kLogTarget,
                 fmt::format("admission: {}; {}:os not disclosed", read.error(), platform));
    }
    return versions_record(webview, os);
}

HostDisclosure build_host_disclosure(std::string_view platform,
                                     const platform::HostInfoPort& info) {
    const auto lists = capability_lists(platform);
    HostDisclosure out{std::string(platform), capability_ids(platform, lists), {}};
    out.versions = read_host_versions(platform, info);
    return out;
}

// The facts object is used twice, for the platform word and as the port the versions are read
// from.
HostDisclosure build_host_disclosure(const platform::SystemFacts& facts) {
    return build_host_disclosure(facts.os_word(), facts);
}

std::vector<std::pair<std::string, std::string>> host_env_vars(const HostDisclosure& disclosure) {
    // nlohmann's object keeps its keys in std::map order, which is ascending byte order.
    return {
        {"TOVREL_HOST_PLATFORM", disclosure.platform},
        {"TOVREL_HOST_CAPABILITIES", compact(json::Value(disclosure.capabilities))},
        {"TOVREL_HOST_VERSIONS", compact(json::Value(disclosure.versions))},
    };
}

std::string native_capabilities_script(const HostDisclosure& disclosure) {
    json::Value data = json::Value::object();
    data["native"] = disclosure.capabilities;
    data["platform"] = disclosure.platform;
    // Created before the loop so that the page finds an object under runtime even when no version
    // was disclosed.
    data["runtime"] = json::Value::object();
    for (const auto& [name, version] : disclosure.versions) data["runtime"][name] = version;
    // The writer escapes quotation marks, reverse solidi and control characters; the line
    // separators are escaped on top, since the text becomes part of a script.
    const std::string text = json::escape_line_separators(compact(data));
    // Doubled braces print as single ones, and the JSON goes in as an argument, so its own braces
    // are not read as format fields. Object.freeze is shallow, hence the separate calls for native
    // and runtime. Should the script run twice in one page, the second definition throws because
    // the property is not configurable; the catch swallows that and the first value stays.
    return fmt::format(
        "(function(){{var d={};Object.freeze(d.native);Object.freeze(d.runtime);try{{Object."
        "defineProperty(window,'{}',{{value:Object.freeze(d),writable:false,configurable:false,"
        "enumerable:false}});}}catch(e){{}}}})();",
        text, kPageGlobal);
}

}  // namespace tovrel::disclosure
