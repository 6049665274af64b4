// URL patterns and label globs of the command access check. Patterns are matched against the
// parsed URL's components, so "http://127.0.0.1:80@evil.example/" (host evil.example) or
// "http://127.0.0.1.evil.example/" can never pass for a loopback page.
#include <algorithm>
#include <string>

#include "base/url.hpp"
#include "base/url/encoding.hpp"

namespace tovrel::url {
namespace {

using Component = std::optional<std::string>;

std::unexpected<std::string> pattern_error(std::string_view pattern, std::string_view why) {
    return std::unexpected("invalid URL pattern \"" + std::string(pattern) +
                           "\": " + std::string(why));
}

// Characters that carry meaning in the URL Pattern syntax (groups, modifiers, regular
// expressions, escapes). A literal holding one is beyond what this matcher understands, and
// reading it as plain text could admit or refuse other URLs than the standard would.
bool has_pattern_syntax(std::string_view text, std::string_view allowed = {}) {
    return std::any_of(text.begin(), text.end(), [&](char c) {
        return std::string_view("*(){}+\\:").find(c) != std::string_view::npos &&
               allowed.find(c) == std::string_view::npos;
    });
}

bool is_scheme(std::string_view s) {
    if (s.empty() || !detail::is_ascii_alpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '+' || c == '-' ||
               c == '.';
    });
}

// An unset pattern component accepts any value. A set but empty one accepts only an empty value,
// which is how the default port is expressed.
bool component_matches(const Component& pattern, std::string_view value) {
    return !pattern || *pattern == value;
}

}  // namespace

// Splits the pattern by hand from left to right, then passes literal parts through the URL
// parser's own functions, so that matches() can compare plain strings. A component that is left
// unset is a wildcard.
std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
    UrlPattern out;
    out.source_ = std::string(pattern);

    const std::size_t scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos) {
        return pattern_error(pattern, "expected a scheme followed by \"://\"");
    }
    const std::string_view scheme = pattern.substr(0, scheme_end);
    if (scheme != "*") {
        if (!is_scheme(scheme)) return pattern_error(pattern, "invalid scheme");
        std::string lowered;
        for (const char c : scheme) lowered.push_back(detail::ascii_lower(c));
        out.protocol_ = lowered;
    }
    // Literal hosts and paths are canonicalised the way the URL parser would write them; a
    // wildcard scheme canonicalises as a special one.
    const std::string canonical_scheme = out.protocol_.value_or("http");
    const bool special = is_special_scheme(canonical_scheme);

    std::string_view rest = pattern.substr(scheme_end + 3);
    // find_first_of() gives npos when nothing follows the authority; min() turns that into the
    // full length, which remove_prefix() needs.
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);

    // The last "@" ends the credentials, as in the URL parser. Without one, user name and password
    // stay unset and match any, and "user@" alone leaves the password open.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const std::size_t colon = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, colon);
        if (user != "*") {
            if (has_pattern_syntax(user)) return pattern_error(pattern, "unsupported username");
            out.username_ = detail::percent_encode(user, detail::EncodeSet::Userinfo);
        }
        if (colon != std::string_view::npos) {
            const std::string_view password = userinfo.substr(colon + 1);
            if (password != "*") {
                if (has_pattern_syntax(password)) {
                    return pattern_error(pattern, "unsupported password");
                }
                out.password_ = detail::percent_encode(password, detail::EncodeSet::Userinfo);
            }
        }
    }

    // For a bracketed host the search starts at the "]", so "[::1]:8080" is split at the colon
    // before 8080 and not inside the address.
    const std::size_t port_start =
        authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
    const std::string_view hostname = authority.substr(0, port_start);
    if (hostname.empty()) return pattern_error(pattern, "missing hostname");
    if (hostname != "*") {
        if (has_pattern_syntax(hostname, hostname.starts_with('[') ? ":" : "")) {
            return pattern_error(pattern, "unsupported hostname");
        }
        auto host = parse_host(hostname, special);
        if (!host) return pattern_error(pattern, host.error());
        out.hostname_ = host->serialize();
    }

    // Without a port the pattern means the scheme's default port, as a URL without one does.
    out.port_ = std::string();
    if (port_start != std::string_view::npos) {
        const std::string_view port = authority.substr(port_start + 1);
        if (port == "*") {
            out.port_.reset();
        } else if (!port.empty()) {
            // The order matters: std::stoul throws on text that isn't a number or is too large,
            // and the length and digit tests before it rule out both.
            if (port.size() > 5 || !std::all_of(port.begin(), port.end(), detail::is_ascii_digit) ||
                std::stoul(std::string(port)) > 65535) {
                return pattern_error(pattern, "invalid port");
            }
            const auto number = static_cast<std::uint16_t>(std::stoul(std::string(port)));
            if (default_port(canonical_scheme) != number) out.port_ = std::to_string(number);
        }
    }

    std::string_view path = rest, search, hash;
    // The fragment is cut off first because it may contain a "?": "/a#b?c" has the fragment "b?c"
    // and no query.
    if (const std::size_t h = path.find('#'); h != std::string_view::npos) {
        hash = path.substr(h + 1);
        path = path.substr(0, h);
    }
    if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
        search = path.substr(q + 1);
        path = path.substr(0, q);
    }
    if (has_pattern_syntax(path, path == "*" ? "*" : "") ||
        has_pattern_syntax(search, search == "*" ? "*" : "") ||
        has_pattern_syntax(hash, hash == "*" ? "*" : "")) {
        return pattern_error(pattern, "unsupported path, query or fragment");
    }
    const bool literal_path = !path.empty() && path != "/" && path != "*";
    const bool literal_search = !search.empty() && search != "*";
    const bool literal_hash = !hash.empty() && hash != "*";
    if (literal_path || literal_search || literal_hash) {
        // The host "h" is a placeholder that lets the parser normalise the rest: "/a/../b" comes
        // back as "/b". "?" and "#" are always added, so query() and fragment() hold values and
        // can be dereferenced below. The path is empty or starts with "/", so it can't run into
        // the host.
        const auto sample = url::parse(canonical_scheme + "://h" + std::string(path) + "?" +
                                       std::string(search) + "#" + std::string(hash));
        if (!sample) return pattern_error(pattern, sample.error());
        if (literal_path) out.pathname_ = sample->pathname();
        if (literal_search) out.search_ = *sample->query();
        if (literal_hash) out.hash_ = *sample->fragment();
    }
    return out;
}

