/*
 * Constant tables that say which commands exist, which permissions stand for them and which
 * permissions the side panel is given. Each manifest has its lists in `detail`; a row of
 * `kManifests` joins them with a description, and `kCapability` points back into the rows by names
 * such as "shell:allow-kill". The lists are tied together by spelling alone, so a command that is
 * added or renamed has to be followed through its default list, its aliases and the capability.
 * Command lists and rows stand in byte order; default lists have an order of their own, which the
 * written document preserves.
 */
#pragma once
// The program's permission data, written once: the capability and the eighteen permission
// manifests. Both the compiled manifest collection and the command access table are derived
// from these tables when the context is built, and the embedded permission documents are written
// from the same tables when the program is built (config/documents/), so that the three can
// never disagree.
//
// A manifest lists its commands; each command gives the generated pair of permissions
// ("allow-" / "deny-" + the command with "_" turned into "-"). Permissions that do not follow
// that rule (aliases) are listed separately.

#include <string_view>

#include "config/config.hpp"
#include "framework/permission_tables.hpp"

namespace tovrel::config {

// The tables are written in the framework's permission table types.
using framework::AliasPermission;
using framework::CapabilityTable;
using framework::ManifestTable;

namespace detail {
using sv = std::string_view;

// ---- __app-acl__ ----
inline constexpr sv kAppCommands[] = {"get_app_build", "get_app_version", "pick_files",
                                      "pick_folder", "voice_hotkey_status"};
// Members are permission identifiers, not commands: `pick_files` above becomes "allow-pick-files"
// here. All five commands are covered, as the row's description in `kManifests` says, so a new app
// command needs an entry in both lists. With an entry in `kAppCommands` alone it would get its
// allow and deny permissions but stay out of the default set. The document writer copies these
// names without looking them up, so a misspelled one goes into the text unnoticed.
inline constexpr sv kAppDefault[] = {"allow-get-app-version", "allow-get-app-build",
                                     "allow-pick-files", "allow-pick-folder",
                                     "allow-voice-hotkey-status"};

// ---- autostart ----
inline constexpr sv kAutostartCommands[] = {"disable", "enable", "is_enabled"};
// Covers all three commands, which the row's description promises as check, enable and disable.
// The set is defined here but not handed on: neither `kCapabilityPermissions` nor `kCoreDefault`
// names an autostart permission. Listing a set in the capability and filling it here are separate
// steps, and a change to this list alone does not alter the capability document.
inline constexpr sv kAutostartDefault[] = {"allow-enable", "allow-disable", "allow-is-enabled"};

// ---- core ----
inline constexpr sv kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// ---- core:app ----
// "toolkit_version" reports the framework's own version; its name keeps it between
// "supports_multiple_windows" and "version" in byte order, where the table expects it.
inline constexpr sv kCoreAppCommands[] = {"app_hide",
                                          "app_show",
                                          "bundle_type",
                                          "default_window_icon",
                                          "fetch_data_store_identifiers",
                                          "identifier",
                                          "name",
                                          "register_listener",
                                          "remove_data_store",
                                          "remove_listener",
                                          "set_app_theme",
                                          "set_dock_visibility",
                                          "supports_multiple_windows",
                                          "toolkit_version",
                                          "version"};
// Eight of the fifteen commands. Left out are `app_hide`, `app_show`, `default_window_icon`,
// `fetch_data_store_identifiers`, `remove_data_store`, `set_app_theme` and `set_dock_visibility`;
// they still get generated permissions, which a capability could name one by one, for example as
// "core:app:allow-app-hide". Because the set is partial, the row uses `kPluginDefault` as its
// description and not the text that speaks of all commands. Byte order matters for the command
// list, not here, so "allow-toolkit-version" can stand third.
inline constexpr sv kCoreAppDefault[] = {
    "allow-version",         "allow-name",
    "allow-toolkit-version", "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows"};

// ---- core:event ----
inline constexpr sv kCoreEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
// All four commands, each under its own permission. A generated permission carries exactly one
// command, so "allow-emit" lists `emit` and nothing else; removing "allow-emit-to" would take
// `emit_to` out of the set even though the shorter name stays. The same holds for `listen` and
// `unlisten`: a page that may subscribe needs the second entry as well to unsubscribe.
inline constexpr sv kCoreEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                           "allow-emit-to"};

// ---- core:image ----
inline constexpr sv kCoreImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
// All five commands. "allow-new" also appears in the default lists of core:menu and core:tray
// without a clash, because an identifier has to be unique only within its manifest: the document
// nests permissions under the manifest's key, and a full name such as "core:image:allow-new"
// includes that key. A default list therefore uses the short form, while `kCoreDefault` and the
// capability, which reach into other manifests, use the long one.
inline constexpr sv kCoreImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                           "allow-rgba", "allow-size"};

