// The window shell on GTK 3 and WebKitGTK 4.1: one GtkApplicationWindow with
// one web view per label, document-start user scripts in the top frame, a
// script-message handler with replies as the command channel, decide-policy
// for navigation, delete-event to hold a close, GApplication menus with
// accelerators, and a small worker pool for long commands.
//
// Pages reach native code through `window.__ORV_SHELL__.invoke(name, args)`,
// which returns a promise of the command's JSON answer or rejects with the
// refusal text. The bridge exists in the top frame only and carries a per-view
// secret, so a frame cannot forge calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"

namespace orv::shell {

// One message of a page's bridge, {"n": secret, "cmd": name, "args": value},
// read one level deep (json_object_members): the texts when they are strings
// (else empty), the arguments' text as written ("{}" when absent), however deep
// they nest. A lone UTF-16 surrogate escape anywhere reads as U+FFFD. A
// message that is not a JSON object gives all parts empty (refused for its
// secret).
struct PageMessage {
  std::string name;
  std::string args = "{}";
  std::string nonce;
};
PageMessage read_page_message(std::string_view json);

struct GtkShellOptions {
  std::string application_id;  // reverse-DNS, e.g. "org.example.app"
  int worker_threads = 2;      // the pool behind spawn()
  // How long read_clipboard_image waits for the clipboard's owner.
  int clipboard_deadline_ms = 5000;
};

class GtkWindowShell final : public WindowShell {
 public:
  explicit GtkWindowShell(GtkShellOptions options);
  ~GtkWindowShell() override;

  // Whether a display can be opened (checked once; GTK is initialised then,
  // in the environment's locale except LC_NUMERIC, which stays "C").
  static bool display_available();

  void set_identity(ShellIdentity identity) override;
  void on_page_load(PageLoadCallback cb) override;
  void on_web_content_terminated(WebContentTerminatedCallback cb) override;
  void set_command_admission(CommandAdmission admission) override;
  void set_command_handler(CommandHandler handler) override;
  void set_setup(SetupStep step) override;
  void on_menu_event(MenuEventListener cb) override;
  void on_window_event(WindowEventListener cb) override;
  Result<int> run(RunEventCallback on_run_event) override;
  void request_exit(std::optional<int> code) override;

  Result<void> create_window(const WindowSpec& spec) override;
  void prepare_web_view(bool ephemeral_data, const std::vector<std::string>& languages) override;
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
  void post_main(std::function<void()> job) override;
  Result<void> set_webview_background(std::string_view label, Rgba colour) override;
  Result<void> set_appearance(std::string_view label, Appearance appearance) override;
  Result<void> set_title_bar_style(std::string_view label, TitleBarStyle style) override;
  Result<PhysicalSize> outer_size(std::string_view label) const override;
  Result<PhysicalPosition> outer_position(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  void read_clipboard_image(std::function<void(Result<RgbaImage>)> done) override;

  // Runs `body` as an async function in the window's top frame (main world)
  // and hands its awaited result, as JSON text, to `done` on the main thread.
  void evaluate(std::string_view label, std::string_view body,
                std::function<void(Result<std::string>)> done);
  // Writes what the window's web view shows as a PNG file; `done` gets the
  // outcome on the main thread.
  void snapshot_png(std::string_view label, std::string path,
                    std::function<void(Result<void>)> done);
  // Activates a menu item as a click would: a custom item by id, or a
  // standard item by its action name ("quit", "copy", ...).
  Result<void> activate_menu_action(std::string_view id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::shell
