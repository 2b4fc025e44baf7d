#include "desktop/popup_windows.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "backend/core/runtime_env.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/web_url.hpp"

namespace orv {
namespace {

constexpr shell::Rgba kSecondaryBackground{11, 18, 32, 255};
constexpr std::string_view kLoginTitle = "登录同花顺 — 点击任意 Skill → 复制 API Key";
constexpr std::string_view kDefaultLoginUrl = "https://www.iwencai.com/unifiedwap/skillhub";
constexpr std::string_view kDefaultKeyPrefix = "sk-";
constexpr std::chrono::milliseconds kKeyPostLimit{2'000};

bool is_workspace_label(std::string_view label) {
  return label.size() >= 10 && label.starts_with("workspace-");
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string popup_js_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return std::string(fallback);
}

// One UTF-8 code point from `s` at `i` (advanced); malformed bytes read as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    i += 2;
    return cp;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    i += 3;
    return cp;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    i += 4;
    return cp;
  }
  i += 1;
  return 0xFFFD;
}

// Unicode letter and digit classes from the C.UTF-8 character tables.
locale_t unicode_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}
bool unicode_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  locale_t loc = unicode_ctype();
  return loc && iswalpha_l(static_cast<wint_t>(c), loc);
}
bool unicode_alnum(char32_t c) {
  if (c < 0x80) return unicode_alpha(c) || (c >= '0' && c <= '9');
  locale_t loc = unicode_ctype();
  return loc && iswalnum_l(static_cast<wint_t>(c), loc);
}

// Labels that the close handshake, the grants and the workspace commands read
// as the main, a workspace or the login window: a pop-up never carries one.
bool names_another_window_kind(std::string_view label) {
  return label == "main" || label == kIwencaiLoginLabel || label.starts_with("workspace-");
}

int clamp_size(double requested, double bound) {
  // NaN gives the bound; a huge value stays inside what a window can be.
  double v = std::isnan(requested) ? bound : std::max(requested, bound);
  return static_cast<int>(std::min(v, 32767.0));
}

// Posts the key to the sidecar and closes without reading the answer; every
// failure is silent. The connection and the request together take at most
// kKeyPostLimit: a sidecar that does not accept is given up on.
void post_key_to_sidecar(std::uint16_t port, std::string_view key) {
  const auto deadline = std::chrono::steady_clock::now() + kKeyPostLimit;
  auto sock = tcp_connect_loopback(port, kKeyPostLimit);
  if (!sock) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || !set_socket_io_limits(sock->get(), left, std::chrono::milliseconds(0))) return;
  nlohmann::json body_json = nlohmann::json::object();
  body_json["api_key"] = std::string(key);
  const std::string body = body_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string request = "POST /api/iwencai/save-key HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)tcp_send_all(sock->get(), request);
}

}  // namespace

// ---- navigation rules ---------------------------------------------------------

bool is_local_app_url(std::string_view url, std::uint16_t port) {
  auto u = read_web_url(url);
  if (!u || u->scheme() != "http" || !u->has_authority()) return false;
  if (u->encoded_host() != "127.0.0.1") return false;
  const auto written = url_port(*u);
  return written && written->value_or(80) == port;
}

NavigationDecision navigation_decision(WindowKind kind, std::string_view url, std::uint16_t port) {
  // The scheme comes from the text, so an http(s) address that cannot be read
  // is still one: it goes to the browser, never into a main window.
  auto u = read_web_url(url);
  const std::string scheme = web_url_scheme(url);
  switch (kind) {
    case WindowKind::startup_main:
      if (is_http_scheme(scheme) && !is_local_app_url(url, port)) return NavigationDecision::open_in_browser;
      return NavigationDecision::allow;
    case WindowKind::rebuilt_main: {
      if (!is_http_scheme(scheme)) return NavigationDecision::allow;
      if (!u) return NavigationDecision::open_in_browser;
      const std::string_view host = u->encoded_host();
      if (host == "127.0.0.1" || host == "localhost") return NavigationDecision::allow;
      return NavigationDecision::open_in_browser;
    }
    case WindowKind::workspace:
      if (is_local_app_url(url, port)) return NavigationDecision::allow;
      if (scheme == "about" || scheme == "blob" || scheme == "data") return NavigationDecision::allow;
      if (is_http_scheme(scheme)) return NavigationDecision::open_in_browser;
      return NavigationDecision::refuse;
    case WindowKind::popup:
      return NavigationDecision::allow;
    case WindowKind::iwencai_login:
      if (scheme == "http" && u && u->encoded_host() == kIwencaiKeySentinelHost) return NavigationDecision::refuse;
      return NavigationDecision::allow;
  }
  return NavigationDecision::refuse;
}

shell::NavigationHandler navigation_handler(WindowKind kind, std::uint16_t port, UrlOpener opener) {
  if (kind == WindowKind::popup) return {};
  if (!opener) opener = system_url_opener();
  return [kind, port, opener = std::move(opener)](const std::string& url) {
    switch (navigation_decision(kind, url, port)) {
      case NavigationDecision::allow:
        return true;
      case NavigationDecision::open_in_browser:
        (void)opener(url);
        return false;
      case NavigationDecision::refuse:
        return false;
    }
    return false;
  };
}

// ---- internal pop-ups -------------------------------------------------------------

