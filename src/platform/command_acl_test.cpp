#include "platform/command_acl.hpp"

#include <gtest/gtest.h>

namespace orv::acl {
namespace {

TEST(CommandAcl, LabelGlobsMatchTheWholeLabelCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},          {"main", "Main", false},
      {"main", "main2", false},        {"main", "", false},
      {"workspace-*", "workspace-", true}, {"workspace-*", "workspace-abc", true},
      {"workspace-*", "workspace", false}, {"workspace-*", "Workspace-1", false},
      {"workspace-*", "xworkspace-1", false}, {"*", "", true},
      {"a*b*c", "aXXbYYc", true},      {"a*b*c", "aXXbYY", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

TEST(CommandAcl, AddressPatternsCompareOriginExactlyAndPathByPrefix) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9001/*", "http://127.0.0.1:9001/", true},
      {"http://127.0.0.1:9001/*", "http://127.0.0.1:9001/index.html?x=1#y", true},
      {"http://127.0.0.1:9001/*", "HTTP://127.0.0.1:9001/a", true},
      {"http://127.0.0.1:9001/*", "http://127.0.0.1:9002/", false},
      {"http://127.0.0.1:9001/*", "http://127.0.0.1:90011/", false},
      {"http://127.0.0.1:9001/*", "http://localhost:9001/", false},
      {"http://127.0.0.1:9001/*", "https://127.0.0.1:9001/", false},
      {"http://127.0.0.1:9001/*", "http://127.0.0.1:9001@evil.example/", false},
      {"http://127.0.0.1:9001/*", "http://x@127.0.0.1:9001/", false},
      {"http://127.0.0.1:9001/*", "http://127.0.0.1/", false},
      {"http://127.0.0.1:9001/*", "http://127.0.0.1:9001/workspace?state={a}#/中", true},
      {"http://127.0.0.1:9001/*", "http://127.0.0.1:9001\\@evil.example/", false},
      {"http://127.0.0.1:9001/*", "about:blank", false},
      {"http://127.0.0.1:9001/*", "", false},
      {"http://127.0.0.1:9001/app", "http://127.0.0.1:9001/app", true},
      {"http://127.0.0.1:9001/app", "http://127.0.0.1:9001/app/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_pattern_match(c.pattern, c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

ManifestMap small_manifests() {
  ManifestMap m;
  PermissionManifest app{std::string(kAppManifestKey), std::nullopt, {}};
  app.permissions["allow-a"] = {"allow-a", {"cmd_a"}, {}};
  m.emplace(app.key, app);
  PermissionManifest win{"core:window", PermissionSet{"default", "", {"allow-title"}}, {}};
  win.permissions["allow-title"] = {"allow-title", {"title"}, {}};
  win.permissions["deny-title"] = {"deny-title", {}, {"title"}};
  m.emplace(win.key, win);
  PermissionManifest core{"core", PermissionSet{"default", "", {"core:window:default"}}, {}};
  m.emplace(core.key, core);
  return m;
}

TEST(CommandAcl, ResolutionKeysCommandsAndDenialWinsOverAllowance) {
  ManifestMap m = small_manifests();
  CommandAccessTable table;
  Capability cap{"c1", "", {"main"}, {}, false, {"http://127.0.0.1:1/*"},
                 {"core:default", "allow-a"}};
  ASSERT_TRUE(resolve_capability(m, cap, table));
  ASSERT_EQ(table.allowed.count("plugin:window|title"), 1u);
  ASSERT_EQ(table.allowed.count("cmd_a"), 1u);

  shell::CommandCaller main{"main", "main", "http://127.0.0.1:1/page", false};
  shell::CommandCaller other_page{"main", "main", "http://127.0.0.1:2/page", false};
  EXPECT_TRUE(admit(table, "plugin:window|title", main));
  EXPECT_TRUE(admit(table, "cmd_a", main));
  auto refused = admit(table, "cmd_a", other_page);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command cmd_a not allowed by ACL");

  Capability deny{"c2", "", {"main"}, {}, false, {"http://127.0.0.1:1/*"},
                  {"core:window:deny-title"}};
  ASSERT_TRUE(resolve_capability(m, deny, table));
  EXPECT_FALSE(admit(table, "plugin:window|title", main));
}

TEST(CommandAcl, UnknownIdentifierIsRefusedAndNothingIsAdded) {
  PermissionAuthority authority(small_manifests(), {});
  for (const char* bad : {"allow-missing", "core:window:allow-missing", "nope:default",
                          "core:window:deny-title:extra"}) {
    Capability cap{"c", "", {"main"}, {}, true, {}, {"allow-a", bad}};
    auto r = authority.add_capability(cap);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "unknown_permission");
  }
  EXPECT_TRUE(authority.table().allowed.empty());
}

}  // namespace
}  // namespace orv::acl