// ---- core:menu ----
inline constexpr sv kCoreMenuCommands[] = {"append",
                                           "create_default",
                                           "get",
                                           "insert",
                                           "is_checked",
                                           "is_enabled",
                                           "items",
                                           "new",
                                           "popup",
                                           "prepend",
                                           "remove",
                                           "remove_at",
                                           "set_accelerator",
                                           "set_as_app_menu",
                                           "set_as_help_menu_for_nsapp",
                                           "set_as_window_menu",
                                           "set_as_windows_menu_for_nsapp",
                                           "set_checked",
                                           "set_enabled",
                                           "set_icon",
                                           "set_text",
                                           "text"};
// All 22 commands, in an order that groups related calls, so compare the two lists by name and not
// by position when either changes. Two pairs are easy to mix up: `set_as_window_menu` and
// `set_as_windows_menu_for_nsapp` are separate commands with separate permissions, and so are
// `remove` and `remove_at`. The table has no platform conditions, so the entries ending in "nsapp"
// are listed in every build.
inline constexpr sv kCoreMenuDefault[] = {"allow-new",
                                          "allow-append",
                                          "allow-prepend",
                                          "allow-insert",
                                          "allow-remove",
                                          "allow-remove-at",
                                          "allow-items",
                                          "allow-get",
                                          "allow-popup",
                                          "allow-create-default",
                                          "allow-set-as-app-menu",
                                          "allow-set-as-window-menu",
                                          "allow-text",
                                          "allow-set-text",
                                          "allow-is-enabled",
                                          "allow-set-enabled",
                                          "allow-set-accelerator",
                                          "allow-set-as-windows-menu-for-nsapp",
                                          "allow-set-as-help-menu-for-nsapp",
                                          "allow-is-checked",
                                          "allow-set-checked",
                                          "allow-set-icon"};

// ---- core:path ----
inline constexpr sv kCorePathCommands[] = {"basename", "dirname",   "extname", "is_absolute",
                                           "join",     "normalize", "resolve", "resolve_directory"};
// All eight commands, starting with `resolve_directory` and `resolve`, the last two of the command
// list. Both need their own entry, since permissions are generated from the whole command name and
// not from a prefix. A ninth command would have to be added here too, or the row's description,
// which says that all commands are enabled, would no longer be true.
inline constexpr sv kCorePathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

// ---- core:resources ----
inline constexpr sv kCoreResourcesCommands[] = {"close"};
// The manifest's single command. The name `close` also exists in core:window, whose default list
// leaves it out, so the side panel's sets include "core:resources:allow-close" but not
// "core:window:allow-close". Keep the manifest key in mind when searching for a short identifier:
// the same text can be part of the default in one manifest and not in another.
inline constexpr sv kCoreResourcesDefault[] = {"allow-close"};

// ---- core:tray ----
inline constexpr sv kCoreTrayCommands[] = {"get_by_id",
                                           "new",
                                           "remove_by_id",
                                           "set_icon",
                                           "set_icon_as_template",
                                           "set_icon_with_as_template",
                                           "set_menu",
                                           "set_show_menu_on_left_click",
                                           "set_temp_dir_path",
                                           "set_title",
                                           "set_tooltip",
                                           "set_visible"};
