// A window shell without windows, for headless logic tests: it keeps windows
// as records, logs every request in order, evaluates nothing, and lets a test
// deliver page calls, close requests and exit requests by hand.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "platform/window_shell.hpp"

namespace orv::shell {

struct FakeWindow {
  WindowSpec spec;
  std::string url;
  bool visible = true, minimized = false, maximized = false, fullscreen = false,
       focused = false;
  Rgba background;
  std::vector<std::string> evaluated;  // scripts, in order
  int reloads = 0;
  std::optional<Rgba> webview_background;
  std::optional<Appearance> appearance;
  std::optional<TitleBarStyle> title_bar;
  PhysicalSize outer_size;          // the requested size times the scale factor at creation
  PhysicalPosition outer_position;  // the requested position times the scale factor, else 0, 0
  double scale = 1;
};

class FakeWindowShell final : public WindowShell {
 public:
  // What the shell was asked to do, one line per request ("reload main").
  std::vector<std::string> log;
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::optional<MenuBar> menu;
  // Makes the named operation ("reload", "show", ...) fail for every window.
  std::map<std::string, std::string> failing;
  bool exited = false;
  std::optional<int> exit_code;
  // Scale factor of windows created from now on.
  double scale_factor_for_new_windows = 1;
  // What read_clipboard_image answers: at once, or, with hold_clipboard_reads,
  // when the test calls one of clipboard_reads.
  Result<RgbaImage> clipboard =
      std::unexpected(Error{"clipboard_empty", "clipboard empty"});
  bool hold_clipboard_reads = false;
  std::vector<std::function<void(Result<RgbaImage>)>> clipboard_reads;
  // The main-thread port refuses once the shell has exited or is gone.
  ~FakeWindowShell() override { close_main_thread_port(); }

  // Delivers a page call as the GTK shell would: admission, then the handler;
  // returns (ok, payload) once answered. Task jobs and posted jobs run before
  // this returns.
  std::pair<bool, std::string> call(const CommandCaller& caller, std::string name,
                                    std::string args_json = "{}");
  // What outbound jobs get as their stop flag; a test sets it to play the end.
  std::atomic<bool> outbound_stop{false};

  // Runs queued spawn(), spawn_outbound() and post_main() jobs until none is left.
  void drain();
  // Delivers a menu activation.
  void activate_menu(const std::string& id);

  void set_identity(ShellIdentity identity) override { identity_ = std::move(identity); }
  void on_page_load(PageLoadCallback cb) override { page_load_ = std::move(cb); }
  void on_web_content_terminated(WebContentTerminatedCallback cb) override {
    terminated_ = std::move(cb);
  }
  void set_command_admission(CommandAdmission a) override { admission_ = std::move(a); }
  void set_command_handler(CommandHandler h) override { handler_ = std::move(h); }
  void set_setup(SetupStep step) override { setup_ = std::move(step); }
  void on_menu_event(MenuEventListener cb) override { menu_listener_ = std::move(cb); }
  void on_window_event(WindowEventListener cb) override { window_listener_ = std::move(cb); }

  // Runs setup, raises ready and returns at once (no loop).
  Result<int> run(RunEventCallback on_run_event) override;
  void request_exit(std::optional<int> code) override;

  Result<void> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> show(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> minimize(std::string_view label) override;
  Result<void> set_maximized(std::string_view label, bool maximized) override;
  Result<bool> is_maximized(std::string_view label) const override;
  Result<void> set_fullscreen(std::string_view label, bool fullscreen) override;
  Result<bool> is_fullscreen(std::string_view label) const override;
  Result<void> set_background(std::string_view label, Rgba colour) override;
  Result<void> close(std::string_view label) override;
  Result<void> destroy(std::string_view label) override;
  Result<void> eval_script(std::string_view label, std::string_view script) override;
  Result<void> reload(std::string_view label) override;
  Result<void> load_url(std::string_view label, std::string_view url) override;
  Result<std::string> url(std::string_view label) const override;
  Result<void> set_app_menu(const MenuBar& menu) override;
  void spawn(std::function<void()> job) override;
  void spawn_outbound(OutboundJob job) override;
  void post_main(std::function<void()> job) override;
  Result<void> set_webview_background(std::string_view label, Rgba colour) override;
  Result<void> set_appearance(std::string_view label, Appearance appearance) override;
  Result<void> set_title_bar_style(std::string_view label, TitleBarStyle style) override;
  Result<PhysicalSize> outer_size(std::string_view label) const override;
  Result<PhysicalPosition> outer_position(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  void read_clipboard_image(std::function<void(Result<RgbaImage>)> done) override;

  const ShellIdentity& identity() const { return identity_; }

 private:
  // Looks the window up and logs "<op> <label>"; fails as configured.
  Result<FakeWindow*> touch(std::string_view op, std::string_view label);
  // Looks the window up for a read; fails as configured for `op`.
  Result<const FakeWindow*> peek(std::string_view op, std::string_view label) const;
  void raise_exit_requested(std::optional<int> code);

  ShellIdentity identity_;
  PageLoadCallback page_load_;
  WebContentTerminatedCallback terminated_;
  CommandAdmission admission_;
  CommandHandler handler_;
  SetupStep setup_;
  MenuEventListener menu_listener_;
  WindowEventListener window_listener_;
  RunEventCallback run_event_;
  std::mutex jobs_mu_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace orv::shell
