/*
 * Carries out the window commands on the shell, addressing windows by label and putting a readable
 * Chinese prefix before the shell's error text. Maximized and fullscreen state is read from the
 * shell at each call and not cached here. The one thing kept between calls is the queue of
 * clipboard reads, which lives in the shell's state. Rebuilding the main window is the longest
 * path: check the address, record the geometry, destroy, pause, create, then restore fullscreen.
 */
#include "desktop/window_controls.hpp"

#include <cmath>
#include <deque>
#include <memory>
#include <thread>

#include "platform/png_encode.hpp"
#include "platform/web_url.hpp"
#include "desktop/popup_windows.hpp"
#include "desktop/app_close.hpp"
#include "desktop/app_setup.hpp"

namespace orv {
namespace {

constexpr shell::Rgba kMainBackground{11, 18, 32, 255};
constexpr int kDefaultWidth = 1440;
constexpr int kDefaultHeight = 900;

// Keeps the shell's error code, or uses "window_failed" when it is empty. Callers whose query
// returned another result type pass just its error through std::unexpected, so one helper serves
// both cases.
Result<void> with_text(Result<void> r, std::string_view prefix) {
  if (r) return {};
  return fail(r.error().code.empty() ? "window_failed" : r.error().code,
              std::string(prefix) + r.error().message);
}

Result<std::string> png_data_url(const shell::RgbaImage& image) {
  auto png = png_encode_rgba(image.width, image.height, image.pixels);
  if (!png) return std::unexpected(png.error());
  return "data:image/png;base64," + base64_encode(*png);
}

// The clipboard reads asked for and not yet answered, oldest first: one is
// asked of the clipboard at a time. Shell state.
struct ClipboardReads {
  // The front entry belongs to the read in progress and stays here until its answer arrives. That
  // is why a size of 1 right after a push means no earlier read is pending.
  std::deque<std::function<void(Result<std::string>)>> waiting;
};

void read_next_clipboard_image(shell::WindowShell& shell, const std::shared_ptr<ClipboardReads>& reads) {
  // The callback holds only a weak pointer, so it does not prolong the queue's life. If the queue
  // is gone when the answer comes, the answer is dropped.
  shell.read_clipboard_image([&shell, alive = std::weak_ptr<ClipboardReads>(reads)](Result<shell::RgbaImage> image) {
    auto reads = alive.lock();
    if (!reads || reads->waiting.empty()) return;
    auto done = std::move(reads->waiting.front());
    reads->waiting.pop_front();
    done(image ? png_data_url(*image) : std::unexpected(image.error()));
    // A failed read is reported to its own caller only, and the chain goes on with the next one
    // waiting.
    if (!reads->waiting.empty()) read_next_clipboard_image(shell, reads);
  });
}

}  // namespace

shell::TitleBarStyle title_bar_style_for_label(std::string_view label) {
  if (label == "main" || (label.size() >= 10 && label.starts_with("workspace-"))) {
    return shell::TitleBarStyle::overlay;
  }
  return shell::TitleBarStyle::visible;
}

// Compares without regard to ASCII letter case, so "LIGHT" gives light. Anything else, including
// an empty string or "light" with a trailing space, gives dark. The length test comes first so
// that the loop cannot index past kLight.
shell::Appearance appearance_for_theme(std::string_view theme) {
  constexpr std::string_view kLight = "light";
  if (theme.size() != kLight.size()) return shell::Appearance::dark;
  for (std::size_t i = 0; i < theme.size(); ++i) {
    char c = theme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLight[i]) return shell::Appearance::dark;
  }
  return shell::Appearance::light;
}

Result<void> minimize_current_window(shell::WindowShell& shell, std::string_view label) {
  return with_text(shell.minimize(label), "最小化窗口失败: ");
}

Result<void> toggle_current_window_maximize(shell::WindowShell& shell, std::string_view label) {
  auto maximized = shell.is_maximized(label);
  if (!maximized) return with_text(std::unexpected(maximized.error()), "读取最大化状态失败: ");
  if (*maximized) return with_text(shell.set_maximized(label, false), "还原窗口失败: ");
  return with_text(shell.set_maximized(label, true), "最大化窗口失败: ");
}

Result<void> close_current_window(shell::WindowShell& shell, std::string_view label) {
  return with_text(shell.close(label), "关闭窗口失败: ");
}

// Stops at the first failing step and leaves the earlier ones applied, so a failed theme change
// can still have altered the background. The title bar style comes last and its failure is
// ignored.
Result<void> set_current_window_theme_color(shell::WindowShell& shell, std::string_view label,
                                            std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                            std::string_view theme) {
  const shell::Rgba colour{r, g, b, 255};
  if (auto ok = with_text(shell.set_background(label, colour), "设置窗口背景色失败: "); !ok) return ok;
  if (auto ok = with_text(shell.set_webview_background(label, colour), "设置窗口背景色失败: "); !ok) {
    return ok;
  }
  if (auto ok = with_text(shell.set_appearance(label, appearance_for_theme(theme)), "设置窗口主题失败: ");
      !ok) {
    return ok;
  }
  (void)shell.set_title_bar_style(label, title_bar_style_for_label(label));
  return {};
}