// All twelve commands. Three of them set the icon, and each has its own entry: `set_icon`,
// `set_icon_as_template` and `set_icon_with_as_template`; having one in the set does not bring in
// the others. `set_icon` is also a command of core:menu, where it is in the default set, and of
// core:window, where it is not, so a change to one of these lists says nothing about the other
// two.
inline constexpr sv kCoreTrayDefault[] = {"allow-new",
                                          "allow-get-by-id",
                                          "allow-remove-by-id",
                                          "allow-set-icon",
                                          "allow-set-menu",
                                          "allow-set-tooltip",
                                          "allow-set-title",
                                          "allow-set-visible",
                                          "allow-set-temp-dir-path",
                                          "allow-set-icon-as-template",
                                          "allow-set-icon-with-as-template",
                                          "allow-set-show-menu-on-left-click"};

// ---- core:webview ----
inline constexpr sv kCoreWebviewCommands[] = {"clear_all_browsing_data",
                                              "create_webview",
                                              "create_webview_window",
                                              "get_all_webviews",
                                              "internal_toggle_devtools",
                                              "print",
                                              "reparent",
                                              "set_webview_auto_resize",
                                              "set_webview_background_color",
                                              "set_webview_focus",
                                              "set_webview_position",
                                              "set_webview_size",
                                              "set_webview_zoom",
                                              "webview_close",
                                              "webview_hide",
                                              "webview_position",
                                              "webview_show",
                                              "webview_size"};
// Four of the eighteen commands: three that read state, and `internal_toggle_devtools`. The names
// need care, because `webview_position` and `webview_size` are in the set while
// `set_webview_position` and `set_webview_size` are not. Creating, closing, showing, hiding and
// reparenting webviews are left out too, as are printing and clearing the browsing data. An entry
// added here reaches the side panel's capability without any change to it, through
// "core:webview:default" in `kCoreDefault` and "core:default" in the capability.
inline constexpr sv kCoreWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                             "allow-webview-size",
                                             "allow-internal-toggle-devtools"};

// ---- core:window ----
inline constexpr sv kCoreWindowCommands[] = {"activity_name",
                                             "available_monitors",
                                             "center",
                                             "close",
                                             "create",
                                             "current_monitor",
                                             "cursor_position",
                                             "destroy",
                                             "get_all_windows",
                                             "hide",
                                             "inner_position",
                                             "inner_size",
                                             "internal_toggle_maximize",
                                             "is_always_on_top",
                                             "is_closable",
                                             "is_decorated",
                                             "is_enabled",
                                             "is_focused",
                                             "is_fullscreen",
                                             "is_maximizable",
                                             "is_maximized",
                                             "is_minimizable",
                                             "is_minimized",
                                             "is_resizable",
                                             "is_visible",
                                             "maximize",
                                             "minimize",
                                             "monitor_from_point",
                                             "outer_position",
                                             "outer_size",
                                             "primary_monitor",
                                             "request_user_attention",
                                             "scale_factor",
                                             "scene_identifier",
                                             "set_always_on_bottom",
                                             "set_always_on_top",
                                             "set_background_color",
                                             "set_badge_count",
                                             "set_badge_label",
                                             "set_closable",
                                             "set_content_protected",
                                             "set_cursor_grab",
                                             "set_cursor_icon",
                                             "set_cursor_position",
                                             "set_cursor_visible",
                                             "set_decorations",
                                             "set_effects",
                                             "set_enabled",
                                             "set_focus",
                                             "set_focusable",
                                             "set_fullscreen",
                                             "set_icon",
                                             "set_ignore_cursor_events",
                                             "set_max_size",
                                             "set_maximizable",
                                             "set_min_size",
                                             "set_minimizable",
                                             "set_overlay_icon",
                                             "set_position",
                                             "set_progress_bar",
                                             "set_resizable",
                                             "set_shadow",
                                             "set_simple_fullscreen",
                                             "set_size",
                                             "set_size_constraints",
                                             "set_skip_taskbar",
                                             "set_theme",
                                             "set_title",
                                             "set_title_bar_style",
                                             "set_visible_on_all_workspaces",
                                             "show",
                                             "start_dragging",
                                             "start_resize_dragging",
                                             "theme",
                                             "title",
                                             "toggle_maximize",
                                             "unmaximize",
                                             "unminimize"};
