/*
 * Holds the table of the shell's built-in operations and turns it into permission manifests for
 * the access rules. Each group lists its operations with the granted-by-default ones first; the
 * manifest builder then makes an allow and a deny permission per operation and a default set that
 * names the allow ones. A further manifest, "core", bundles the defaults of the core groups by
 * reference. Permission ids are text built in several places, so their spelling has to agree.
 */
#include "desktop/shell_core_operations.hpp"

namespace orv {
namespace {

using Ops = std::vector<std::string>;

// Joining the two lists here guarantees that each default operation is also a known one. With
// defaults {a} and others {b} the group knows {a, b} and grants {a}. `all` is a separate copy, so
// moving `defaults` out at the end is harmless.
ShellOperationGroup group(std::string key, Ops defaults, Ops others) {
  Ops all = defaults;
  all.insert(all.end(), others.begin(), others.end());
  return {std::move(key), std::move(all), std::move(defaults)};
}

// Permission ids use hyphens where operation names use underscores: set_icon becomes set-icon. The
// operation name itself stays as it is inside the permission.
std::string hyphenated(std::string op) {
  for (char& c : op) {
    if (c == '_') c = '-';
  }
  return op;
}

}  // namespace

const std::vector<ShellOperationGroup>& shell_operation_groups() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Names such as "new" and "set_icon" recur across groups, which is fine because each
  // group gets its own manifest.
  static const std::vector<ShellOperationGroup> groups = {
      group("core:app",
            {"version", "name", kShellVersionOperation, "identifier", "bundle_type",
             "register_listener", "remove_listener", "supports_multiple_windows"},
            {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
             "remove_data_store", "set_app_theme", "set_dock_visibility"}),
      group("core:event", {"listen", "unlisten", "emit", "emit_to"}, {}),
      group("core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}),
      group("core:menu",
            {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
             "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
             "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
             "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
            {}),
      group("core:path",
            {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
             "basename", "is_absolute"},
            {}),
      group("core:resources", {"close"}, {}),
      group("core:tray",
            {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
             "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
             "set_icon_with_as_template", "set_show_menu_on_left_click"},
            {}),
      group("core:webview",
            {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
            {"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
             "reparent", "set_webview_auto_resize", "set_webview_background_color",
             "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
             "webview_close", "webview_hide", "webview_show"}),
      group("core:window",
            {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
             "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
             "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
             "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
             "monitor_from_point", "available_monitors", "cursor_position", "theme",
             "is_always_on_top", "activity_name", "scene_identifier",
             "internal_toggle_maximize"},
            {"start_dragging", "center", "close", "create", "destroy", "hide", "maximize",
             "minimize", "request_user_attention", "set_always_on_bottom", "set_always_on_top",
             "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
             "set_content_protected", "set_cursor_grab", "set_cursor_icon",
             "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
             "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
             "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
             "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
             "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
             "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
             "set_title_bar_style", "set_visible_on_all_workspaces", "show",
             "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}),
      group("log", {"log"}, {}),
      group("updater", {"check", "download", "install", "download_and_install"}, {}),
  };
  return groups;
}

std::vector<acl::PermissionManifest> shell_core_manifests() {
  std::vector<acl::PermissionManifest> out;
  acl::PermissionManifest core{"core", acl::PermissionSet{}, {}};
  // log and updater are left out, so granting the core default does not bring in their operations;
  // those need a grant of their own.
  for (const char* g : {"path", "event", "window", "webview", "app", "image", "resources", "menu",
                        "tray"}) {
    // These are references by name, for example core:path:default, and each must match the key of
    // a group in the table.
    core.default_set->permissions.push_back("core:" + std::string(g) + ":default");
  }
  out.push_back(std::move(core));
  for (const ShellOperationGroup& g : shell_operation_groups()) {
    // The default set is created even when it may stay empty, because the loop below writes
    // through it without checking.
    acl::PermissionManifest m{g.key, acl::PermissionSet{}, {}};
    for (const std::string& op : g.operations) {
      std::string allow = "allow-" + hyphenated(op), deny = "deny-" + hyphenated(op);
      // For set_icon this stores allow-set-icon and deny-set-icon, both holding the raw name
      // set_icon: the first in its allow list, the second in its deny list.
      m.permissions[allow] = acl::Permission{allow, {op}, {}};
      m.permissions[deny] = acl::Permission{deny, {}, {op}};
    }
    for (const std::string& op : g.default_operations) {
      // The id must be spelled exactly as the key stored above, or the default set would name a
      // permission that the manifest does not have.
      m.default_set->permissions.push_back("allow-" + hyphenated(op));
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace orv
