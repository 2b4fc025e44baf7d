/*
 * Checks command admission against the authority of a real application context instead of a
 * hand-made table. The tests cover the window and command matrix, the page origin, the shape of
 * the table before and after the start-up grants, and the shell's own manifests. Each test builds
 * a fresh context, so grants made in one do not show up in another. The literal counts follow from
 * the manifests and capability lists and have to be updated together with them.
 */
#include "desktop/window_command_permissions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "desktop/app_context.hpp"
#include "desktop/shell_core_operations.hpp"

namespace orv {
namespace {

// The URLs below repeat this number as text, so both must change together.
constexpr std::uint16_t kPermissionsPort = 9001;

// The closing false marks the page as not local. Such a caller can match only capabilities that
// carry a URL pattern, not the built-in ones.
shell::CommandCaller permissions_page(std::string label, std::string url = "http://127.0.0.1:9001/index.html") {
  return shell::CommandCaller{label, label, std::move(url), false};
}

// The context is dropped on return, and the shared pointer keeps the authority alive for the
// caller. EXPECT is used because the ASSERT macros work only in functions returning void.
std::shared_ptr<acl::PermissionAuthority> granted_authority() {
  AppContext ctx = build_app_context(AssetTable{}).value();
  EXPECT_TRUE(grant_window_permissions(*ctx.authority, kPermissionsPort));
  return ctx.authority;
}

// Which window may call which command, for pages of the local service.
TEST(WindowCommandPermissions, EachWindowKindGetsExactlyItsCommands) {
  auto authority = granted_authority();
  // Besides real labels, the list holds near misses: "Main" tests letter case, "main2" a longer
  // name and "workspace" a missing dash. "workspace-" counts as a workspace window, since the star
  // also matches nothing.
  const std::vector<std::string> labels = {"main", "workspace-abc", "workspace-", "popup-1",
                                           "w_chart", "iwencai-login", "Main", "main2",
                                           "workspace"};
  // The windows (by kind) that may call each command; M = main, W = workspace-*.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"open_workspace_window", "M"},          {"close_workspace_window", "M"},
      {"request_workspace_windows_close", "M"}, {"count_workspace_windows", "M"},
      {"finalize_main_window_close", "M"},     {"abort_app_close", "MW"},
      {"preserve_workspace_window_recovery", "MW"}, {"finalize_workspace_window_close", "W"},
      {"open_in_new_window", "M"},             {"open_iwencai_login", "M"},
      {"open_external_url", "MW"},             {"set_current_window_theme_color", "MW"},
      {"minimize_current_window", "MW"},       {"toggle_current_window_maximize", "MW"},
      {"close_current_window", "MW"},          {"check_orvanta_update", "M"},
      {"install_orvanta_update", "M"},         {"begin_hk_futures_page", "MW"},
      {"execute_hk_futures", "MW"},            {"release_hk_futures_page", "MW"},
      {"download_local_file", "MW"},           {"read_clipboard_image", "MW"},
      {"toggle_main_fullscreen", "MW"},        {"recreate_main_webview", "MW"},
      {"plugin:window|start_dragging", "MW"},  {"plugin:window|is_maximized", "MW"},
      {"plugin:app|version", "MW"},            {"plugin:app|shell_version", "MW"},
      {"plugin:event|listen", "MW"},           {"plugin:webview|webview_size", "MW"},
      {"plugin:webview|internal_toggle_devtools", ""}, {"plugin:window|close", ""},
      {"plugin:window|set_size", ""},          {"plugin:window|toggle_maximize", ""},
      {"plugin:app|app_hide", ""},             {"plugin:log|log", ""},
      {"plugin:updater|check", ""},            {"Download_local_file", ""},
      {"download_local_file ", ""},            {"unknown_command", ""},
  };
  // An empty kinds string means that every label must be refused. For "abort_app_close" with "MW",
  // three labels are admitted (main, workspace-abc, workspace-) and the other six are refused.
  for (const auto& [command, kinds] : table) {
    for (const std::string& label : labels) {
      bool is_main = label == "main";
      bool is_ws = label.starts_with("workspace-");
      bool expected = (is_main && kinds.find('M') != std::string::npos) ||
                      (is_ws && kinds.find('W') != std::string::npos);
      auto r = admit_window_command(*authority, kPermissionsPort, permissions_page(label), command);
      EXPECT_EQ(r.has_value(), expected) << label << " calling " << command;
      if (!r) {
        // The text is compared for refusals from both paths, the unlisted check and the authority,
        // so the two wordings must stay identical.
        EXPECT_EQ(r.error().message, "Command " + command + " not allowed by ACL");
      }
    }
  }
}

TEST(WindowCommandPermissions, PagesOutsideTheLocalOriginGetNothing) {
  auto authority = granted_authority();
  // The first three URLs each differ from the granted origin in one part: host name, port or
  // scheme. localhost is refused because the host is compared as written, not by the address it
  // resolves to.
  for (const char* url : {"http://localhost:9001/", "http://127.0.0.1:9002/", "https://127.0.0.1:9001/",
                          "https://example.com/", "about:blank", "file:///tmp/x.html"}) {
    // The commands cover each route to admission: two from the application manifest, one unlisted
    // and one from a shell plugin.
    for (const char* command : {"minimize_current_window", "execute_hk_futures",
                                "download_local_file", "plugin:window|start_dragging"}) {
      EXPECT_FALSE(admit_window_command(*authority, kPermissionsPort, permissions_page("main", url), command))
          << url << " " << command;
    }
  }
  // Without the start-up grants the local service's pages get nothing either.
  AppContext bare = build_app_context(AssetTable{}).value();
  EXPECT_FALSE(admit_window_command(*bare.authority, kPermissionsPort, permissions_page("main"), "minimize_current_window"));
}

TEST(WindowCommandPermissions, BuiltInTableHasTheDocumentedShape) {
  AppContext ctx = build_app_context(AssetTable{}).value();
  acl::CommandAccessTable t = ctx.authority->table();
  EXPECT_TRUE(t.has_app_manifest);
  // This counts distinct commands, not grants, and is taken before any runtime capability is
  // added.
  EXPECT_EQ(t.allowed.size(), 110u);
  ASSERT_EQ(t.denied.size(), 1u);
  const auto& denied = t.denied.at("plugin:webview|internal_toggle_devtools");
  // Both built-in capabilities name the deny permission for this command, so it has one entry from
  // each, in the order they are listed.
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(denied[1].windows, std::vector<std::string>{"workspace-*"});
  // The permission for these commands appears only in the runtime capabilities, so the built-in
  // table must not contain them.
  for (const char* hk : {"begin_hk_futures_page", "execute_hk_futures", "release_hk_futures_page"}) {
    EXPECT_FALSE(t.allowed.contains(hk)) << hk;
  }
  // Two grants, main first: through tabs-main for main, the follower set for workspaces.
  for (const char* both : {"abort_app_close", "preserve_workspace_window_recovery",
                           "open_external_url", "plugin:window|start_dragging"}) {
    const auto& g = t.allowed.at(both);
    ASSERT_EQ(g.size(), 2u) << both;
    EXPECT_EQ(g[0].windows, std::vector<std::string>{"main"});
    EXPECT_EQ(g[1].windows, std::vector<std::string>{"workspace-*"});
    EXPECT_TRUE(g[0].local && g[1].local);
  }
  // Built-in grants are for local pages, which this build does not serve.
  shell::CommandCaller local{"main", "main", "", true};
  // The two calls use the same window and command. Only the local flag and the page URL differ,
  // which shows that a built-in grant does not extend to loopback pages.
  EXPECT_TRUE(ctx.authority->admit("open_workspace_window", local));
  EXPECT_FALSE(ctx.authority->admit("open_workspace_window", permissions_page("main")));
}

TEST(WindowCommandPermissions, RuntimeGrantsAreNamedByPortAndAppended) {
  auto caps = runtime_capabilities(kPermissionsPort);
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].identifier, "orvanta-runtime-9001");
  EXPECT_EQ(caps[1].identifier, "orvanta-workspace-runtime-9001");
  EXPECT_EQ(caps[0].remote_urls, std::vector<std::string>{"http://127.0.0.1:9001/*"});
  EXPECT_FALSE(caps[0].local);

  auto authority = granted_authority();
  acl::CommandAccessTable t = authority->table();
  // Runtime grants are added to the built-in ones instead of replacing them: two built-in plus two
  // runtime make 4. The futures command has only the two runtime grants, and the denied command
  // has 4 because all four capabilities name its deny permission.
  EXPECT_EQ(t.allowed.at("open_external_url").size(), 4u);
  EXPECT_EQ(t.allowed.at("execute_hk_futures").size(), 2u);
  EXPECT_EQ(t.denied.at("plugin:webview|internal_toggle_devtools").size(), 4u);

  // A grant naming an unknown permission is refused and changes nothing.
  acl::Capability bad = caps[0];
  // The other permissions in this copy are valid and come before the unknown one. The count
  // staying at 4 below shows that they were not added halfway.
  bad.permissions.push_back("allow-does-not-exist");
  EXPECT_FALSE(authority->add_capability(bad));
  EXPECT_EQ(authority->table().allowed.at("open_external_url").size(), 4u);
}