// 28 of the 78 commands. They read state, with one exception: `internal_toggle_maximize` is in,
// while `maximize`, `unmaximize` and `toggle_maximize` are out. No command that starts with "set_"
// is included, so `is_enabled`, `title` and `theme` are covered but `set_enabled`, `set_title` and
// `set_theme` are not; `close`, `hide`, `show` and `start_dragging` are missing as well. An
// addition here widens "core:default" and with it the side panel's capability, so a single extra
// command can instead be named there, as "core:window:allow-show" would be.
inline constexpr sv kCoreWindowDefault[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize"};

// ---- deep-link ----
inline constexpr sv kDeepLinkCommands[] = {"get_current", "is_registered", "register",
                                           "unregister"};
// One of four commands. Reading the current link is in the set, while `is_registered`, `register`
// and `unregister` are left to permissions named one by one. The capability lists
// "deep-link:default", so an entry added here goes to the side panel at once. The row's
// description speaks of `get_current` alone and would have to change along with the list.
inline constexpr sv kDeepLinkDefault[] = {"allow-get-current"};

// ---- dialog ----
inline constexpr sv kDialogCommands[] = {"message", "open", "save"};
// Permissions whose name does not match their command, given as identifier, allowed command,
// denied command and description. An empty string means no command on that side. "allow-ask"
// therefore becomes {"allow":["message"],"deny":[]} and "deny-ask" the reverse; `ask` and
// `confirm` are not commands themselves. With the six permissions generated from the three
// commands, the manifest holds ten, and the document sorts them together, so "allow-ask" comes
// before "allow-message". An alias must not reuse a generated identifier, because the generated
// permission would win.
inline constexpr AliasPermission kDialogAliases[] = {
    {"allow-ask", "message", "",
     "Enables the ask command without any pre-configured scope. (**DEPRECATED**: This is now "
     "an alias to `allow-message` and will be removed in v3)"},
    {"allow-confirm", "message", "",
     "Enables the confirm command without any pre-configured scope. (**DEPRECATED**: This is "
     "now an alias to `allow-message` and will be removed in v3)"},
    {"deny-ask", "", "message",
     "Denies the ask command without any pre-configured scope. (**DEPRECATED**: This is now an "
     "alias to `deny-message` and will be removed in v3)"},
    {"deny-confirm", "", "message",
     "Denies the confirm command without any pre-configured scope. (**DEPRECATED**: This is now "
     "an alias to `deny-message` and will be removed in v3)"},
};
// All three commands, under their generated names. Since "allow-ask" and "allow-confirm" both
// resolve to `message`, "allow-message" already covers what they allow, and the set does not
// depend on the aliases: they could be removed without touching this list. The capability names no
// dialog permission, so this set is defined but not handed to the side panel there.
inline constexpr sv kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};

// ---- global-shortcut ----
inline constexpr sv kGlobalShortcutCommands[] = {"is_registered", "register", "register_all",
                                                 "unregister", "unregister_all"};

// ---- notification ----
inline constexpr sv kNotificationCommands[] = {"batch",
                                               "cancel",
                                               "check_permissions",
                                               "create_channel",
                                               "delete_channel",
                                               "get_active",
                                               "get_pending",
                                               "is_permission_granted",
                                               "list_channels",
                                               "notify",
                                               "permission_state",
                                               "register_action_types",
                                               "register_listener",
                                               "remove_active",
                                               "request_permission",
                                               "show"};
