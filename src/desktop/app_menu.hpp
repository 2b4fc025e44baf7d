// The application menu: the standard application, editing and view commands
// with Chinese labels, and one command of its own, the page reload, which
// always reloads the main window.
#pragma once

#include <string_view>

#include "platform/window_shell.hpp"

namespace orv {

// The menu tree: "Orvanta" (about, hide, hide others, quit), "编辑" (undo,
// redo, cut, copy, paste, select all) and "显示" (reload_page, CmdOrCtrl+R).
shell::MenuBar app_menu_model();

// Installs app_menu_model() as the application menu; the shell's error as is.
Result<void> app_menu_build(shell::WindowShell& shell);

// Reloads the window "main" for the id "reload_page" when it exists; any other
// id, a missing window or a failed reload: nothing.
void menu_reload_handler(shell::WindowShell& shell, std::string_view item_id);

}  // namespace orv
