// The basic URL parser of the URL Standard, without a base URL or a state override: every URL
// this system judges arrives absolute. The input is worked on as UTF-8 bytes; since every set
// percent-encodes all non-ASCII bytes, that gives the same result as working on code points.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/url/encoding.hpp"

namespace tovrel::url {

using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

namespace {

// Lies outside 0 to 255, the range of an input byte, so the end can't be mistaken for data. That
// is why the current character is held as an int.
constexpr int kEof = -1;

// Accepts "C|" as well as "C:", since the input may use either. The length must be exactly two, so
// "C:x" doesn't count.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The form a drive letter has as first path segment: the path state turns "C|" into "C:" before
// storing it, so shorten_path() needs to know the colon only.
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return detail::ascii_lower(x) == detail::ascii_lower(y);
           });
}

// Path encoding leaves "%" alone, so an escaped dot arrives here as it was typed, in either letter
// case.
bool is_single_dot(std::string_view s) {
    return s == "." || equals_ignoring_case(s, "%2e");
}

// Each dot may be plain or escaped on its own, which makes four spellings. One left out would be
// kept as an ordinary segment instead of removing its parent.
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go from anywhere.
std::string preprocess(std::string_view raw) {
    const std::string input = text::to_valid_utf8(raw);
    // Shrinks the range [begin, end) from both sides. The casts matter where char is signed: a
    // byte such as 0xC3 would be negative there and be trimmed like a control. Input made only of
    // blanks ends with begin equal to end and gives an empty string.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    // Doing this before parsing spares the states from skipping these characters, and keeps one
    // input byte for each byte the authority state buffers, on which its step back relies.
    for (std::size_t i = begin; i < end; ++i) {
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
    }
    return out;
}

}  // namespace

class Parser {
  public:
    explicit Parser(std::string input) : input_(std::move(input)) {}

    // Good for one call per object: it advances the members and finally moves url_ out.
    std::expected<Url, std::string> run();

  private:
    enum class State {
        SchemeStart,
        Scheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // Tests what follows the current character, not that character itself. The bound check keeps
    // substr() from throwing when the pointer is already at the end.
    bool remaining_starts_with(std::string_view s) const {
        return pointer_ + 1 <= input_.size() &&
               std::string_view(input_).substr(pointer_ + 1).starts_with(s);
    }
    void shorten_path();
    std::expected<void, std::string> take_host(std::string_view text);

    std::string input_;
    std::size_t pointer_ = 0;
    Url url_;
    // Settled when the scheme is complete. The host parser, the backslash rule and the choice of
    // query encoding depend on it.
    bool special_ = false;
};

void Parser::shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
        return;
    }
    if (!path.empty()) path.pop_back();
}

// On failure url_.host_ keeps its old value and the error goes up to run(), which ends the parse
// with it.
std::expected<void, std::string> Parser::take_host(std::string_view text) {
    auto host = parse_host(text, special_);
    if (!host) return std::unexpected(host.error());
    url_.host_ = std::move(*host);
    return {};
}

