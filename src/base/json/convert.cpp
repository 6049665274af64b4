/*
 * Turns a parsed JSON value into a C++ type and builds the error texts for values that do not fit.
 * A call to to<T> picks its branch by T at compile time; integer widths and floats go through two
 * helpers, the other types are tested in place. Refusals come in two kinds: invalid_type for the
 * wrong JSON kind, invalid_value for an integer outside the width, both worded through
 * describe_found. The conversions set no position; a caller that knows the place adds it through
 * Error::at.
 */
#include <fmt/format.h>

#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrel::json {

// Works on a copy and fills in a position just when none is set. The place closest to the fault
// therefore wins, and outer callers can add theirs without checking first.
Error Error::at(Position at) const {
    Error copy = *this;
    if (!copy.at_) copy.at_ = at;
    return copy;
}

std::string Error::display() const {
    if (!at_) return message_;
    return fmt::format("{} at line {} column {}", message_, at_->line, at_->column);
}

std::string describe_found(const Value& value) {
    using T = Value::value_t;
    switch (value.type()) {
        case T::null:
            return "null";
        case T::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Each integer kind is read through its own 64-bit type: 18446744073709551615 would not
        // fit the signed one, and -1 would not fit the unsigned one.
        case T::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case T::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case T::number_float: {
            std::string text = "floating point `";
            append_float(text, value.get<double>());
            text.push_back('`');
            return text;
        }
        case T::string:
            // Only the length: these texts end up in logs, and the value that was refused may
            // be a secret sent in the wrong member.
            return fmt::format("string <{} chars>",
                               text::count_scalars(value.get_ref<const std::string&>()));
        case T::array:
            return "array";
        case T::object:
            return "object";
        case T::binary:
            return "binary data";
        case T::discarded:
            break;
    }
    return "nothing";
}

Error invalid_type(const Value& found, std::string_view expected) {
    return Error(ErrorKind::InvalidType,
                 fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

// For a value of the right kind whose content is refused. 70000 for a u16 gives: invalid value:
// integer `70000`, expected u16.
Error invalid_value(const Value& found, std::string_view expected) {
    return Error(ErrorKind::InvalidValue,
                 fmt::format("invalid value: {}, expected {}", describe_found(found), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error(ErrorKind::InvalidLength,
                 fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_member(std::string_view name) {
    return Error(ErrorKind::MissingMember, fmt::format("missing member `{}`", name));
}

Error duplicate_member(std::string_view name) {
    return Error(ErrorKind::DuplicateMember, fmt::format("duplicate member `{}`", name));
}

// The wording depends on how many names are allowed. With a and b allowed, c gives: unknown
// variant `c`, expected one of `a`, `b`. The empty list is handled first, so front() has an
// element to return.
Error unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
    std::string message = fmt::format("unknown variant `{}`, ", found);
    if (expected.empty()) {
        message += "there are no variants";
    } else if (expected.size() == 1) {
        message += fmt::format("expected `{}`", expected.front());
    } else {
        message += "expected one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            message += fmt::format("{}`{}`", i == 0 ? "" : ", ", expected[i]);
        }
    }
    return Error(ErrorKind::UnknownVariant, std::move(message));
}

namespace {

// These names appear in the error texts as the expected type. The branches match the integer
// widths instantiated at the end of the file; a further width needs a branch here too.
template <class T>
constexpr std::string_view width_name() {
    if constexpr (std::same_as<T, std::uint16_t>) return "u16";
    if constexpr (std::same_as<T, std::uint32_t>) return "u32";
    if constexpr (std::same_as<T, std::uint64_t>) return "u64";
    if constexpr (std::same_as<T, std::int32_t>) return "i32";
    if constexpr (std::same_as<T, std::int64_t>) return "i64";
}

// Only integers written without fraction or exponent; a float is the wrong kind even when it
// is whole, an integer outside the width is the wrong value.
template <class T>
std::expected<T, Error> integer(const Value& value) {
    using Limits = std::numeric_limits<T>;
    // The reader stores non-negative integers as unsigned, so they arrive here. For u16, 65535
    // passes, while 70000 fails the comparison and drops to invalid_value at the bottom.
    if (value.type() == Value::value_t::number_unsigned) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(Limits::max())) return static_cast<T>(v);
    } else if (value.type() == Value::value_t::number_integer) {
        const auto v = value.get<std::int64_t>();
        // Non-negative values are compared as unsigned, because the maximum of u64 has no signed
        // 64-bit form. Negative ones need a signed T: -1 for u32 stops at is_signed, and
        // -2147483649 for i32 fails against the minimum.
        const bool fits =
            v >= 0 ? static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(Limits::max())
                   : Limits::is_signed && v >= static_cast<std::int64_t>(Limits::min());
        if (fits) return static_cast<T>(v);
    } else {
        return std::unexpected(invalid_type(value, width_name<T>()));
    }
    return std::unexpected(invalid_value(value, width_name<T>()));
}

// Integers are accepted too, so 3 reads as a float although integer() refuses 3.0. Large integers
// can lose precision: 16777217 has no exact float.
template <class F>
std::expected<F, Error> floating(const Value& value, std::string_view name) {
    switch (value.type()) {
        case Value::value_t::number_unsigned:
            return static_cast<F>(value.get<std::uint64_t>());
        case Value::value_t::number_integer:
            return static_cast<F>(value.get<std::int64_t>());
        case Value::value_t::number_float:
            return static_cast<F>(value.get<double>());
        default:
            return std::unexpected(invalid_type(value, name));
    }
}

}  // namespace

template <class T>
std::expected<T, Error> to(const Value& value) {
    // This test has to come before the integral one, because std::integral holds for bool as well.
    if constexpr (std::same_as<T, bool>) {
        if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
        return value.get<bool>();
    } else if constexpr (std::integral<T>) {
        return integer<T>(value);
    } else if constexpr (std::same_as<T, float>) {
        return floating<float>(value, "f32");
    } else if constexpr (std::same_as<T, double>) {
        return floating<double>(value, "f64");
    } else if constexpr (std::same_as<T, std::string>) {
        if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
        return value.get<std::string>();
    } else if constexpr (std::same_as<T, std::vector<Value>>) {
        if (!value.is_array()) return std::unexpected(invalid_type(value, "an array"));
        // The reference points into value; the return copies the elements, so the result does not
        // depend on value staying alive.
        return value.get_ref<const Value::array_t&>();
    } else {
        // Value itself takes whatever kind was found. A T without a branch stops compilation here.
        static_assert(std::same_as<T, Value>);
        return value;
    }
}

// The template body lives in this file, so other files can link just the types instantiated here.
// A new target type needs a line in this list besides its branch in to.
template std::expected<bool, Error> to<bool>(const Value&);
template std::expected<std::uint16_t, Error> to<std::uint16_t>(const Value&);
template std::expected<std::uint32_t, Error> to<std::uint32_t>(const Value&);
template std::expected<std::uint64_t, Error> to<std::uint64_t>(const Value&);
template std::expected<std::int32_t, Error> to<std::int32_t>(const Value&);
template std::expected<std::int64_t, Error> to<std::int64_t>(const Value&);
template std::expected<float, Error> to<float>(const Value&);
template std::expected<double, Error> to<double>(const Value&);
template std::expected<std::string, Error> to<std::string>(const Value&);
template std::expected<std::vector<Value>, Error> to<std::vector<Value>>(const Value&);
template std::expected<Value, Error> to<Value>(const Value&);

}  // namespace tovrel::json
