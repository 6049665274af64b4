// The host parser: IPv6 in brackets, opaque hosts of non-special schemes, and domains, which go
// through IDNA and may turn out to be IPv4 addresses in any of their historical number forms.
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/url.hpp"
#include "base/url/encoding.hpp"

namespace tovrel::url {
namespace {

using detail::is_ascii_digit;
using detail::is_ascii_hex;

bool is_forbidden_host_code_point(unsigned char c) {
    // The explicit length keeps the leading NUL in the set; built from the literal alone, the view
    // would end at that first byte and hold nothing.
    static constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// '%' is refused here because domains are checked after percent-decoding: one that is still
// present, as from "%25", is an error and is not decoded a second time.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, so callers may use back() without a check: "" gives one empty part
// and "a." gives "a" and an empty part. The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// An IPv4 part: decimal, octal with a leading 0, or hex after 0x. Values are capped just past
// 2^32 so that overlong inputs cannot overflow; every capped value is out of range anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    // The hex prefix is tested before the leading zero, or the 'x' would be rejected as an octal
    // digit. "010" is 8, a bare "0x" has no digits left and counts as 0, and a lone "0" stays
    // decimal.
    if (input.size() >= 2 && input[0] == '0' && (input[1] | 0x20) == 'x') {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : input) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = static_cast<unsigned>(text::hex_digit_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
    }
    return value;
}

// Decides whether a domain must be read as an IPv4 address, looking only at the last part and
// ignoring one trailing dot. The all-digits test catches parts such as "09", which is not valid
// octal: the host then goes to `parse_ipv4` and fails there instead of passing as a domain name.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

// Up to four parts are accepted, and the last one fills all the bytes the earlier ones leave.
// "127.1" has the numbers 127 and 1, so the result is 1 + (127 << 24), which is 127.0.0.1.
std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected("invalid IPv4 address: more than four parts");
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return std::unexpected("invalid IPv4 address: a part is not a number");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected("invalid IPv4 address: a part exceeds 255");
    }
    // The last of n parts covers 5 - n bytes: with one part the limit is 2^32, with two 2^24, with
    // four 256. The part count is between 1 and 4 here, so the shift stays between 8 and 32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address: out of range");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(ipv4);
}

