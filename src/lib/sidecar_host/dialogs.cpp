#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

namespace {

// The product word of the notice is fixed, not the configured product name.
constexpr std::string_view kProductWord = "Tovrel";

void show_message(const framework::AppHandle& app, framework::MessageDialog dialog) {
    // The box is shown from the main thread later; nobody waits for the answer, so a caller on
    // any thread (the exit handler blocking the main thread included) never stalls.
    auto& dialogs = app.state<framework::Service<framework::Dialogs>>();
    dialogs->show_message(std::move(dialog), [](bool) {});
}

}  // namespace

void show_error_dialog(const framework::AppHandle& app, std::string title, std::string message) {
    show_message(app, {std::move(title), std::move(message), framework::MessageKind::Error,
                       framework::MessageButtons::Ok});
}

void show_installed_version_notice(const framework::AppHandle& app,
                                   const sidecar_overlay::InstalledVersionChoice& choice) {
    show_message(app, {std::string(kProductWord), installed_version_notice_text(choice),
                       framework::MessageKind::Info, framework::MessageButtons::Ok});
}

std::string installed_version_notice_text(const sidecar_overlay::InstalledVersionChoice& choice) {
    std::vector<std::string> items;
    if (choice.sidecar) items.push_back(fmt::format("update {}", *choice.sidecar));
    if (choice.ui) items.push_back(fmt::format("interface update {}", *choice.ui));
    if (items.empty())
        return fmt::format("{} is already using the installed version.", kProductWord);
    return fmt::format(
        "{} is now using the installed version. It will not use {} again; a newer update still "
        "installs as usual.",
        kProductWord, fmt::join(items, " or "));
}

}  // namespace tovrel::lib