Result<void> toggle_main_fullscreen(shell::WindowShell& shell) {
  if (!shell.has_window("main")) return fail("main_window_missing", "主窗口不存在");
  auto full = shell.is_fullscreen("main");
  if (!full) return with_text(std::unexpected(full.error()), "读取全屏状态失败: ");
  if (auto ok = with_text(shell.set_fullscreen("main", !*full), "切换全屏失败: "); !ok) return ok;
  // The value was read before the switch, so true here means the window has just left fullscreen.
  // Only then is the title bar style set again.
  if (*full) (void)shell.set_title_bar_style("main", title_bar_style_for_label("main"));
  return {};
}

Result<void> recreate_main_webview(shell::WindowShell& shell, const RuntimePorts& ports,
                                   std::string_view url, const RecreateOptions& options) {
  const std::string target =
      url.empty() ? "http://127.0.0.1:" + std::to_string(ports.inproc) + "/" : std::string(url);
  // Both address checks run before the window is touched, so a refused URL leaves the existing
  // main window as it was.
  auto parsed = read_web_url(target);
  if (!parsed) return fail("url_invalid", "URL 解析失败: " + parsed.error().message);
  // The rebuilt window carries the token script, so it may only show the local service.
  if (!is_local_app_url(target, ports.inproc)) {
    return fail("url_not_local", "不允许的 WebView 地址: " + target);
  }

  // These defaults stay in force when there is no main window or its size cannot be read. Geometry
  // and fullscreen state must be collected before the destroy, because afterwards there is no
  // window to ask.
  int width = kDefaultWidth, height = kDefaultHeight;
  std::optional<std::pair<int, int>> position;
  bool was_fullscreen = false;
  if (shell.has_window("main")) {
    double scale = 1;
    // A failed or non-positive reading keeps the scale at 1, which also rules out a division by
    // zero below.
    if (auto s = shell.scale_factor("main"); s && *s > 0) scale = *s;
    if (auto size = shell.outer_size("main"); size && size->width > 0 && size->height > 0) {
      // Dividing by the scale removes the display's zoom: 2880 by 1800 at a scale of 2 becomes
      // 1440 by 900.
      width = static_cast<int>(std::lround(size->width / scale));
      height = static_cast<int>(std::lround(size->height / scale));
    }
    // Unlike the size, the position is not required to be positive, so negative coordinates are
    // kept.
    if (auto pos = shell.outer_position("main")) {
      position = std::pair{static_cast<int>(std::lround(pos->x / scale)),
                           static_cast<int>(std::lround(pos->y / scale))};
    }
    if (auto full = shell.is_fullscreen("main")) was_fullscreen = *full;
    // Not an exit: the close coordination keeps the sidecar and holds the
    // "last window gone" exit request.
    MainWindowRecreation recreation(shell);
    (void)shell.destroy("main");
  }
  // The 100 ms wait happens even if there was no window to destroy. Without a pause function the
  // calling thread blocks for that time.
  if (options.pause) {
    options.pause(std::chrono::milliseconds(100));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  shell::WindowSpec spec;
  spec.label = "main";
  spec.url = std::string(parsed->buffer());
  spec.title = "Orvanta";
  spec.width = width;
  spec.height = height;
  spec.position = position;
  spec.title_bar = shell::TitleBarStyle::visible;
  spec.title_hidden = false;
  spec.window_background = kMainBackground;
  spec.webview_background = kMainBackground;
  spec.navigation = navigation_handler(WindowKind::rebuilt_main, ports.inproc, options.opener);
  // If no MainPageScripts are registered with the shell, the window is built without init scripts.
  if (auto scripts = shell.state<MainPageScripts>()) spec.init_scripts = scripts->init_scripts;
  // The old window has already been told to go, so a failure here is reported but not undone.
  if (auto built = shell.create_window(spec); !built) {
    return fail("window_build_failed", "重建 WebView 失败: " + built.error().message);
  }
  // Fullscreen needs an existing window, so it is restored last. A failure is ignored and the
  // rebuild still counts as a success.
  if (was_fullscreen) (void)shell.set_fullscreen("main", true);
  return {};
}

Result<void> open_external_url(std::string_view url, const UrlOpener& opener) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail("scheme_not_supported", "不支持的协议: " + std::string(url));
  }
  auto started = opener ? opener(std::string(url)) : open_with_program(std::string(url));
  if (!started) return fail("open_failed", "打开外部链接失败: " + started.error().message);
  return {};
}

// The result arrives through `done`, not as a return value. The queue is created on first use and
// handed to the shell, which later calls find it through.
void read_clipboard_image(shell::WindowShell& shell, std::function<void(Result<std::string>)> done) {
  std::shared_ptr<ClipboardReads> reads = shell.state<ClipboardReads>();
  if (!reads) {
    reads = std::make_shared<ClipboardReads>();
    shell.manage(reads);
  }
  reads->waiting.push_back(std::move(done));
  // Only a request that finds the queue empty starts a read. If A, B and C arrive together, A
  // starts one, and B and C are reached as each answer comes in.
  if (reads->waiting.size() == 1) read_next_clipboard_image(shell, reads);
}

}  // namespace orv
