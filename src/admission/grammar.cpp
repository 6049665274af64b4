// The grammars that manifests are held to, and the comparison of dotted versions.

#include <cmath>
#include <cstdint>
#include <optional>

#include "admission/admission.hpp"
#include "admission/internal.hpp"

namespace tovrel::admission {

namespace {

bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_name_word(std::string_view text) {
    if (text.empty() || !is_lower(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!is_lower(c) && !is_digit(c) && c != '-') return false;
    }
    return true;
}

bool is_platform_word(std::string_view text) {
    if (text.empty() || !is_lower(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!is_lower(c) && !is_digit(c)) return false;
    }
    return true;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

bool is_token_list(const json::Value& value) {
    if (!value.is_array()) return false;
    for (const auto& item : value) {
        if (!item.is_string() || !is_token(item.get_ref<const std::string&>())) return false;
    }
    return true;
}

bool is_platform_qualified_id(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    return is_platform_word(text.substr(0, colon)) && colon + 1 < text.size();
}

bool fits_spawn_grammar(std::string_view text) {
    if (!text.starts_with("--")) return false;
    text.remove_prefix(2);
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    if (name.empty() || !(is_lower(name[0]) || is_digit(name[0]))) return false;
    for (char c : name) {
        if (!is_lower(c) && !is_digit(c) && c != '-') return false;
    }
    if (equals == std::string_view::npos) return true;
    const std::string_view value = text.substr(equals + 1);
    return value.empty() || is_token(value);
}

bool is_valid_spawn_arg(std::string_view text) {
    return fits_spawn_grammar(text) && !refused_spawn_option(text);
}

bool is_valid_entry_path(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        const std::string_view segment = text.substr(start, slash - start);
        if (segment.empty()) return false;
        const char first = segment[0];
        if (!(is_lower(first) || is_digit(first) || (first >= 'A' && first <= 'Z') ||
              first == '_' || first == '-')) {
            return false;
        }
        for (char c : segment) {
            if (!(is_lower(c) || is_digit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
                  c == '-')) {
                return false;
            }
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

namespace {

// The parts of a dotted version, or none when the text is not one.
std::optional<std::vector<std::uint32_t>> dotted_parts(std::string_view text) {
    std::vector<std::uint32_t> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot - start);
        if (part.empty() || part.size() > 9) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : part) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

bool is_dotted_version(std::string_view text) {
    return dotted_parts(text).has_value();
}

std::optional<std::strong_ordering> compare_dotted_versions(std::string_view left,
                                                            std::string_view right) {
    const auto a = dotted_parts(left);
    const auto b = dotted_parts(right);
    if (!a || !b) return std::nullopt;
    const std::size_t length = std::max(a->size(), b->size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t x = i < a->size() ? (*a)[i] : 0;
        const std::uint32_t y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

std::optional<std::string> dotted_version(const std::optional<std::string_view>& text) {
    if (!text || !is_dotted_version(*text)) return std::nullopt;
    return std::string(*text);
}

std::optional<std::uint32_t> json_u32(const json::Value& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::floor(number) != number || number < 0 ||
        number > 2147483647.0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

std::vector<std::string> object_entries(const json::Value& object) {
    std::vector<std::string> names;
    if (!object.is_object()) return names;
    // nlohmann's objects keep their members in std::map order: ascending bytes already.
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

bool is_valid_spawn_shape(const json::Value& spawn, const json::Value* files) {
    if (!spawn.is_object()) return false;
    for (const auto& [name, value] : spawn.items()) {
        if (name != "entry" && name != "args") return false;
    }
    const auto entry = spawn.find("entry");
    if (entry == spawn.end() || !entry->is_string()) return false;
    const auto& entry_text = entry->get_ref<const std::string&>();
    if (!is_valid_entry_path(entry_text)) return false;
    if (files == nullptr || !files->is_array()) return false;
    const std::string listed = "/" + entry_text;
    bool found = false;
    for (const auto& file : *files) {
        if (!file.is_object()) continue;
        const auto path = file.find("path");
        if (path != file.end() && path->is_string() &&
            path->get_ref<const std::string&>() == listed) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    const auto args = spawn.find("args");
    if (args == spawn.end()) return true;
    if (!args->is_array()) return false;
    for (const auto& arg : *args) {
        if (!arg.is_string() || !fits_spawn_grammar(arg.get_ref<const std::string&>())) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> first_refused_arg(const json::Value& spawn) {
    const auto args = spawn.find("args");
    if (args == spawn.end() || !args->is_array()) return std::nullopt;
    for (const auto& arg : *args) {
        if (!arg.is_string()) continue;
        const auto& text = arg.get_ref<const std::string&>();
        if (refused_spawn_option(text)) return text;
    }
    return std::nullopt;
}

bool is_valid_spawn(const json::Value& spawn, const json::Value* files) {
    return is_valid_spawn_shape(spawn, files) && !first_refused_arg(spawn);
}

std::optional<std::vector<std::string>> collect_spawn_args(const json::Value& members) {
    if (!members.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& member : members) {
        if (!member.is_string() || !is_valid_spawn_arg(member.get_ref<const std::string&>())) {
            return std::nullopt;
        }
        out.push_back(member.get<std::string>());
    }
    return out;
}

}  // namespace tovrel::admission
