#include "platform/fake_window_shell.hpp"

namespace orv::shell {

std::pair<bool, std::string> FakeWindowShell::call(const CommandCaller& caller, std::string name,
                                                   std::string args_json) {
  auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
  CommandReply reply([answer](bool ok, std::string payload) {
    *answer = std::pair{ok, std::move(payload)};
  });
  if (!admission_) {
    reply.reject("Command " + name + " not allowed by ACL");
  } else if (auto r = admission_(caller, name); !r) {
    reply.reject(r.error().message);
  } else if (!handler_ || !handler_(CommandCall{name, std::move(args_json), caller, reply})) {
    reply.reject("Command " + name + " not found");
  }
  drain();
  if (!answer->has_value()) return {false, "command dropped"};
  return **answer;
}

void FakeWindowShell::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(jobs_mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void FakeWindowShell::activate_menu(const std::string& id) {
  log.push_back("menu " + id);
  if (menu_listener_) menu_listener_(id);
}

Result<int> FakeWindowShell::run(RunEventCallback on_run_event) {
  run_event_ = std::move(on_run_event);
  if (setup_) {
    if (auto r = setup_(); !r) return std::unexpected(r.error());
  }
  RunEvent ready{RunEventKind::ready, std::nullopt, false};
  if (run_event_) run_event_(ready);
  return 0;
}

void FakeWindowShell::raise_exit_requested(std::optional<int> code) {
  RunEvent ev{RunEventKind::exit_requested, code, false};
  if (run_event_) run_event_(ev);
  if (ev.prevent_exit) return;
  exited = true;
  exit_code = code.value_or(0);
  close_main_thread_port();
  RunEvent done{RunEventKind::exit, exit_code, false};
  if (run_event_) run_event_(done);
}

void FakeWindowShell::request_exit(std::optional<int> code) {
  log.push_back(code ? "exit " + std::to_string(*code) : "exit");
  raise_exit_requested(code);
}

Result<void> FakeWindowShell::create_window(const WindowSpec& spec) {
  log.push_back("create " + spec.label);
  if (windows.contains(spec.label)) return fail("window_label_taken", "window exists: " + spec.label);
  FakeWindow w;
  w.spec = spec;
  w.url = spec.url.empty() ? "about:blank" : spec.url;
  w.background = spec.window_background.value_or(Rgba{255, 255, 255, 255});
  w.webview_background = spec.webview_background;
  w.title_bar = spec.title_bar;
  w.scale = scale_factor_for_new_windows;
  w.outer_size = {static_cast<int>(spec.width * w.scale), static_cast<int>(spec.height * w.scale)};
  if (spec.position) {
    w.outer_position = {static_cast<int>(spec.position->first * w.scale),
                        static_cast<int>(spec.position->second * w.scale)};
  }
  windows.emplace(spec.label, std::move(w));
  return {};
}

bool FakeWindowShell::has_window(std::string_view label) const { return windows.contains(label); }

std::vector<std::string> FakeWindowShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows) out.push_back(label);
  return out;
}

Result<FakeWindow*> FakeWindowShell::touch(std::string_view op, std::string_view label) {
  log.push_back(std::string(op) + " " + std::string(label));
  if (auto f = failing.find(std::string(op)); f != failing.end()) return fail("failed", f->second);
  auto it = windows.find(label);
  if (it == windows.end()) return fail("window_not_found", "no window " + std::string(label));
  return &it->second;
}

