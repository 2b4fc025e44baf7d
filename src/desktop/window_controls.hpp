// The window commands a page needs because it draws its own title bar:
// minimise, maximise or restore, close, the native window's theme colour and
// appearance, full screen of the main window, rebuilding the main window with
// a fresh web view, opening links in the user's browser and reading the
// clipboard image as a PNG data URL.
//
// Every function runs on the shell's main thread and fails with the Chinese
// text the page is answered with (Error::message).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/url_opener.hpp"
#include "platform/window_shell.hpp"

namespace orv {

struct RuntimePorts;

// Overlay for "main" and for labels of at least 10 bytes that begin with
// "workspace-"; visible for every other window.
shell::TitleBarStyle title_bar_style_for_label(std::string_view label);

// Light only for `theme` equal to "light" regardless of ASCII letter case;
// anything else (also "dark", "system", "") is dark.
shell::Appearance appearance_for_theme(std::string_view theme);

Result<void> minimize_current_window(shell::WindowShell& shell, std::string_view label);
Result<void> toggle_current_window_maximize(shell::WindowShell& shell, std::string_view label);
// A normal close request, which the close coordination sees like the close button.
Result<void> close_current_window(shell::WindowShell& shell, std::string_view label);

// Window background, web view background, appearance, then the title-bar
// style of the label (whose failure is ignored); the first failure ends it.
Result<void> set_current_window_theme_color(shell::WindowShell& shell, std::string_view label,
                                            std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                            std::string_view theme);

// Toggles full screen of the window "main" whoever calls; refuses with
// "主窗口不存在" when there is none.
Result<void> toggle_main_fullscreen(shell::WindowShell& shell);

// Scripts that every build of the main window carries (the page token script),
// registered as shell state by the start-up so that a rebuilt window gets them too.
struct MainPageScripts {
  std::vector<std::string> init_scripts;
};

struct RecreateOptions {
  // The pause between destroying the old window and building the new; empty: sleep.
  std::function<void(std::chrono::milliseconds)> pause;
  UrlOpener opener;  // for the rebuilt window's navigation rule; empty: the system's
};

// Rebuilds the window "main" on `url` (empty: http://127.0.0.1:{inproc}/).
// Refuses an address that does not parse ("URL 解析失败: {e}") or that is not
// on the local service's origin ("不允许的 WebView 地址: {url}") before
// touching anything; a failed build ("重建 WebView 失败: {e}") leaves no main
// window. The old window's size, position and full screen carry over; the new
// one gets the MainPageScripts state's scripts. The old window is destroyed
// inside a MainWindowRecreation (app_close.hpp), so it is not taken for an exit.
Result<void> recreate_main_webview(shell::WindowShell& shell, const RuntimePorts& ports,
                                   std::string_view url, const RecreateOptions& options = {});

// Only "http://" and "https://" (exact, lower case) are opened; others are
// refused with "不支持的协议: {url}"; a failed start "打开外部链接失败: {e}".
Result<void> open_external_url(std::string_view url, const UrlOpener& opener);

// The clipboard image as "data:image/png;base64,...", handed to `done` on the
// main thread once the clipboard has answered (WindowShell::read_clipboard_image:
// the loop goes on meanwhile). Reads are asked of the clipboard one at a time,
// in the order asked for. Fails with the clipboard reader's text unchanged, or
// the PNG encoder's.
void read_clipboard_image(shell::WindowShell& shell, std::function<void(Result<std::string>)> done);

}  // namespace orv
