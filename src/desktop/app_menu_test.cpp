/*
 * Checks the application menu at three points: the model as plain data, its installation on a
 * shell, and the reaction to a chosen item. The last two run against FakeWindowShell, whose
 * `failing` map makes a named operation fail and whose public fields are read back afterwards.
 * Each scenario gets its own fake, so no window or installed menu carries over.
 */
#include "desktop/app_menu.hpp"

#include <gtest/gtest.h>

#include "platform/fake_window_shell.hpp"

namespace orv {
namespace {

using shell::MenuItem;
using shell::StandardItem;

TEST(AppMenu, ModelHasThreeSubmenusWithTheirItemsInOrder) {
  shell::MenuBar bar = app_menu_model();
  // Ends the test on a wrong count, because the loop below indexes bar.submenus by the size of
  // `expected`.
  ASSERT_EQ(bar.submenus.size(), 3u);
  // (kind, standard item, label); S = standard, - = separator, C = custom.
  struct Row {
    char kind;
    StandardItem item;
    const char* label;
  };
  const std::vector<std::pair<std::string, std::vector<Row>>> expected = {
      {"Orvanta",
       {{'S', StandardItem::about, "关于 Orvanta"}, {'-', {}, ""},
        {'S', StandardItem::hide, "隐藏 Orvanta"}, {'S', StandardItem::hide_others, "隐藏其他"},
        {'-', {}, ""}, {'S', StandardItem::quit, "退出 Orvanta"}}},
      {"编辑",
       {{'S', StandardItem::undo, "撤销"}, {'S', StandardItem::redo, "重做"}, {'-', {}, ""},
        {'S', StandardItem::cut, "剪切"}, {'S', StandardItem::copy, "复制"},
        {'S', StandardItem::paste, "粘贴"}, {'S', StandardItem::select_all, "全选"}}},
      {"显示", {{'C', {}, "刷新"}}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const shell::Submenu& sub = bar.submenus[i];
    EXPECT_EQ(sub.title, expected[i].first);
    EXPECT_TRUE(sub.enabled);
    // Must also end the test: k runs over sub.items but indexes the expected rows too.
    ASSERT_EQ(sub.items.size(), expected[i].second.size()) << sub.title;
    for (std::size_t k = 0; k < sub.items.size(); ++k) {
      const MenuItem& item = sub.items[k];
      const Row& row = expected[i].second[k];
      // Names the failing entry by title and zero-based index, so the separator after redo is
      // reported as "编辑 #2".
      SCOPED_TRACE(sub.title + " #" + std::to_string(k));
      EXPECT_TRUE(item.enabled);
      switch (row.kind) {
        case 'S':
          EXPECT_EQ(item.kind, MenuItem::Kind::standard);
          EXPECT_EQ(item.standard, row.item);
          EXPECT_EQ(item.label, row.label);
          EXPECT_TRUE(item.accelerator.empty());
          break;
        // Only the kind counts for a separator; the item and label in its row are fillers.
        case '-':
          EXPECT_EQ(item.kind, MenuItem::Kind::separator);
          break;
        default:
          EXPECT_EQ(item.kind, MenuItem::Kind::custom);
          EXPECT_EQ(item.id, "reload_page");
          EXPECT_EQ(item.label, row.label);
          EXPECT_EQ(item.accelerator, "CmdOrCtrl+R");
      }
    }
  }
}

TEST(AppMenu, BuildInstallsAndPassesTheShellError) {
  shell::FakeWindowShell ok;
  ASSERT_TRUE(app_menu_build(ok));
  ASSERT_TRUE(ok.menu.has_value());
  EXPECT_EQ(ok.menu->submenus.size(), 3u);

  shell::FakeWindowShell failing;
  // The key is the name of the shell operation to refuse; its text must come back unchanged as the
  // error message.
  failing.failing["set_app_menu"] = "menu refused";
  auto r = app_menu_build(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "menu refused");
}

TEST(AppMenu, ReloadAlwaysTargetsTheMainWindow) {
  struct Case {
    std::vector<std::string> windows;
    std::string id;
    bool reload_fails;
    int main_reloads;
  };
  // The id must match exactly: a trailing blank or a capital R gives 0 reloads even though "main"
  // is open.
  const Case cases[] = {
      {{"main", "workspace-1"}, "reload_page", false, 1},
      {{"workspace-1", "popup"}, "reload_page", false, 0},  // main gone: nothing
      {{"main"}, "reload_page ", false, 0},
      {{"main"}, "Reload_page", false, 0},
      {{"main"}, "other", false, 0},
      {{"main"}, "reload_page", true, 0},  // a failed reload is ignored
  };
  for (const Case& c : cases) {
    shell::FakeWindowShell fake;
    for (const std::string& label : c.windows) {
      shell::WindowSpec spec;
      spec.label = label;
      ASSERT_TRUE(fake.create_window(spec));
    }
    if (c.reload_fails) fake.failing["reload"] = "no";
    fake.on_menu_event([&](const std::string& id) { menu_reload_handler(fake, id); });
    fake.activate_menu(c.id);
    // Without "main", at() would throw, so a missing window counts as 0 reloads.
    int reloads = fake.windows.contains("main") ? fake.windows.at("main").reloads : 0;
    EXPECT_EQ(reloads, c.main_reloads) << c.id;
    // Checked in every case, so a reload that falls back to another window when "main" is gone
    // fails here.
    for (const auto& [label, w] : fake.windows) {
      if (label != "main") {
        EXPECT_EQ(w.reloads, 0) << label;
      }
    }
  }
}

}  // namespace
}  // namespace orv
