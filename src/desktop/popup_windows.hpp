// Secondary windows and the navigation rules of every window kind: general
// internal pop-ups opened by the page, the iwencai login window whose API key
// the shell captures and hands to the Python sidecar, and the per-window
// decision whether a navigation loads in the window or goes to the user's
// browser.
//
// All of it runs on the shell's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/url_opener.hpp"
#include "platform/window_shell.hpp"

namespace orv {

// ---- navigation rules ---------------------------------------------------------

enum class WindowKind { startup_main, rebuilt_main, workspace, popup, iwencai_login };
enum class NavigationDecision { allow, open_in_browser, refuse };

// True when `url` (read with read_web_url) has the scheme "http", the host
// "127.0.0.1" and a port (the explicit one, else 80) equal to `port`.
bool is_local_app_url(std::string_view url, std::uint16_t port);

// The rule of one window kind for one address; `port` is the native service
// port the window is bound to. An http(s) address that cannot be read is an
// outside one. The login window's answer here is only its
// decision (allow, or refuse for a key sentinel address); the key hand-over
// itself is forward_iwencai_key.
NavigationDecision navigation_decision(WindowKind kind, std::string_view url, std::uint16_t port);

// The handler to attach to a window of `kind` (not the login window): applies
// navigation_decision and starts `opener` for open_in_browser, ignoring a
// start failure. Pop-ups get an empty handler (every navigation loads).
shell::NavigationHandler navigation_handler(WindowKind kind, std::uint16_t port, UrlOpener opener);

// ---- internal pop-ups -------------------------------------------------------------

// Characters other than Unicode letters, digits and "-" become "_"; a result
// that is empty, starts with neither a letter nor "_", or names another window
// kind ("main", "iwencai-login", or anything starting with "workspace-") gets
// "w_" in front. So a pop-up never takes part in the close handshake nor gets
// the grants of the application's own windows.
std::string popup_label(std::string_view requested);

struct PopupRequest {
  std::string url, title;
  double width = 0, height = 0;
  std::string label;
};

// Opens (or brings forward) the pop-up window. Refuses a workspace caller
// ("独立工作区窗口不能再创建通用内部弹窗"), an address that is not absolute
// ("URL 解析失败: {e}") and a failed build ("创建窗口失败: {e}"). An existing
// window of the derived label is shown and focused; the request is not applied.
Result<void> open_in_new_window(shell::WindowShell& shell, std::string_view caller_label,
                                const PopupRequest& request);

// ---- iwencai login ------------------------------------------------------------------

// Host that the key-capture script navigates to and that never resolves.
inline constexpr std::string_view kIwencaiKeySentinelHost = "iwencai-key.orvanta.invalid";
inline constexpr std::string_view kIwencaiLoginLabel = "iwencai-login";
inline constexpr std::string_view kIwencaiKeySavedEvent = "iwencai-key-saved";

struct IwencaiLoginSettings {
  std::string login_url;   // ORVANTA_IWENCAI_LOGIN_URL, else the service's skill hub page
  std::string key_prefix;  // ORVANTA_IWENCAI_KEY_PREFIX, else the prefix of the service's keys
};
IwencaiLoginSettings iwencai_login_settings();

// The document-start script of the login window: wraps document.execCommand
// ("copy") and navigator.clipboard.writeText, and for a copied text holding
// `key_prefix` navigates to http://{sentinel}/save-key?key={the key run}.
std::string iwencai_key_capture_script(std::string_view key_prefix);

// The login window's navigation handler for `url` (main thread). Other
// addresses than the http key sentinel are allowed. A sentinel address
// without a "key" pair in its form-encoded query is refused and nothing else
// happens; with one, the navigation is refused at once and a worker of the
// shell posts the key as {"api_key":key} to POST /api/iwencai/save-key on
// 127.0.0.1:`sidecar_port` (at most 2 s to connect and send, failures
// silent, the answer not read), then has the page event emitted with
// emit_iwencai_key_saved on the main thread.
bool forward_iwencai_key(shell::WindowShell& shell, std::string_view url, std::uint16_t sidecar_port);

// Delivers the key to the pages that may listen (the windows `main` and
// `workspace-*`) as window.dispatchEvent(new CustomEvent("iwencai-key-saved",
// {detail: key})). Pop-ups and the login window never see it; nothing is logged.
void emit_iwencai_key_saved(shell::WindowShell& shell, std::string_view key);

// Builds the login window on the settings' address with the capture script and
// forward_iwencai_key bound to `sidecar_port`, writing launcher-log lines.
// Refuses an address that does not parse ("URL 解析失败: {e}") and a failed
// build, also an open login window ("创建问财登录窗口失败: {e}").
Result<void> open_iwencai_login(shell::WindowShell& shell, std::uint16_t sidecar_port,
                                const IwencaiLoginSettings& settings = iwencai_login_settings());

}  // namespace orv