// All sixteen commands, as the row's description says, and the capability passes the set on as
// "notification:default". Three similar commands have an entry each: `is_permission_granted`,
// `check_permissions` and `permission_state`. `register_listener` shares its name with a command
// of core:app, but the two are separate permissions under separate keys. As the order differs from
// the command list, count both lists after a change: sixteen and sixteen.
inline constexpr sv kNotificationDefault[] = {"allow-is-permission-granted",
                                              "allow-request-permission",
                                              "allow-notify",
                                              "allow-register-action-types",
                                              "allow-register-listener",
                                              "allow-cancel",
                                              "allow-get-pending",
                                              "allow-remove-active",
                                              "allow-get-active",
                                              "allow-check-permissions",
                                              "allow-show",
                                              "allow-batch",
                                              "allow-list-channels",
                                              "allow-delete-channel",
                                              "allow-create-channel",
                                              "allow-permission-state"};

// ---- shell ----
inline constexpr sv kShellCommands[] = {"execute", "kill", "open", "spawn", "stdin_write"};
// Only `open`. The capability takes this set as "shell:default" and adds `spawn`, `stdin_write`
// and `kill` one by one, so the side panel's shell permissions come from two places; `execute` is
// in neither. Moving those three into this list would leave the side panel's commands the same but
// would widen "shell:default" for any capability that names it, and would no longer fit the row's
// description, which mentions `open` alone.
inline constexpr sv kShellDefault[] = {"allow-open"};

// ---- updater ----
inline constexpr sv kUpdaterCommands[] = {"check", "download", "download_and_install", "install"};
// All four commands, as the description's "full workflow" requires. `download_and_install` is a
// command of its own and needs its entry although `download` and `install` are both present. The
// capability names no updater permission, so the set is defined here without being listed for the
// side panel; the same goes for autostart, dialog and global-shortcut, the last of which has no
// default list at all.
inline constexpr sv kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                         "allow-download-and-install"};

// Used by core:app, core:webview and core:window, the three rows whose default list leaves
// commands out: 8 of 15, 4 of 18 and 28 of 78. It makes no claim about coverage, so it stays true
// when one of those lists grows or shrinks.
inline constexpr sv kPluginDefault = "Default permissions for the plugin.";
// Used by core:event, core:image, core:menu, core:path, core:resources and core:tray, whose
// default lists cover their command lists completely. Nothing compares the lists when the program
// is built, so the claim has to be kept by hand: a command added to one of these six manifests
// also needs its "allow-" entry in the default list, or the row has to change to `kPluginDefault`.
inline constexpr sv kPluginDefaultAll =
    "Default permissions for the plugin, which enables all commands.";

