// The admission verdict and the host facts it is judged against.

#include <algorithm>

#include "admission/admission.hpp"
#include "admission/internal.hpp"

namespace tovrel::admission {

namespace {

using R = RefusalReason;

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A member that is missing or null counts as absent.
const json::Value* present(const json::Value* object, std::string_view name) {
    if (object == nullptr) return nullptr;
    const json::Value* value = member(*object, name);
    return value == nullptr || value->is_null() ? nullptr : value;
}

const std::string* string_member(const json::Value& object, std::string_view name) {
    const json::Value* value = member(object, name);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::vector<std::string> strings_of(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A minimum's name: a platform word, a colon and a fact name.
bool is_fact_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon != std::string_view::npos && is_platform_word(name.substr(0, colon)) &&
           is_name_word(name.substr(colon + 1));
}

std::optional<Refusal> malformed(std::string_view subject) {
    return Refusal::make(R::Malformed, subject);
}

// Names the option and its class; the value is left out, as it may be long.
std::optional<Refusal> refused_option(std::string_view arg) {
    constexpr std::size_t kMaxShownName = 64;
    const auto option_class = refused_spawn_option(arg);
    const std::string_view name = arg.substr(0, std::min(arg.find('='), kMaxShownName + 2));
    return Refusal::make(
        R::RefusedOption, "spawn",
        std::string(name) + ", " + std::string(spawn_option_class_text(option_class.value())));
}

std::optional<Refusal> check_shape(const json::Value& manifest, const json::Value*& compat) {
    const std::string* kind = string_member(manifest, "kind");
    if (kind == nullptr) return malformed("kind");
    const bool known = *kind == "sidecar-bundle" || *kind == "ui-bundle";

    compat = member(manifest, "compat");
    if (compat != nullptr && !compat->is_object()) return malformed("compat");
    const json::Value* requires_ = present(compat, "requires");
    const json::Value* minimums = present(compat, "minimums");
    const json::Value* provides = present(compat, "provides");
    const json::Value* spawn = present(compat, "spawn");

    if (known && requires_ == nullptr) return Refusal::make(R::RequiresAbsent, "requires");
    if (known && provides == nullptr) return Refusal::make(R::ProvidesAbsent, "provides");

    if (requires_ != nullptr) {
        if (!requires_->is_object()) return malformed("requires");
        for (const auto& [name, value] : requires_->items()) {
            if (!is_name_word(name) || !is_token_list(value)) return malformed(name);
            if (name == "native") {
                for (const auto& token : value) {
                    if (!is_platform_qualified_id(token.get_ref<const std::string&>())) {
                        return malformed("native");
                    }
                }
            }
        }
    }
    if (minimums != nullptr) {
        if (!minimums->is_object()) return malformed("minimums");
        for (const auto& [name, value] : minimums->items()) {
            if (!value.is_string() || !is_fact_name(name) ||
                !is_dotted_version(value.get_ref<const std::string&>())) {
                return malformed(name);
            }
        }
    }
    if (provides != nullptr) {
        const json::Value* migrations = member(*provides, "migrations");
        if (!provides->is_object() || migrations == nullptr || !is_token_list(*migrations)) {
            return malformed("provides");
        }
    }
    if (spawn != nullptr) {
        if (*kind != "sidecar-bundle" || !is_valid_spawn_shape(*spawn, member(manifest, "files"))) {
            return malformed("spawn");
        }
        if (const auto arg = first_refused_arg(*spawn)) return refused_option(*arg);
    }
    return std::nullopt;
}

}  // namespace

std::string_view reason_text(RefusalReason reason) {
    switch (reason) {
        case R::RequiresAbsent:
            return "requires-absent";
        case R::ProvidesAbsent:
            return "provides-absent";
        case R::Malformed:
            return "malformed";
        case R::UnknownSet:
            return "unknown-set";
        case R::Missing:
            return "missing";
        case R::UnknownFact:
            return "unknown-fact";
        case R::BelowMinimum:
            return "below-minimum";
        case R::NotProvided:
            return "not-provided";
        case R::RefusedOption:
            return "refused-option";
    }
    return "malformed";
}

Refusal Refusal::make(RefusalReason reason, std::string_view subject,
                      std::optional<std::string_view> detail) {
    Refusal refusal{reason, std::string(subject), std::nullopt};
    if (detail) refusal.detail = std::string(*detail);
    return refusal;
}

std::string admission_result_text(const std::optional<Refusal>& refusal) {
    if (!refusal) return "admitted";
    std::string text = std::string(reason_text(refusal->reason)) + " (" + refusal->subject;
    if (refusal->detail) text += ": " + *refusal->detail;
    return text + ")";
}

std::optional<Refusal> admit_manifest(const json::Value& manifest, const AdmissionFacts& facts) {
    const json::Value* compat = nullptr;
    if (auto refusal = check_shape(manifest, compat)) return refusal;
    const json::Value* requires_ = present(compat, "requires");
    const json::Value* minimums = present(compat, "minimums");
    const json::Value* provides = present(compat, "provides");
    const std::string prefix = facts.platform + ":";

    if (requires_ != nullptr) {
        for (const auto& [name, tokens] : requires_->items()) {
            std::vector<std::string> ids;
            for (const auto& token : tokens) {
                const auto& id = token.get_ref<const std::string&>();
                if (name != "native" || id.starts_with(prefix)) ids.push_back(id);
            }
            if (ids.empty()) continue;
            const auto set = facts.sets.find(name);
            if (set == facts.sets.end()) return Refusal::make(R::UnknownSet, name);
            for (const auto& id : ids) {
                if (!contains(set->second, id)) return Refusal::make(R::Missing, name, id);
            }
        }
    }
    if (minimums != nullptr) {
        for (const auto& [name, value] : minimums->items()) {
            if (!name.starts_with(prefix)) continue;
            const auto& minimum = value.get_ref<const std::string&>();
            const auto fact = facts.facts.find(name);
            if (fact == facts.facts.end()) return Refusal::make(R::UnknownFact, name, minimum);
            const auto order = compare_dotted_versions(fact->second, minimum);
            if (!order) return Refusal::make(R::UnknownFact, name, minimum);
            if (*order < 0) return Refusal::make(R::BelowMinimum, name, minimum);
        }
    }
    if (provides != nullptr) {
        const auto provided = strings_of(*member(*provides, "migrations"));
        for (const auto& id : facts.contract_migration_ids) {
            if (!contains(provided, id)) return Refusal::make(R::NotProvided, "migrations", id);
        }
    }
    return std::nullopt;
}

std::optional<AdmissionFacts> build_admission_facts(
    std::string_view platform, const json::Value& build_record, const json::Value* host_facts,
    const std::vector<std::string>& capability_ids,
    const std::map<std::string, std::string>& versions) {
    const json::Value* admission = member(build_record, "admission");
    if (admission == nullptr || json_u32(*admission) != 1u) return std::nullopt;
    const std::string* version = string_member(build_record, "version");
    const json::Value* migrations = member(build_record, "migrationIds");
    const json::Value* contract = member(build_record, "contractMigrationIds");
    if (version == nullptr || !is_dotted_version(*version) || migrations == nullptr ||
        !is_token_list(*migrations) || contract == nullptr || !is_token_list(*contract)) {
        return std::nullopt;
    }

    AdmissionFacts out;
    out.platform = std::string(platform);
    out.sets["native"] = capability_ids;
    out.sets["migrations"] = strings_of(*migrations);
    for (const auto& [name, value] : versions) {
        if (is_name_word(name) && is_dotted_version(value)) {
            out.facts[out.platform + ":" + name] = value;
        }
    }
    if (platform == "macos" || platform == "windows" || platform == "linux") {
        if (host_facts == nullptr || !host_facts->is_object()) return std::nullopt;
        const json::Value* externals = member(*host_facts, "externals");
        const std::string* node = string_member(*host_facts, "node");
        if (externals == nullptr || !is_token_list(*externals) || externals->empty() ||
            node == nullptr || !is_dotted_version(*node)) {
            return std::nullopt;
        }
        out.sets["externals"] = strings_of(*externals);
        out.facts[out.platform + ":node"] = *node;
    }
    out.facts[out.platform + ":app"] = *version;
    out.contract_migration_ids = strings_of(*contract);
    return out;
}

}  // namespace tovrel::admission