TEST(WindowCommandPermissions, ShellManifestsFollowTheNamingRule) {
  struct Count {
    const char* key;
    std::size_t permissions, defaults;
  };
  // Each row gives the manifest key, the number of its permissions and the number of entries in
  // its default set.
  const Count counts[] = {{"core:app", 30, 8},      {"core:event", 8, 4},  {"core:image", 10, 5},
                          {"core:menu", 44, 22},    {"core:path", 16, 8},  {"core:resources", 2, 1},
                          {"core:tray", 24, 12},    {"core:webview", 36, 4}, {"core:window", 156, 28},
                          {"log", 2, 1},            {"updater", 8, 4}};
  AppContext ctx = build_app_context(AssetTable{}).value();
  const acl::ManifestMap& m = ctx.authority->manifests();
  // The 13 manifests are the eleven rows above plus "core" and "__app-acl__".
  EXPECT_EQ(m.size(), 13u);
  EXPECT_TRUE(m.at("core").permissions.empty());
  // "core" has no permissions of its own. Its default set has nine entries, as many as there are
  // "core:" rows above.
  EXPECT_EQ(m.at("core").default_set->permissions.size(), 9u);
  EXPECT_FALSE(m.at("__app-acl__").default_set.has_value());
  EXPECT_EQ(m.at("__app-acl__").permissions.size(), 9u);
  for (const Count& c : counts) {
    const acl::PermissionManifest& pm = m.at(c.key);
    EXPECT_EQ(pm.permissions.size(), c.permissions) << c.key;
    EXPECT_EQ(pm.default_set->permissions.size(), c.defaults) << c.key;
  }
  // The naming rule: dashes in the id become underscores in the command, and the prefix decides
  // whether the command lands in the allow or the deny list.
  const acl::Permission& p = m.at("core:window").permissions.at("allow-start-dragging");
  EXPECT_EQ(p.allow, std::vector<std::string>{"start_dragging"});
  EXPECT_EQ(m.at("core:app").permissions.at("deny-shell-version").deny,
            std::vector<std::string>{"shell_version"});
}

}  // namespace
}  // namespace orv