// Reads the text between the brackets from left to right: `p` is the position in the input,
// `piece` the next 16-bit slot to fill, and `compress` the slot just after the one reserved by
// "::". Slots start at zero, so the zeros that "::" stands for need no writing, only moving into
// place at the end.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
    const auto fail = [] { return std::unexpected(std::string("invalid IPv6 address")); };
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end yields NUL, so lookahead needs no bounds check. Because a NUL may also
    // occur in the input, the end itself is decided by `eof`.
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto eof = [&] { return p >= input.size(); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail();
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return fail();
        // The colon that ends a piece has already been consumed, so one found here is the second
        // of a "::". It takes a slot itself, so it stands for at least one zero piece, and a
        // second "::" fails.
        if (at(p) == ':') {
            if (compress) return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(text::hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.' && !eof()) {
            if (length == 0) return fail();
            // The digits just read as hex were the first decimal number of an embedded IPv4
            // address, so step back and read them again. The address needs two slots, hence
            // `piece` may be at most 6.
            p -= length;
            if (piece > 6) return fail();
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail();
                    }
                }
                if (eof() || !is_ascii_digit(at(p))) return fail();
                while (!eof() && is_ascii_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return fail();
                    ++p;
                }
                // Two decimal numbers share a slot, the first becoming its high byte: 192.168
                // gives 192 * 0x100 + 168 = 0xC0A8. `piece` therefore advances after the second
                // and the fourth number only.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail();
            break;
        } else if (!eof() && at(p) == ':') {
            ++p;
            // A single colon must be followed by another piece, so "1:" fails, while "1::" passes
            // because its second colon is still unread.
            if (eof()) return fail();
        } else if (!eof()) {
            return fail();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces written after "::" to the end of the address, last one first. For
        // "1::2", `compress` is 2 and `piece` 3, so one swap exchanges slots 2 and 7 and leaves 1,
        // six zeros and 2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 means that a single zero piece is never shortened, and the strict comparison
    // keeps the first of equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // Past the first slot, the previous piece has already written its colon, so one more
            // completes the "::". 2001:db8:0:0:0:0:0:1 is built as "2001:", "db8:", ":" and "1".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        static constexpr char digits[] = "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (address[i] >> shift) & 0xF;
            // Drops leading zeros but keeps the last digit, so a zero piece that is not compressed
            // prints as "0".
            if (d != 0 || started || shift == 0) {
                out.push_back(digits[d]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    return out;
}

const UIDNA* uts46() {
    // The options of the URL Standard's "domain to ASCII" with beStrict false. CheckHyphens and
    // VerifyDnsLength are off there; ICU cannot turn them off, so their errors are ignored below.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* created = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        // Opened once and kept for the life of the process. A failed opening is kept too: each
        // later call gets null, and domains that need ICU are then refused.
        return U_SUCCESS(status) ? created : nullptr;
    }();
    return idna;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    const auto fail = [] {
        return std::unexpected(std::string("invalid international domain name"));
    };
    std::string result;
    // An ASCII domain without Punycode labels comes out of UTS #46 lower-cased and otherwise
    // untouched, so it skips ICU.
    const bool ascii = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool punycode = false;
    for (const auto label : split_dots(domain)) {
        if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
            label[2] == '-' && label[3] == '-') {
            // One "xn--" label in either case sends the whole domain to ICU, even when it is all
            // ASCII, because the encoded label has to be decoded and checked.
            punycode = true;
        }
    }
    if (ascii && !punycode) {
        result.reserve(domain.size());
        for (const char c : domain) result.push_back(detail::ascii_lower(c));
    } else {
        const UIDNA* idna = uts46();
        if (idna == nullptr) return fail();
        constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                          UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                          UIDNA_ERROR_HYPHEN_3_4;
        result.resize(domain.size() * 4 + 64);
        // If the first guess at the size is too small, ICU reports the length it needs and the
        // second attempt uses exactly that. The missing room for a terminating NUL is then only a
        // warning, which U_FAILURE does not count.
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            const std::int32_t length = uidna_nameToASCII_UTF8(
                idna, domain.data(), static_cast<std::int32_t>(domain.size()), result.data(),
                static_cast<std::int32_t>(result.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                result.resize(static_cast<std::size_t>(length));
                continue;
            }
            if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail();
            result.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    // Empty-label errors are ignored above, so a domain made up only of characters that the
    // mapping drops, such as a soft hyphen, can arrive here empty.
    if (result.empty()) return std::unexpected(std::string("empty host"));
    // Has to run on the result, not on the input, since the mapping can produce delimiters: a
    // full-width solidus (U+FF0F) becomes '/'. It also catches those that percent-decoding brought
    // in, as in "a%2Fb".
    if (std::any_of(result.begin(), result.end(), [](char c) {
            return is_forbidden_domain_code_point(static_cast<unsigned char>(c));
        })) {
        return std::unexpected(std::string("invalid domain character"));
    }
    return result;
}

}  // namespace

// A leading bracket selects IPv6 whatever `special` says. Otherwise a non-special host is only
// checked and encoded, while a special one is percent-decoded, converted to ASCII and then sorted
// into IPv4 or domain.
std::expected<Host, std::string> parse_host(std::string_view input, bool special) {
    Host host;
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return std::unexpected(std::string("invalid IPv6 address"));
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        host.kind = Host::Kind::Ipv6;
        host.ipv6 = *address;
        return host;
    }
    if (!special) {
        if (std::any_of(input.begin(), input.end(), [](char c) {
                return is_forbidden_host_code_point(static_cast<unsigned char>(c));
            })) {
            return std::unexpected(std::string("invalid host character"));
        }
        // An empty host is accepted here but is an error for special schemes. Escapes such as
        // "%41" are kept as written, not decoded.
        host.kind = input.empty() ? Host::Kind::Empty : Host::Kind::Opaque;
        host.name = detail::percent_encode(input, detail::EncodeSet::C0Control);
        return host;
    }
    if (input.empty()) return std::unexpected(std::string("empty host"));
    // Decoding comes first so that later steps see the real characters: "%3127.1" becomes "127.1"
    // and ends up as the address 127.0.0.1.
    const std::string domain = detail::percent_decode(input);
    if (!text::is_valid_utf8(domain)) {
        return std::unexpected(std::string("invalid international domain name"));
    }
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    // Tested on the converted name, because the mapping can turn other digit forms, such as
    // full-width ones, into ASCII. There is no way back to a domain from here: "example.1" is an
    // error.
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::unexpected(ipv4.error());
        host.kind = Host::Kind::Ipv4;
        host.ipv4 = *ipv4;
        return host;
    }
    host.kind = Host::Kind::Domain;
    host.name = std::move(*ascii);
    return host;
}

std::string Host::serialize() const {
    switch (kind) {
        case Kind::Ipv4:
            return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
                   std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
        case Kind::Ipv6:
            return "[" + serialize_ipv6(ipv6) + "]";
        case Kind::Domain:
        case Kind::Opaque:
            return name;
        case Kind::Empty:
            break;
    }
    return {};
}

}  // namespace tovrel::url