std::expected<Url, std::string> Parser::run() {
    State state = State::SchemeStart;
    // Most states hand it on empty. Two hand over content: SchemeStart passes on the first letter,
    // and FileHost passes on a drive letter.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    // The pointer runs one past the end, where c is EOF; a step back from 0 wraps, and the
    // increment at the end of the loop brings it back to 0. Parsing ends when a state has seen
    // EOF without stepping back.
    for (;; ++pointer_) {
        // Kept so that the end of the loop can tell whether the state has moved the pointer.
        const std::size_t at = pointer_;
        const int c =
            pointer_ < input_.size() ? static_cast<unsigned char>(input_[pointer_]) : kEof;
        // Special URLs treat "\" as "/". For other schemes it stays an ordinary character, so the
        // same text can split differently under "http" and "web+demo".
        const bool special_backslash = special_ && c == '\\';
        switch (state) {
            case State::SchemeStart:
                if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
                    buffer.push_back(detail::ascii_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    return std::unexpected(std::string("relative URL without a base"));
                }
                break;

            case State::Scheme:
                if (c != kEof &&
                    (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                     c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(detail::ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    // A moved-from string has unspecified content, hence the clear() before the
                    // buffer is used again.
                    url_.scheme_ = std::move(buffer);
                    buffer.clear();
                    special_ = is_special_scheme(url_.scheme_);
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (special_) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with("/")) {
                        state = State::PathOrAuthority;
                        ++pointer_;
                    } else {
                        url_.opaque_path_ = true;
                        // The opaque path is one string in path_[0]. It has to exist even for a
                        // bare "x:", since the OpaquePath state appends to it and pathname() reads
                        // it unchecked.
                        url_.path_.assign(1, std::string());
                        state = State::OpaquePath;
                    }
                } else {
                    return std::unexpected(std::string("relative URL without a base"));
                }
                break;

            case State::SpecialAuthoritySlashes:
                // Consumes both slashes or none. With none, as in "http:h", the step back lets the
                // next state see the "h" again.
                if (c == '/' && remaining_starts_with("/"))
                    ++pointer_;
                else
                    --pointer_;
                state = State::SpecialAuthorityIgnoreSlashes;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer_;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // An earlier "@" turned out to be part of the credentials, because only the
                    // last one ends them. It is put back in escaped form: "a@b@h" gives the user
                    // name "a%40b" and the host "h".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (const char b : buffer) {
                        // Only the first colon separates user name from password; later ones are
                        // encoded as data. The flag outlives this loop, so text after a second "@"
                        // goes on filling the password if one has begun.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        detail::percent_encode(
                            password_token_seen ? url_.password_ : url_.username_,
                            static_cast<unsigned char>(b), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
                    if (at_sign_seen && buffer.empty()) {
                        return std::unexpected(std::string("credentials without a host"));
                    }
                    pointer_ -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                // Inside brackets a colon belongs to an IPv6 address: "[::1]:80" must end its host
                // at the last colon, not at the first.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::unexpected(std::string("empty host"));
                    if (auto ok = take_host(buffer); !ok) return std::unexpected(ok.error());
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
                    // PathStart has to see the delimiter itself, because it chooses between path,
                    // query and fragment by it.
                    --pointer_;
                    if (special_ && buffer.empty()) {
                        return std::unexpected(std::string("empty host"));
                    }
                    if (auto ok = take_host(buffer); !ok) return std::unexpected(ok.error());
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (const char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so the value stays below 655360 before a
                            // refusal and can't overflow, however long the digits run. Leading
                            // zeros do no harm: "0080" is 80.
                            if (port > 65535) {
                                return std::unexpected(std::string("invalid port number"));
                            }
                        }
                        if (default_port(url_.scheme_) == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer_;
                } else {
                    return std::unexpected(std::string("invalid port number"));
                }
                break;

            case State::File:
            case State::FileSlash:
                // "file:" and "file:/" so far: a further slash leads on to the host.
                if (state == State::File) url_.host_ = Host{};
                if (c == '/' || c == '\\') {
                    state = state == State::File ? State::FileSlash : State::FileHost;
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // The delimiter is left for the next state in all three cases below.
                    --pointer_;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter is the first path segment, not a host: the buffer
                        // carries on into the path state.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url_.host_ = Host{};
                        state = State::PathStart;
                    } else {
                        if (auto ok = take_host(buffer); !ok) return std::unexpected(ok.error());
                        if (url_.host_->kind == Host::Kind::Domain &&
                            url_.host_->name == "localhost") {
                            url_.host_ = Host{};
                        }
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                if (special_) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (c == '?') {
                    // From here on the query is present, even if nothing follows. href() keeps the
                    // "?" of such an empty query, while search() returns an empty string.
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --pointer_;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || special_backslash || c == '?' || c == '#') {
                    const bool slash = c == '/' || special_backslash;
                    // Dots are resolved as each segment ends. If no slash follows, an empty
                    // segment keeps the trailing slash: "/a/b/.." becomes "/a/", whereas
                    // "/a/b/../c" becomes "/a/c".
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) url_.path_.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url_.path_.emplace_back();
                    } else {
                        // Only the first segment can be a drive. "C|" is rewritten so that
                        // shorten_path() recognises it later.
                        if (url_.scheme_ == "file" && url_.path_.empty() &&
                            is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url_.path_.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url_.query_.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // Encoding happens before the dot and drive letter tests, which therefore look
                    // at the encoded segment.
                    detail::percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    detail::percent_encode(url_.path_[0], static_cast<unsigned char>(c),
                                           EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    detail::percent_encode(*url_.query_, static_cast<unsigned char>(c),
                                           special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != kEof) {
                    detail::percent_encode(*url_.fragment_, static_cast<unsigned char>(c),
                                           EncodeSet::Fragment);
                }
                break;
        }
        // At the end of input a state that stepped back has left work to its successor, so the
        // loop goes on; one that stayed put has finished.
        if (c == kEof && pointer_ == at) break;
    }
    // url_ is a member, so without std::move it would be copied into the result.
    return std::move(url_);
}

std::expected<Url, std::string> parse(std::string_view input) {
    return Parser(preprocess(input)).run();
}

// Compares exactly; the parser has already lowered the scheme when it asks.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

std::optional<std::uint16_t> Url::effective_port() const {
    return port_ ? port_ : default_port(scheme_);
}

// The port appears only if it isn't the scheme's default, because port_ is unset otherwise.
std::string Url::host() const {
    if (!host_) return {};
    return port_ ? host_->serialize() + ":" + std::to_string(*port_) : host_->serialize();
}

std::string Url::port() const {
    return port_ ? std::to_string(*port_) : std::string();
}

// Each segment brings its own leading slash, so one empty segment gives "/" and no segments give
// an empty string.
std::string Url::pathname() const {
    if (opaque_path_) return path_[0];
    std::string out;
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

// Puts the parts together so that they parse back to the same structure. Query and fragment are
// tested for presence, not for content, which keeps a lone "?" or "#".
std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out.push_back('@');
        }
        out += host();
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without it "web+demo:/.//p" would read back as a host "p".
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

// For text that doesn't parse, only its length in bytes is given, so none of the input reaches the
// log.
std::string log_text(std::string_view input) {
    if (auto parsed = parse(input)) return log::clip(parsed->log_form());
    return "<" + std::to_string(input.size()) + " bytes that are no URL>";
}

std::string Url::log_form() const {
    std::string out = scheme_ + ":";
    if (opaque_path_) {
        // "data:" and "javascript:" carry their content in the path.
        return out + "<" + std::to_string(path_[0].size()) + " chars>";
    }
    // The user name and password are left out; the query and fragment show only their length.
    if (host_) out += "//" + host();
    out += pathname();
    if (query_) out += "?<" + std::to_string(query_->size()) + " chars>";
    if (fragment_) out += "#<" + std::to_string(fragment_->size()) + " chars>";
    return out;
}

Origin Url::origin() const {
    Origin origin;
    if (scheme_ == "blob") {
        // A blob URL made by a page carries that page's origin inside it.
        auto inner = parse(pathname());
        // Only http and https count inside a blob URL, so this recursion goes one level deep: a
        // nested "blob:" falls through to the return below.
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
            return inner->origin();
        }
        return origin;
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
        scheme_ == "ftp") {
        origin.opaque = false;
        origin.scheme = scheme_;
        // The host is present for these schemes, since run() refuses them when it is empty.
        origin.host = *host_;
        origin.port = port_;
    }
    return origin;
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme + "://" + host.serialize();
    if (port) out += ":" + std::to_string(*port);
    return out;
}

// An opaque origin equals no other, not even itself, so two that both serialize as "null" still
// differ.
bool Origin::same_origin(const Origin& other) const {
    return !opaque && !other.opaque && scheme == other.scheme && host == other.host &&
           port == other.port;
}

}  // namespace tovrel::url