std::string popup_label(std::string_view requested) {
  std::string out;
  bool first_ok = false;
  bool first = true;
  for (std::size_t i = 0; i < requested.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(requested, i);
    const bool keep = c == U'-' || (c != 0xFFFD && unicode_alnum(c));
    if (first) first_ok = keep && unicode_alpha(c);
    if (keep) {
      out.append(requested.substr(start, i - start));
    } else {
      out.push_back('_');
      if (first) first_ok = true;  // "_" is an allowed first character
    }
    first = false;
  }
  if (out.empty() || !first_ok || names_another_window_kind(out)) out.insert(0, "w_");
  return out;
}

Result<void> open_in_new_window(shell::WindowShell& shell, std::string_view caller_label,
                                const PopupRequest& request) {
  if (is_workspace_label(caller_label)) {
    return fail("popup_from_workspace", "独立工作区窗口不能再创建通用内部弹窗");
  }
  const std::string label = popup_label(request.label);
  if (shell.has_window(label)) {
    (void)shell.show(label);
    (void)shell.focus(label);
    return {};
  }
  auto url = read_web_url(request.url);
  if (!url) return fail("url_invalid", "URL 解析失败: " + url.error().message);
  shell::WindowSpec spec;
  spec.label = label;
  spec.url = std::string(url->buffer());
  spec.title = request.title;
  spec.width = clamp_size(request.width, 400);
  spec.height = clamp_size(request.height, 300);
  spec.window_background = kSecondaryBackground;
  spec.webview_background = kSecondaryBackground;
  if (auto built = shell.create_window(spec); !built) {
    return fail("window_build_failed", "创建窗口失败: " + built.error().message);
  }
  return {};
}

// ---- iwencai login ------------------------------------------------------------------

IwencaiLoginSettings iwencai_login_settings() {
  return {env_or("ORVANTA_IWENCAI_LOGIN_URL", kDefaultLoginUrl),
          env_or("ORVANTA_IWENCAI_KEY_PREFIX", kDefaultKeyPrefix)};
}

std::string iwencai_key_capture_script(std::string_view key_prefix) {
  std::string s = "(function(){if(window.__iwencai_key_hooked)return;window.__iwencai_key_hooked=true;";
  s += "var P=" + popup_js_string(key_prefix) + ",H=" + popup_js_string(kIwencaiKeySentinelHost) + ";";
  s += R"JS(function capture(t){if(t===undefined||t===null)return;t=String(t);if(!t||!P)return;
var i=t.indexOf(P);if(i<0)return;var j=i+P.length;
while(j<t.length&&!/[\s"'<>]/.test(t.charAt(j)))j++;
window.location.href='http://'+H+'/save-key?key='+encodeURIComponent(t.substring(i,j));}
var ex=document.execCommand;
document.execCommand=function(c){try{if(String(c).toLowerCase()==='copy'){capture(String(window.getSelection()));}}catch(e){}
return ex.apply(document,arguments);};
if(navigator.clipboard&&navigator.clipboard.writeText){var wt=navigator.clipboard.writeText;
navigator.clipboard.writeText=function(t){try{capture(t);}catch(e){}return wt.apply(navigator.clipboard,arguments);};}
})();)JS";
  return s;
}

void emit_iwencai_key_saved(shell::WindowShell& shell, std::string_view key) {
  const std::string script = "window.dispatchEvent(new CustomEvent(" + popup_js_string(kIwencaiKeySavedEvent) +
                             ",{detail:" + popup_js_string(key) + "}))";
  for (const std::string& label : shell.window_labels()) {
    if (label == "main" || is_workspace_label(label)) (void)shell.eval_script(label, script);
  }
}

bool forward_iwencai_key(shell::WindowShell& shell, std::string_view url, std::uint16_t sidecar_port) {
  auto u = read_web_url(url);
  if (!u || web_url_scheme(url) != "http" || u->encoded_host() != kIwencaiKeySentinelHost) return true;
  std::optional<std::string> key;
  if (u->has_query()) {
    for (auto param : u->params(boost::urls::encoding_opts(true))) {
      if (param.key != "key") continue;
      key = param.has_value ? std::string(param.value) : std::string();
      break;
    }
  }
  if (!key) return false;
  // The handler runs on the main thread, which never waits on the sidecar:
  // the post goes to a worker, and the page event comes back from it.
  shell.spawn([port = shell.main_thread_port(), &shell, sidecar_port, key = std::move(*key)] {
    post_key_to_sidecar(sidecar_port, key);
    (void)port->submit([&shell, key] { emit_iwencai_key_saved(shell, key); });
  });
  return false;
}

// A command on the main thread: its launcher.log lines are queued, never waited for.
Result<void> open_iwencai_login(shell::WindowShell& shell, std::uint16_t sidecar_port,
                                const IwencaiLoginSettings& settings) {
  (void)launcher_log_post("open_iwencai_login invoked");
  auto url = read_web_url(settings.login_url);
  if (!url) return fail("url_invalid", "URL 解析失败: " + url.error().message);
  shell::WindowSpec spec;
  spec.label = std::string(kIwencaiLoginLabel);
  spec.url = std::string(url->buffer());
  spec.title = std::string(kLoginTitle);
  spec.width = 800;
  spec.height = 650;
  spec.window_background = kSecondaryBackground;
  spec.webview_background = kSecondaryBackground;
  spec.init_scripts.push_back(iwencai_key_capture_script(settings.key_prefix));
  spec.navigation = [&shell, sidecar_port](const std::string& target) {
    return forward_iwencai_key(shell, target, sidecar_port);
  };
  if (auto built = shell.create_window(spec); !built) {
    std::string text = "创建问财登录窗口失败: " + built.error().message;
    (void)launcher_log_post(text);
    return fail("window_build_failed", text);
  }
  (void)launcher_log_post("open_iwencai_login window built");
  return {};
}

}  // namespace orv
