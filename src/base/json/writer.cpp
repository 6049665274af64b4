#include <array>
#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/json/utf8.hpp"

namespace tovrel::json {

namespace {

template <std::integral I>
void append_integer(std::string& out, I value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

}  // namespace

bool append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t original = out.size();
    out.reserve(original + text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = i;
        while (i < text.size() && detail::plain_ascii(static_cast<unsigned char>(text[i]))) ++i;
        out.append(text.data() + run, i - run);
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = detail::utf8_sequence_length(text, i);
            if (n == 0) {
                out.resize(original);
                return false;
            }
            out.append(text.data() + i, n);
            i += n;
            continue;
        }
        // The characters with a short escape, each followed by its letter.
        constexpr std::string_view kShort = "\"\"\\\\\bb\tt\nn\ff\rr";
        std::size_t k = 0;
        while (k < kShort.size() && kShort[k] != static_cast<char>(c)) k += 2;
        if (k < kShort.size()) {
            const char escaped[] = {'\\', kShort[k + 1]};
            out.append(escaped, sizeof escaped);
        } else {
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        }
        ++i;
    }
    out.push_back('"');
    return true;
}

void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    std::array<char, 64> buffer{};
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
    std::string_view text(buffer.data(),
                          ec == std::errc() ? static_cast<std::size_t>(end - buffer.data()) : 0);
    if (plain) {
        out.append(text);
        if (text.find('.') == std::string_view::npos) out.append(".0");
        return;
    }
    // "1.5e-07" becomes "1.5e-7" and "1e+16" becomes "1e16": the same value, fewer bytes.
    const std::size_t e = text.find('e');
    out.append(text.substr(0, e + 1));
    std::size_t k = e + 1;
    if (text[k] == '-') out.push_back('-');
    if (text[k] == '+' || text[k] == '-') ++k;
    while (k + 1 < text.size() && text[k] == '0') ++k;
    out.append(text.substr(k));
}

Writer::Writer(WriteOptions options, std::size_t reserve) : options_(options) {
    out_.reserve(reserve);
}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (options_.layout == Layout::Pretty) newline_indent();
}

Writer& Writer::close(char bracket) {
    const bool had_items = !has_items_.empty() && has_items_.back();
    if (!has_items_.empty()) has_items_.pop_back();
    if (had_items && options_.layout == Layout::Pretty) newline_indent();
    out_.push_back(bracket);
    return *this;
}

Writer& Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    has_items_.push_back(false);
    return *this;
}

Writer& Writer::begin_object() {
    return open('{');
}
Writer& Writer::end_object() {
    return close('}');
}
Writer& Writer::begin_array() {
    return open('[');
}
Writer& Writer::end_array() {
    return close(']');
}

Writer& Writer::key(std::string_view name) {
    before_value();
    if (!append_string(out_, name) && !error_) {
        error_ = Error(ErrorKind::InvalidText, "member name is not valid UTF-8");
    }
    out_.append(options_.layout == Layout::Pretty ? ": " : ":");
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
    return *this;
}

Writer& Writer::string(std::string_view value) {
    before_value();
    if (!append_string(out_, value)) {
        if (!error_) error_ = Error(ErrorKind::InvalidText, "string is not valid UTF-8");
        out_.append("null");
    }
    return *this;
}

Writer& Writer::unsigned_number(std::uint64_t value) {
    before_value();
    append_integer(out_, value);
    return *this;
}

Writer& Writer::signed_number(std::int64_t value) {
    before_value();
    append_integer(out_, value);
    return *this;
}

Writer& Writer::number(double value) {
    before_value();
    append_float(out_, value);
    return *this;
}

Writer& Writer::value(const Value& value) {
    using T = Value::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded:
            return null();
        case T::boolean:
            return boolean(value.get<bool>());
        case T::number_unsigned:
            return unsigned_number(value.get<std::uint64_t>());
        case T::number_integer:
            return signed_number(value.get<std::int64_t>());
        case T::number_float:
            return number(value.get<double>());
        case T::string:
            return string(value.get_ref<const std::string&>());
        case T::array:
            begin_array();
            for (const Value& element : value.get_ref<const Value::array_t&>())
                this->value(element);
            return end_array();
        case T::object:
            begin_object();
            for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
                key(name).value(member);
            }
            return end_object();
        case T::binary:
            if (!error_) error_ = Error(ErrorKind::InvalidValue, "binary data has no JSON form");
            return null();
    }
    return null();
}

std::expected<std::string, Error> Writer::finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    if (options_.final_newline) out_.push_back('\n');
    return std::move(out_);
}

std::expected<std::string, Error> write(const Value& value, const WriteOptions& options) {
    return std::move(Writer(options).value(value)).finish();
}

}  // namespace tovrel::json