// The shell plugin's scope entry schema (JSON Schema, draft-07). Only the permission manifest
// document carries it; the access check has no use for it.
inline constexpr sv kShellScopeSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "ShellScopeEntry",
  "description": "Shell scope entry.",
  "anyOf": [
    {
      "type": "object",
      "required": ["cmd", "name"],
      "properties": {
        "args": {
          "description": "The allowed arguments for the command execution.",
          "allOf": [{"$ref": "#/definitions/ShellScopeEntryAllowedArgs"}]
        },
        "cmd": {
          "description": "The command name. It can start with a variable that resolves to a system base directory. The variables are: `$AUDIO`, `$CACHE`, `$CONFIG`, `$DATA`, `$LOCALDATA`, `$DESKTOP`, `$DOCUMENT`, `$DOWNLOAD`, `$EXE`, `$FONT`, `$HOME`, `$PICTURE`, `$PUBLIC`, `$RUNTIME`, `$TEMPLATE`, `$VIDEO`, `$RESOURCE`, `$LOG`, `$TEMP`, `$APPCONFIG`, `$APPDATA`, `$APPLOCALDATA`, `$APPCACHE`, `$APPLOG`.",
          "type": "string"
        },
        "name": {
          "description": "The name for this allowed shell command configuration.\n\nThis name will be used inside of the webview API to call this command along with any specified arguments.",
          "type": "string"
        }
      },
      "additionalProperties": false
    },
    {
      "type": "object",
      "required": ["name", "sidecar"],
      "properties": {
        "args": {
          "description": "The allowed arguments for the command execution.",
          "allOf": [{"$ref": "#/definitions/ShellScopeEntryAllowedArgs"}]
        },
        "name": {
          "description": "The name for this allowed shell command configuration.\n\nThis name will be used inside of the webview API to call this command along with any specified arguments.",
          "type": "string"
        },
        "sidecar": {
          "description": "If this command is a sidecar command.",
          "type": "boolean"
        }
      },
      "additionalProperties": false
    }
  ],
  "definitions": {
    "ShellScopeEntryAllowedArg": {
      "description": "A command argument allowed to be executed by the webview API.",
      "anyOf": [
        {
          "description": "A non-configurable argument that is passed to the command in the order it was specified.",
          "type": "string"
        },
        {
          "description": "A variable that is set while calling the command from the webview API.",
          "type": "object",
          "required": ["validator"],
          "properties": {
            "raw": {
              "description": "Marks the validator as a raw regex, meaning the plugin should not make any modification at runtime.\n\nThis means the regex will not match on the entire string by default, which might be exploited if your regex allow unexpected input to be considered valid. When using this option, make sure your regex is correct.",
              "default": false,
              "type": "boolean"
            },
            "validator": {
              "description": "[regex] validator to require passed values to conform to an expected input.\n\nThis will require the argument value passed to this variable to match the `validator` regex before it will be executed.\n\nThe regex string is by default surrounded by `^...$` to match the full string. For example the `https?://\\w+` regex would be registered as `^https?://\\w+$`.\n\n[regex]: https://en.cppreference.com/w/cpp/regex/ecmascript",
              "type": "string"
            }
          },
          "additionalProperties": false
        }
      ]
    },
    "ShellScopeEntryAllowedArgs": {
      "description": "A set of command arguments allowed to be executed by the webview API.\n\nA value of `true` will allow any arguments to be passed to the command. `false` will disable all arguments. A list of [`ShellScopeEntryAllowedArg`] will set those arguments as the only valid arguments to be passed to the attached command configuration.",
      "anyOf": [
        {
          "description": "Use a simple boolean to allow all or disable all arguments to this command configuration.",
          "type": "boolean"
        },
        {
          "description": "A specific set of [`ShellScopeEntryAllowedArg`] that are valid to call for the command configuration.",
          "items": {"$ref": "#/definitions/ShellScopeEntryAllowedArg"},
          "type": "array"
        }
      ]
    }
  }
})json";

// ---- capability ----
inline constexpr sv kSidePanel[] = {kSidepanelLabel};
// The loopback host in both spellings, as an address and as a name, because they are different
// origins to a browser even when they reach the same server. The port is left open with "*". Both
// entries use plain http; an https page or another host is not listed. The document writer puts
// them on one line under "remote" as "urls", in this order.
inline constexpr sv kRelayUrls[] = {"http://127.0.0.1:*", "http://localhost:*"};
// What the side panel is given, in the order the document lists it. A name is a manifest key, a
// colon and a permission or set; keys can contain colons themselves, as in "core:path:default", so
// the last colon is the one that separates. "core:default" leads to the nine sets in
// `kCoreDefault` and through them to the individual permissions. The first entry, "default", is
// the only one without a key. Nothing here comes from autostart, dialog, global-shortcut or
// updater, so defining a manifest does not by itself add it to the capability.
inline constexpr sv kCapabilityPermissions[] = {
    "default",          "core:default",  "shell:allow-spawn", "shell:allow-stdin-write",
    "shell:allow-kill", "shell:default", "deep-link:default", "notification:default"};
}  // namespace detail

