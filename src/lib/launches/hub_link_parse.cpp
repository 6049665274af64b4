// Reading a hub link needs nothing but text: kept apart so that the fuzz target builds it alone.
#include "base/text.hpp"
#include "base/url.hpp"
#include "lib/launches/launches.hpp"

namespace tovrel::lib {

namespace {

// Gives at least one part and keeps empty ones: "a//b" split at '/' is "a", "", "b". The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = text.find(at);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        text.remove_prefix(pos + 1);
    }
}

}  // namespace

std::optional<std::string> parse_hub_install_name(std::string_view query) {
    for (const auto piece : split(query, '&')) {
        const auto eq = piece.find('=');
        // Keys are compared undecoded and in exact case. The first match ends the search even when
        // its value is empty, so "name=" gives an empty string, not none.
        if (eq == std::string_view::npos || piece.substr(0, eq) != "name") continue;
        const auto raw = piece.substr(eq + 1);
        // Decoding comes after the split, so an escaped separator stays in the value:
        // "name=a%26b&x=1" gives "a&b".
        std::string decoded = url::form_decode(raw);
        if (text::is_valid_utf8(decoded)) return decoded;
        return std::string(raw);
    }
    return std::nullopt;
}

std::optional<window::HubInstallRequest> parse_hub_install_link(std::string_view link) {
    if (!link.starts_with(kLinkPrefix)) return std::nullopt;
    std::string_view rest = link.substr(kLinkPrefix.size());
    std::optional<std::string_view> query;
    // The query is cut off first, so that slashes inside it do not count as path segments.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const auto segments = split(rest, '/');
    // Only "hub" may vary in letter case. Segments after the id are ignored: "hub/install/abc/x"
    // asks for "abc", and the id is taken as written, without decoding.
    if (segments.size() < 3 || text::ascii_lowercase(segments[0]) != "hub" ||
        segments[1] != "install" || segments[2].empty()) {
        return std::nullopt;
    }
    window::HubInstallRequest request{std::string(segments[2]), std::nullopt};
    if (query) request.name = parse_hub_install_name(*query);
    return request;
}

}  // namespace tovrel::lib