// All components must agree. A missing query or fragment counts as an empty one.
bool UrlPattern::matches(const Url& url) const {
    return component_matches(protocol_, url.scheme()) &&
           component_matches(username_, url.username()) &&
           component_matches(password_, url.password()) &&
           component_matches(hostname_, url.hostname()) && component_matches(port_, url.port()) &&
           component_matches(pathname_, url.pathname()) &&
           component_matches(search_, url.query().value_or("")) &&
           component_matches(hash_, url.fragment().value_or(""));
}

// The whole label must match. With "a*bc" and "abbc", the star first takes nothing and "c" fails
// against the second "b"; the star then takes one "b" and the rest fits. An empty pattern matches
// only an empty label.
bool LabelGlob::matches(std::string_view label) const {
    // Greedy matching that, on a mismatch, lets the last "*" swallow one more character.
    const std::string_view p = pattern_;
    std::size_t pi = 0, li = 0;
    std::optional<std::size_t> star_p;
    std::size_t star_l = 0;
    while (li < label.size()) {
        // Tested before the literal comparison, so a "*" in the pattern is a wildcard even where
        // the label has a "*" too.
        if (pi < p.size() && p[pi] == '*') {
            star_p = pi++;
            star_l = li;
        } else if (pi < p.size() && p[pi] == label[li]) {
            ++pi;
            ++li;
        } else if (star_p) {
            // Only the latest star is retried: what came before it already matched using as little
            // of the label as possible, so giving earlier stars more couldn't help.
            pi = *star_p + 1;
            li = ++star_l;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Stars left at the end match nothing and were skipped; any other leftover means the label was
    // too short.
    return pi == p.size();
}

}  // namespace tovrel::url
