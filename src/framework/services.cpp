/*
 * Builds tray menu entries: each factory fills the fields of MenuItem by position, in the order
 * the struct declares them, so reordering those fields means changing every factory here.
 * Separators and submenus get an empty id.
 */
#include "framework/services.hpp"

namespace tovrel::framework {

MenuItem MenuItem::item(std::string id, std::string text, bool enabled) {
    return MenuItem{Kind::Normal, std::move(id), std::move(text), enabled, false, {}};
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
    return MenuItem{Kind::Check, std::move(id), std::move(text), enabled, checked, {}};
}

MenuItem MenuItem::separator() {
    return MenuItem{Kind::Separator, {}, {}, true, false, {}};
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> children) {
    return MenuItem{Kind::Submenu, {}, std::move(text), true, false, std::move(children)};
}

}  // namespace tovrel::framework
