/*
 * Decides whether a page may call a command, and builds the tables that decision rests on.
 * build_page_permissions expands the plug-in list into manifests of named permissions, then
 * resolves the core default sets into grants keyed by command. CommandAuthority::check looks a
 * call up under that same key, tests denials before grants, and refuses whatever has no fitting
 * grant. Both sides must spell keys alike, which is the job of command_key: manifests use hyphens,
 * while calls use underscores.
 */
#include "config/permissions.h"

#include <fnmatch.h>

namespace talvex {

// The tables are stored as given, without being checked against the manifests. Their keys must be
// the full command text a page sends, such as "plugin:event|listen", because check looks for an
// exact match.
CommandAuthority::CommandAuthority(std::map<std::string, PermissionManifest> manifests, CommandTable allowed,
                                   CommandTable denied, bool app_declares_permissions)
    : manifests_(std::move(manifests)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      app_declares_permissions_(app_declares_permissions) {}

std::string command_refused_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

namespace {

// With no flags set, a star in the pattern also matches "/", so one star can span several path
// segments of an address. The label is copied because fnmatch needs a terminated string and a view
// may lack one.
bool matches(const std::string& pattern, std::string_view label) {
  return ::fnmatch(pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

// Local grants and remote ones never overlap: a local page is not tested against address patterns,
// and a remote page cannot use a local grant whatever its address.
bool content_fits(const CommandGrant& g, const CallOrigin& origin) {
  if (g.content == CommandGrant::Content::Local) return origin.local;
  return !origin.local && matches(g.url_pattern, origin.url);
}

}  // namespace

// Works in three stages: the shortcut for the application's own commands, then denials, then
// grants. The window and webview labels matter only in the last.
AccessDecision CommandAuthority::check(std::string_view command, std::string_view window, std::string_view webview,
                                       const CallOrigin& origin) const {
  // An application command from a local page skips both tables as long as the application declares
  // no permissions. Application passes the call to the dispatcher and does not say that the
  // command exists. The same command from a remote page goes on to the tables and needs a grant.
  if (!command.starts_with("plugin:") && origin.local && !app_declares_permissions_)
    return {AccessDecision::Kind::Application, {}};
  const std::string key(command);
  // One denial that fits the origin settles the matter, whatever grants exist. Its window and
  // webview patterns are not consulted, so it holds for every window.
  if (auto it = denied_.find(key); it != denied_.end())
    for (const auto& g : it->second)
      if (content_fits(g, origin)) return {AccessDecision::Kind::Refused, {}};
  AccessDecision out;
  if (auto it = allowed_.find(key); it != allowed_.end()) {
    // The loop does not stop at the first hit, since the caller receives all the grants that
    // apply.
    for (const auto& g : it->second) {
      if (!content_fits(g, origin)) continue;
      bool hit = false;
      // A match on either the webview or the window label is enough. A grant with both lists empty
      // matches nothing.
      for (const auto& p : g.webview_patterns) hit = hit || matches(p, webview);
      for (const auto& p : g.window_patterns) hit = hit || matches(p, window);
      if (hit) out.grants.push_back(g);
    }
  }
  // Refusal is the default: an unknown command, a wrong origin and a wrong window all end here.
  if (out.grants.empty()) return {AccessDecision::Kind::Refused, {}};
  // A granted application command (only possible when the application declares its own
  // permissions, or for other content) still goes to the dispatcher.
  out.kind = command.starts_with("plugin:") ? AccessDecision::Kind::Allowed : AccessDecision::Kind::Application;
  return out;
}

// Translates a manifest's spelling into the one used in calls: "core:event" with "allow-emit-to"
// gives "plugin:event|emit_to". Only the command part has its hyphens replaced; the plug-in name
// is kept as it stands. A permission without the "allow-" prefix is used whole.
std::string command_key(std::string_view manifest_key, std::string_view permission) {
  std::string_view plugin = manifest_key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  std::string_view cmd = permission;
  if (cmd.starts_with("allow-")) cmd.remove_prefix(6);
  std::string out = "plugin:" + std::string(plugin) + "|";
  for (char c : cmd) out += c == '-' ? '_' : c;
  return out;
}

namespace {

// The two lists spell the same commands differently: "emit_to" in commands is "allow-emit-to" in
// defaults. Nothing compares them, so a mistyped default would produce a grant for a command that
// does not exist.
struct PluginDef {
  const char* key;
  std::vector<const char*> commands;   // every command the plug-in offers to pages
  std::vector<const char*> defaults;   // its default set, in stored order
};

// Reverses the replacement in command_key. The round trip works because the command names below
// contain underscores but no hyphens.
std::string hyphens(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

// The shell's plug-ins. Only the default sets of the core ones reach the page; the rest exist so
// that a call to them is recognised and refused.
const std::vector<PluginDef>& plugin_defs() {
  // Built once, on the first call. Adding a name to a core plug-in's commands only creates its
  // permissions; the page can call it once its "allow-" name is in the defaults too.
  static const std::vector<PluginDef> defs = {
      {"autostart", {"enable", "disable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"core:app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows", "show", "hide", "exit", "restart", "set_theme", "set_dock_visibility",
        "default_window_icon", "clear_data_store"},
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event",
       {"listen", "unlisten", "emit", "emit_to"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
        "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
        "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
        "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
        "create_webview_window", "webview_close", "webview_show", "webview_hide", "set_webview_size",
        "set_webview_position", "set_webview_focus", "set_webview_zoom", "set_webview_background_color",
        "set_webview_auto_resize", "reparent", "print", "clear_all_browsing_data"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
        // not granted to the page
        "create", "close", "destroy", "show", "hide", "minimize", "unminimize", "maximize", "unmaximize",
        "toggle_maximize", "center", "set_size", "set_min_size", "set_max_size", "set_size_constraints",
        "set_position", "set_title", "set_focus", "set_focusable", "set_fullscreen", "set_simple_fullscreen",
        "set_decorations", "set_shadow", "set_resizable", "set_maximizable", "set_minimizable", "set_closable",
        "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
        "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon", "set_cursor_position",
        "set_ignore_cursor_events", "set_icon", "set_enabled", "set_effects", "set_progress_bar",
        "set_badge_count", "set_badge_label", "set_overlay_icon", "set_title_bar_style", "set_theme",
        "set_background_color", "request_user_attention", "start_dragging", "start_resize_dragging",
        "set_prevent_overflow"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
        "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
        "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
        "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
        "allow-scene-identifier", "allow-internal-toggle-maximize"}},
      {"updater",
       {"check", "download", "install", "download_and_install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return defs;
}

// The core default sets, in the order the page's grant names them.
const std::vector<const char*> kCoreDefaultSets = {
    "core:path:default", "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default"};

}  // namespace

// Fills the manifests first, because the grants are then resolved by looking names up in them. It
// reads kCoreDefaultSets, a namespace-scope vector, so it must not run from another file's static
// initialiser, where that vector may still be empty.
CommandAuthority build_page_permissions() {
  std::map<std::string, PermissionManifest> manifests;
  for (const auto& def : plugin_defs()) {
    PermissionManifest m;
    m.default_set.identifier = "default";
    for (const char* p : def.defaults) m.default_set.permissions.emplace_back(p);
    // Every command yields a pair: "emit_to" gives "allow-emit-to", with the command in the first
    // list, and "deny-emit-to", with it in the second. The deny permissions are only recorded
    // here; none is applied.
    for (const char* cmd : def.commands) {
      std::string h = hyphens(cmd);
      m.permissions.emplace("allow-" + h, Permission{"allow-" + h, {cmd}, {}});
      m.permissions.emplace("deny-" + h, Permission{"deny-" + h, {}, {cmd}});
    }
    manifests.emplace(def.key, std::move(m));
  }
  // This manifest has no permissions of its own. Its default set names the default sets of other
  // manifests, which the loop below follows one level down.
  PermissionManifest core;
  core.default_set.identifier = "default";
  for (const char* s : kCoreDefaultSets) core.default_set.permissions.emplace_back(s);
  manifests.emplace("core", std::move(core));

  // The page in "main" gets the members of the core default sets, resolved here to one local grant
  // per command.
  CommandTable allowed;
  for (const auto& member : manifests.at("core").default_set.permissions) {
    // Cuts at the last colon, since the manifest key contains one itself: "core:path:default" has
    // it at index 9, leaving "core:path".
    std::string manifest_key = member.substr(0, member.rfind(':'));
    // A set name without a matching plug-in entry makes at() throw, so a mismatch between the two
    // lists shows as soon as this runs. Assigning by key leaves one grant per command even if a
    // default were listed twice.
    for (const auto& perm : manifests.at(manifest_key).default_set.permissions)
      allowed[command_key(manifest_key, perm)] = {
          CommandGrant{CommandGrant::Content::Local, "", {"main"}, {}, std::nullopt}};
  }
  // The manifests are moved only now, after the last lookup in them. The denial table is empty,
  // and the false flag means check lets local application commands through to the dispatcher
  // without a grant.
  return CommandAuthority(std::move(manifests), std::move(allowed), {}, false);
}

}  // namespace talvex
