/*
 * Describes the application menu as data, hands it to the shell to install, and reacts to its one
 * custom command. Standard items carry a kind the shell knows and just a label from here, whereas
 * the reload item is recognised by its id when it comes back to the handler.
 */
#include "desktop/app_menu.hpp"

namespace orv {
namespace {

using shell::MenuItem;
using shell::StandardItem;

MenuItem standard(StandardItem which, const char* label) {
  MenuItem m;
  m.kind = MenuItem::Kind::standard;
  m.standard = which;
  m.label = label;
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::separator;
  return m;
}

}  // namespace

// Submenus and items appear in the order they are added.
shell::MenuBar app_menu_model() {
  shell::MenuBar bar;
  bar.submenus.push_back({"Orvanta",
                          {standard(StandardItem::about, "关于 Orvanta"), separator(),
                           standard(StandardItem::hide, "隐藏 Orvanta"),
                           standard(StandardItem::hide_others, "隐藏其他"), separator(),
                           standard(StandardItem::quit, "退出 Orvanta")}});
  bar.submenus.push_back({"编辑",
                          {standard(StandardItem::undo, "撤销"),
                           standard(StandardItem::redo, "重做"), separator(),
                           standard(StandardItem::cut, "剪切"), standard(StandardItem::copy, "复制"),
                           standard(StandardItem::paste, "粘贴"),
                           standard(StandardItem::select_all, "全选")}});
  MenuItem reload;
  reload.kind = MenuItem::Kind::custom;
  // Must stay equal to the id tested in menu_reload_handler, or the item would do nothing.
  reload.id = "reload_page";
  reload.label = "刷新";
  reload.accelerator = "CmdOrCtrl+R";
  bar.submenus.push_back({"显示", {reload}});
  return bar;
}

Result<void> app_menu_build(shell::WindowShell& shell) { return shell.set_app_menu(app_menu_model()); }

void menu_reload_handler(shell::WindowShell& shell, std::string_view item_id) {
  if (item_id != "reload_page") return;
  // The main window can be absent, for instance while it is being recreated.
  if (!shell.has_window("main")) return;
  (void)shell.reload("main");
}

}  // namespace orv
