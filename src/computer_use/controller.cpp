#include <fmt/format.h>

#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {

ComputerUseController new_computer_use_controller(runtime::TaskPool& pool) {
    auto overlay = std::make_shared<computer_use_overlay::OverlayController>();
    auto backend = std::make_shared<WindowsBackend>();
    backend->overlay = overlay;
    return ComputerUseController{std::move(backend), std::move(overlay),
                                 std::make_shared<runtime::FifoSemaphore>(1),
                                 std::make_shared<std::atomic<std::uint64_t>>(0), &pool};
}

bool end_session(const ComputerUseController& controller,
                 const std::optional<std::string>& session_id) {
    if (!controller.overlay->end_session_if_current(session_id)) return false;
    controller.stop_generation->fetch_add(1);
    auto release = [backend = controller.backend] { backend->left_button_held.store(false); };
    if (auto permit = controller.computer_use_permit->try_acquire()) {
        release();
        return true;
    }
    // An action holds the permit: it sees the new generation and gives up, then the button is
    // let go, without the caller (often the main thread) waiting for it.
    controller.pool->spawn_blocking(
        [permit_lane = controller.computer_use_permit, release = std::move(release)] {
            if (auto permit = permit_lane->acquire()) release();
        });
    return true;
}

void end_any_session(const ComputerUseController& controller) {
    (void)controller.overlay->end_session_if_current(std::nullopt);
    controller.stop_generation->fetch_add(1);
}

void release_left_button(const ComputerUseController& controller,
                         const runtime::FifoSemaphore::Permit& permit) {
    (void)permit;
    controller.backend->left_button_held.store(false);
}

bool end_any_session_and_release(const ComputerUseController& controller,
                                 const std::stop_token& give_up) {
    end_any_session(controller);
    auto permit = controller.computer_use_permit->acquire(give_up);
    if (!permit) return false;
    release_left_button(controller, *permit);
    return true;
}

namespace {

std::string tag_list() {
    std::string out;
    for (auto tag : kComputerActionTags) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", tag);
    }
    return out;
}

std::string_view kind_name(const nlohmann::json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_array()) return "sequence";
    return "map";
}

}  // namespace

std::expected<ComputerAction, std::string> decode_computer_action(nlohmann::json value) {
    const nlohmann::json* tag = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("action"); it != value.end()) tag = &*it;
    } else if (value.is_array()) {
        if (!value.empty()) tag = &value.front();
    } else {
        return std::unexpected(fmt::format(
            "invalid type: {}, expected internally tagged enum ComputerAction", kind_name(value)));
    }
    if (!tag) return std::unexpected("missing field `action`");
    if (!tag->is_string()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected variant identifier", kind_name(*tag)));
    }
    const auto& text = tag->get_ref<const std::string&>();
    for (auto known : kComputerActionTags) {
        if (known == text) return ComputerAction{text, std::move(value)};
    }
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of {}", text, tag_list()));
}

}  // namespace tovrel::computer_use
