#pragma once
// URLs as a browser engine reads them (the WHATWG URL Standard), so that a URL judged here is
// judged the same way by the webview that loads it; plus the URL patterns and label globs of the
// command access check. Every decision about a URL is taken on the parsed components, never on
// the raw text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::url {

/// A parsed host. Domains are ASCII (IDNA applied) and lower case; opaque hosts (non-special
/// schemes) keep their case, with what is not printable ASCII percent-encoded.
struct Host {
    enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
    Kind kind = Kind::Empty;
    std::string name;                     // Domain and Opaque only
    std::uint32_t ipv4 = 0;               // Ipv4 only
    std::array<std::uint16_t, 8> ipv6{};  // Ipv6 only

    /// The serialised host: a name, dotted decimal, or an IPv6 address in brackets.
    std::string serialize() const;
    bool operator==(const Host&) const = default;
};

/// An origin: the tuple (scheme, host, port) of http, https, ws, wss and ftp URLs, otherwise
/// opaque. Opaque origins are never the same origin as anything, themselves included, since
/// each stands for a fresh one.
struct Origin {
    bool opaque = true;
    std::string scheme;
    Host host;
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default

    /// "null" for an opaque origin, else scheme "://" host [":" port].
    std::string serialize() const;
    bool same_origin(const Origin& other) const;
};

/// An absolute URL. Build one with `parse`; the getters answer as the URL API of a browser does.
class Url {
  public:
    std::string href() const;
    std::string protocol() const { return scheme_ + ":"; }
    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    /// hostname, then ":" and the port when there is a non-default one.
    std::string host() const;
    std::string hostname() const { return host_ ? host_->serialize() : std::string(); }
    /// The port in decimal, or "" when it is absent or the scheme's default.
    std::string port() const;
    std::string pathname() const;
    /// "?" and the query, or "" when the query is absent or empty.
    std::string search() const;
    /// "#" and the fragment, or "" when the fragment is absent or empty.
    std::string hash() const;
    Origin origin() const;
    /// The form a log line may hold: scheme, host, port and path, with the query and the
    /// fragment as "?<N chars>" / "#<N chars>" and no user name or password. An opaque path
    /// ("data:", "javascript:") shows only its length. The parsed components are ASCII, so a
    /// length counts characters.
    std::string log_form() const;

    bool is_special() const;
    /// The parsed host; absent for URLs such as "mailto:x" or "data:,x".
    const std::optional<Host>& parsed_host() const { return host_; }
    /// The explicit port, absent when none was written or it equals the scheme's default.
    std::optional<std::uint16_t> explicit_port() const { return port_; }
    /// The explicit port, or else the scheme's default port (absent for schemes without one).
    std::optional<std::uint16_t> effective_port() const;
    bool has_opaque_path() const { return opaque_path_; }
    /// Absent query / fragment differ from empty ones ("http://a/?" has an empty query).
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

  private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::vector<std::string> path_;  // segments; one element holding the whole opaque path
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

/// Parses an absolute URL. The error is a sentence naming what failed ("invalid IPv4 address").
std::expected<Url, std::string> parse(std::string_view input);
/// A URL from outside as a log line may hold it: its `Url::log_form`, or only its length when
/// it does not parse, and never longer than a clipped log text.
std::string log_text(std::string_view input);

/// http, https, ws, wss, ftp and file: the schemes with hosts that are domains or addresses.
bool is_special_scheme(std::string_view scheme);

/// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

/// The host parser of the standard on its own: `special` selects domain rules over opaque-host
/// rules. Useful for checking a host text outside a URL.
std::expected<Host, std::string> parse_host(std::string_view input, bool special = true);

/// A URL pattern in constructor-string form, limited to what the access table needs:
/// "scheme://[user[:password]@]hostname[:port][/path][?query][#fragment]" where each component
/// is either a literal or "*". "*" matches any value, the empty one included. A user name,
/// password, path, query or fragment left out (or an empty or "/" path, an empty query or
/// fragment) matches any; a port left out matches only the scheme's default, as in a URL.
class UrlPattern {
  public:
    /// Fails on text outside that form (named groups, regular expressions, partial wildcards).
    static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

    bool matches(const Url& url) const;
    const std::string& source() const { return source_; }

  private:
    std::string source_;
    // Absent: wildcard. Literals are canonical, as the URL's getters give them (protocol without
    // ":", search without "?", hash without "#").
    std::optional<std::string> protocol_, username_, password_, hostname_, port_, pathname_,
        search_, hash_;
};

/// A wildcard pattern for window and webview labels: "*" matches any run of characters, the
/// empty one included; every other character matches itself. The whole label must match, case
/// sensitively.
class LabelGlob {
  public:
    explicit LabelGlob(std::string_view pattern) : pattern_(pattern) {}
    bool matches(std::string_view label) const;
    const std::string& source() const { return pattern_; }

  private:
    std::string pattern_;
};

/// The byte decoding of application/x-www-form-urlencoded values: "+" is a space, then each
/// "%XX" with two hex digits becomes that byte. The bytes need not be UTF-8.
std::string form_decode(std::string_view value);

}  // namespace tovrel::url