#define ORV_FAKE_OP(name, body)                                   \
  Result<void> FakeWindowShell::name(std::string_view label) {    \
    auto w = touch(#name, label);                                 \
    if (!w) return std::unexpected(w.error());                    \
    body;                                                         \
    return {};                                                    \
  }
ORV_FAKE_OP(show, (*w)->visible = true)
ORV_FAKE_OP(unminimize, (*w)->minimized = false)
ORV_FAKE_OP(focus, (*w)->focused = true)
ORV_FAKE_OP(minimize, (*w)->minimized = true)
ORV_FAKE_OP(reload, ++(*w)->reloads)
#undef ORV_FAKE_OP

Result<void> FakeWindowShell::set_maximized(std::string_view label, bool maximized) {
  auto w = touch(maximized ? "maximize" : "unmaximize", label);
  if (!w) return std::unexpected(w.error());
  (*w)->maximized = maximized;
  return {};
}

Result<bool> FakeWindowShell::is_maximized(std::string_view label) const {
  auto it = windows.find(label);
  if (it == windows.end()) return fail("window_not_found", "no window " + std::string(label));
  return it->second.maximized;
}

Result<void> FakeWindowShell::set_fullscreen(std::string_view label, bool fullscreen) {
  auto w = touch(fullscreen ? "fullscreen" : "unfullscreen", label);
  if (!w) return std::unexpected(w.error());
  (*w)->fullscreen = fullscreen;
  return {};
}

Result<bool> FakeWindowShell::is_fullscreen(std::string_view label) const {
  auto it = windows.find(label);
  if (it == windows.end()) return fail("window_not_found", "no window " + std::string(label));
  return it->second.fullscreen;
}

Result<void> FakeWindowShell::set_background(std::string_view label, Rgba colour) {
  auto w = touch("background", label);
  if (!w) return std::unexpected(w.error());
  (*w)->background = colour;
  return {};
}

Result<void> FakeWindowShell::close(std::string_view label) {
  auto w = touch("close", label);
  if (!w) return std::unexpected(w.error());
  WindowEvent ev{std::string(label), WindowEventKind::close_requested, false};
  if (window_listener_) window_listener_(ev);
  if (ev.prevent_close) return {};
  return destroy(label);
}

Result<void> FakeWindowShell::destroy(std::string_view label) {
  auto w = touch("destroy", label);
  if (!w) return std::unexpected(w.error());
  windows.erase(windows.find(label));
  WindowEvent ev{std::string(label), WindowEventKind::destroyed, false};
  if (window_listener_) window_listener_(ev);
  if (windows.empty()) raise_exit_requested(std::nullopt);
  return {};
}

Result<void> FakeWindowShell::eval_script(std::string_view label, std::string_view script) {
  auto w = touch("eval", label);
  if (!w) return std::unexpected(w.error());
  (*w)->evaluated.emplace_back(script);
  return {};
}

Result<void> FakeWindowShell::load_url(std::string_view label, std::string_view url) {
  auto w = touch("load", label);
  if (!w) return std::unexpected(w.error());
  (*w)->url = std::string(url);
  return {};
}

Result<std::string> FakeWindowShell::url(std::string_view label) const {
  auto it = windows.find(label);
  if (it == windows.end()) return fail("window_not_found", "no window " + std::string(label));
  return it->second.url;
}

Result<void> FakeWindowShell::set_app_menu(const MenuBar& m) {
  log.push_back("menu-install");
  if (auto f = failing.find("set_app_menu"); f != failing.end()) return fail("failed", f->second);
  menu = m;
  return {};
}

void FakeWindowShell::spawn(std::function<void()> job) {
  std::lock_guard lock(jobs_mu_);
  jobs_.push_back(std::move(job));
}

void FakeWindowShell::spawn_outbound(OutboundJob job) {
  std::lock_guard lock(jobs_mu_);
  jobs_.push_back([this, job = std::move(job)] { job(outbound_stop); });
}

void FakeWindowShell::post_main(std::function<void()> job) {
  std::lock_guard lock(jobs_mu_);
  jobs_.push_back(std::move(job));
}

Result<const FakeWindow*> FakeWindowShell::peek(std::string_view op,
                                                std::string_view label) const {
  if (auto f = failing.find(std::string(op)); f != failing.end()) return fail("failed", f->second);
  auto it = windows.find(label);
  if (it == windows.end()) return fail("window_not_found", "no window " + std::string(label));
  return &it->second;
}

Result<void> FakeWindowShell::set_webview_background(std::string_view label, Rgba colour) {
  auto w = touch("webview_background", label);
  if (!w) return std::unexpected(w.error());
  (*w)->webview_background = colour;
  return {};
}

Result<void> FakeWindowShell::set_appearance(std::string_view label, Appearance appearance) {
  auto w = touch("appearance", label);
  if (!w) return std::unexpected(w.error());
  (*w)->appearance = appearance;
  return {};
}

Result<void> FakeWindowShell::set_title_bar_style(std::string_view label, TitleBarStyle style) {
  auto w = touch("title_bar", label);
  if (!w) return std::unexpected(w.error());
  (*w)->title_bar = style;
  return {};
}

Result<PhysicalSize> FakeWindowShell::outer_size(std::string_view label) const {
  auto w = peek("outer_size", label);
  if (!w) return std::unexpected(w.error());
  return (*w)->outer_size;
}

Result<PhysicalPosition> FakeWindowShell::outer_position(std::string_view label) const {
  auto w = peek("outer_position", label);
  if (!w) return std::unexpected(w.error());
  return (*w)->outer_position;
}

Result<double> FakeWindowShell::scale_factor(std::string_view label) const {
  auto w = peek("scale_factor", label);
  if (!w) return std::unexpected(w.error());
  return (*w)->scale;
}

void FakeWindowShell::read_clipboard_image(std::function<void(Result<RgbaImage>)> done) {
  log.push_back("read_clipboard");
  if (hold_clipboard_reads) {
    clipboard_reads.push_back(std::move(done));
  } else {
    done(clipboard);
  }
}

}  // namespace orv::shell