/// The 18 manifests, in byte order of their keys.
inline constexpr ManifestTable kManifests[] = {
    {"__app-acl__",
     detail::kAppCommands,
     {},
     "Allows every registered app invoke command on the sidepanel.",
     detail::kAppDefault,
     {}},
    {"autostart",
     detail::kAutostartCommands,
     {},
     "This permission set configures if your\napplication can enable or disable auto\nstarting "
     "the application on boot.\n\n#### Granted Permissions\n\nIt allows all to check, enable "
     "and\ndisable the automatic start on boot.\n\n",
     detail::kAutostartDefault,
     {}},
    {"core", {}, {}, "Default core plugins set.", detail::kCoreDefault, {}},
    {"core:app", detail::kCoreAppCommands, {}, detail::kPluginDefault, detail::kCoreAppDefault, {}},
    {"core:event",
     detail::kCoreEventCommands,
     {},
     detail::kPluginDefaultAll,
     detail::kCoreEventDefault,
     {}},
    {"core:image",
     detail::kCoreImageCommands,
     {},
     detail::kPluginDefaultAll,
     detail::kCoreImageDefault,
     {}},
    {"core:menu",
     detail::kCoreMenuCommands,
     {},
     detail::kPluginDefaultAll,
     detail::kCoreMenuDefault,
     {}},
    {"core:path",
     detail::kCorePathCommands,
     {},
     detail::kPluginDefaultAll,
     detail::kCorePathDefault,
     {}},
    {"core:resources",
     detail::kCoreResourcesCommands,
     {},
     detail::kPluginDefaultAll,
     detail::kCoreResourcesDefault,
     {}},
    {"core:tray",
     detail::kCoreTrayCommands,
     {},
     detail::kPluginDefaultAll,
     detail::kCoreTrayDefault,
     {}},
    {"core:webview",
     detail::kCoreWebviewCommands,
     {},
     detail::kPluginDefault,
     detail::kCoreWebviewDefault,
     {}},
    {"core:window",
     detail::kCoreWindowCommands,
     {},
     detail::kPluginDefault,
     detail::kCoreWindowDefault,
     {}},
    {"deep-link",
     detail::kDeepLinkCommands,
     {},
     "Allows reading the opened deep link via the get_current command",
     detail::kDeepLinkDefault,
     {}},
    {"dialog",
     detail::kDialogCommands,
     detail::kDialogAliases,
     "This permission set configures the types of dialogs\navailable from the dialog "
     "plugin.\n\n#### Granted Permissions\n\nAll dialog types are enabled.\n\n\n",
     detail::kDialogDefault,
     {}},
    {"global-shortcut",
     detail::kGlobalShortcutCommands,
     {},
     "No features are enabled by default, as we believe\nthe shortcuts can be inherently "
     "dangerous and it is\napplication specific if specific shortcuts should be\nregistered or "
     "unregistered.\n",
     {},
     {}},
    {"notification",
     detail::kNotificationCommands,
     {},
     "This permission set configures which\nnotification features are by default "
     "exposed.\n\n#### Granted Permissions\n\nIt allows all notification related features.\n\n",
     detail::kNotificationDefault,
     {}},
    {"shell",
     detail::kShellCommands,
     {},
     "This permission set configures which\nshell functionality is exposed by default.\n\n#### "
     "Granted Permissions\n\nIt allows to use the `open` functionality with a reasonable\nscope "
     "pre-configured. It will allow opening `http(s)://`,\n`tel:` and `mailto:` links.\n",
     detail::kShellDefault,
     detail::kShellScopeSchema},
    {"updater",
     detail::kUpdaterCommands,
     {},
     "This permission set configures which kind of\nupdater functions are exposed to the "
     "frontend.\n\n#### Granted Permissions\n\nThe full workflow from checking for updates to "
     "installing them\nis enabled.\n\n",
     detail::kUpdaterDefault,
     {}},
};

/// The program's only capability.
inline constexpr CapabilityTable kCapability{
    "default",
    "Default capabilities of the application, scoped to the trusted `sidepanel` webview only. "
    "Browser-tab webviews (label `browser_tab_*`) load arbitrary external pages and must not "
    "inherit any `shell:` permission \xE2\x80\x94 they match no capability and reach no command.",
    detail::kSidePanel,
    detail::kSidePanel,
    detail::kRelayUrls,
    true,
    detail::kCapabilityPermissions,
};

}  // namespace tovrel::config
