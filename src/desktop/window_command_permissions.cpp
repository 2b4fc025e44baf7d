/*
 * Decides which window may call which shell command. The manifest ties permission ids to commands,
 * and the capabilities tie those ids to window labels, either for local pages or for pages under a
 * loopback URL pattern. The authority knows the loopback pages only after grant_window_permissions
 * has run, so that call must come before the first listed command from such a page. The names in
 * kUnlisted skip the authority and are judged here by window label and page URL alone.
 */
#include "desktop/window_command_permissions.hpp"

#include <array>

namespace orv {
namespace {

// The count is spelled out. If it were larger than the list, the spare slots would be empty names
// and an empty command would match one of them.
constexpr std::array<std::string_view, 4> kUnlisted = {
    "download_local_file", "read_clipboard_image", "toggle_main_fullscreen",
    "recreate_main_webview"};

// These are the same two label patterns as in the capabilities, so unlisted commands reach the
// same kinds of window as granted ones.
bool is_app_window(std::string_view label) {
  return label == "main" || acl::glob_match("workspace-*", label);
}

}  // namespace

acl::PermissionManifest app_acl_manifest() {
  // There is no default set, so a capability has to name each permission it wants from this
  // manifest.
  acl::PermissionManifest m{std::string(acl::kAppManifestKey), std::nullopt, {}};
  // The id serves both as the map key and inside the permission, which keeps the two equal. Adding
  // an id twice would replace the earlier entry without an error.
  auto add = [&](std::string id, std::vector<std::string> allow) {
    m.permissions[id] = acl::Permission{id, std::move(allow), {}};
  };
  add("allow-external-links", {"open_external_url"});
  add("allow-hk-futures-history",
      {"begin_hk_futures_page", "execute_hk_futures", "release_hk_futures_page"});
  add("allow-internal-popup-windows", {"open_in_new_window"});
  add("allow-iwencai-login", {"open_iwencai_login"});
  add("allow-set-current-window-theme-color", {"set_current_window_theme_color"});
  add("allow-orvanta-update", {"check_orvanta_update", "install_orvanta_update"});
  add("allow-window-controls",
      {"minimize_current_window", "toggle_current_window_maximize", "close_current_window"});
  add("allow-workspace-tabs-follower",
      {"finalize_workspace_window_close", "abort_app_close", "preserve_workspace_window_recovery"});
  add("allow-workspace-tabs-main",
      {"open_workspace_window", "close_workspace_window", "request_workspace_windows_close",
       "count_workspace_windows", "finalize_main_window_close", "abort_app_close",
       "preserve_workspace_window_recovery"});
  return m;
}

std::vector<acl::Capability> builtin_capabilities() {
  acl::Capability main{"orvanta-main-local", "", {"main"}, {}, true, {},
                       {"core:default", "core:window:allow-start-dragging",
                        "core:webview:deny-internal-toggle-devtools", "allow-external-links",
                        "allow-internal-popup-windows", "allow-iwencai-login",
                        "allow-orvanta-update", "allow-set-current-window-theme-color",
                        "allow-window-controls", "allow-workspace-tabs-main"}};
  acl::Capability workspace{"orvanta-workspace-local", "", {"workspace-*"}, {}, true, {},
                            {"core:default", "core:window:allow-start-dragging",
                             "core:webview:deny-internal-toggle-devtools",
                             "allow-external-links", "allow-set-current-window-theme-color",
                             "allow-window-controls", "allow-workspace-tabs-follower"}};
  return {main, workspace};
}

std::string local_origin(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::vector<acl::Capability> runtime_capabilities(std::uint16_t port) {
  std::string pattern = local_origin(port) + "/*";
  std::string p = std::to_string(port);
  // These lists are written out separately from the built-in ones. A permission meant for both
  // local and loopback pages must be added in both functions.
  acl::Capability main{"orvanta-runtime-" + p, "", {"main"}, {}, false, {pattern},
                       {"core:default", "core:webview:deny-internal-toggle-devtools",
                        "core:window:allow-start-dragging", "allow-external-links",
                        "allow-internal-popup-windows", "allow-iwencai-login",
                        "allow-orvanta-update", "allow-workspace-tabs-main",
                        "allow-hk-futures-history", "allow-set-current-window-theme-color",
                        "allow-window-controls"}};
  acl::Capability workspace{"orvanta-workspace-runtime-" + p, "", {"workspace-*"}, {}, false,
                            {pattern},
                            {"core:default", "core:webview:deny-internal-toggle-devtools",
                             "core:window:allow-start-dragging", "allow-external-links",
                             "allow-workspace-tabs-follower", "allow-hk-futures-history",
                             "allow-set-current-window-theme-color", "allow-window-controls"}};
  return {main, workspace};
}

Result<void> grant_window_permissions(acl::PermissionAuthority& authority, std::uint16_t port) {
  for (const acl::Capability& c : runtime_capabilities(port)) {
    // There is no rollback: if the workspace capability is refused, the one for main stays
    // granted.
    if (auto r = authority.add_capability(c); !r) return r;
  }
  return {};
}

bool is_unlisted_window_command(std::string_view command) {
  for (std::string_view c : kUnlisted) {
    if (c == command) return true;
  }
  return false;
}

Result<void> admit_window_command(const acl::PermissionAuthority& authority, std::uint16_t port,
                                  const shell::CommandCaller& caller, std::string_view command) {
  // This test has to come before the authority, whose table has no entry for these names.
  if (is_unlisted_window_command(command)) {
    if (is_app_window(caller.window_label) &&
        acl::url_pattern_match(local_origin(port) + "/*", caller.page_url)) {
      return {};
    }
    return fail("command_not_allowed", "Command " + std::string(command) + " not allowed by ACL");
  }
  return authority.admit(command, caller);
}

}  // namespace orv
