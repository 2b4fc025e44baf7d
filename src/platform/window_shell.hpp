// The desktop window shell: windows with an embedded web view, addressed by
// label, a command channel from the pages to native code judged per window,
// page events, window and run events that can be held, native menus, managed
// state and the shell's own task runtime.
//
// One interface, one backend per platform (src/platform/gtk/ on Linux) and a
// fake for headless logic tests (fake_window_shell.hpp). Nothing here names a
// toolkit type, so callers build without GTK headers.
//
// Threads: every method is called on the shell's main thread unless it says
// otherwise. Callbacks run on the main thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace orv::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Asked before the view navigates to `url`; true lets it load, false refuses.
// On WebKitGTK 4.1 frame navigations are asked about too (the toolkit does not
// say which frame navigates), and so are requests to open a new window, which
// are always refused afterwards.
using NavigationHandler = std::function<bool(const std::string& url)>;

// How a window's title bar is drawn: `visible` opaque by the system;
// `overlay` transparent over the page. In both the page extends under it.
enum class TitleBarStyle { visible, overlay };
// The window's light or dark appearance.
enum class Appearance { light, dark };

// Description of one window and its web view.
struct WindowSpec {
  std::string label;  // unique among open windows
  std::string url;    // first page; about:blank when empty
  std::string title;
  int width = 800;    // inner size, logical units
  int height = 600;
  bool resizable = true;
  bool decorated = true;
  bool devtools = false;
  std::optional<Rgba> window_background;
  std::optional<Rgba> webview_background;
  // Scripts run at document start of every page load, in the top frame only,
  // in the order given, before the page's own scripts.
  std::vector<std::string> init_scripts;
  NavigationHandler navigation;  // empty: every navigation is allowed
  bool ephemeral_data = false;   // true: a private store that keeps nothing
  // Outer position in logical units; unset: the system chooses.
  std::optional<std::pair<int, int>> position;
  TitleBarStyle title_bar = TitleBarStyle::visible;
  bool title_hidden = false;  // the title text is not drawn
  // The web view's preferred languages as BCP 47 tags, most wanted first
  // (navigator.language is the first); empty: the toolkit's own choice. They
  // apply to the view's whole web context, so to the later windows sharing it.
  std::vector<std::string> languages;
};

// A rectangle of the screen in logical units.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Where a new window goes: its inner size reduced so that the window, with
// `frame_width` x `frame_height` of frame around it, fits `work_area`, and,
// when no position was asked for, its outer position centred there (the
// asked-for position otherwise). A work area without extent changes nothing.
// The result's width and height are at least 1. Pure.
ScreenRect fit_window_to_work_area(int width, int height, std::optional<std::pair<int, int>> position,
                                   const ScreenRect& work_area, int frame_width, int frame_height);

// Who made a command call: the window label and the address of the page in its
// top frame. `local_page` marks pages that the shell serves from the
// application itself (none in a build without embedded pages).
struct CommandCaller {
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  bool local_page = false;
};

// The one answer slot of a command call. Copies share the slot; the first
// answer wins and later ones are dropped. A slot that is never answered
// answers "command dropped" when its last copy goes. May be answered from any
// thread; the shell delivers the answer on its main thread.
class CommandReply {
 public:
  using Sink = std::function<void(bool ok, std::string payload)>;
  CommandReply() = default;
  explicit CommandReply(Sink sink);
  // Success: `json` is the JSON text of the value ("null" for none).
  void resolve(std::string json = "null") const;
  // Failure: `message` is the text the page's call is rejected with.
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// One call from a page: command name (byte-exact), the argument object as JSON
// text, the caller and the answer slot.
struct CommandCall {
  std::string name;
  std::string args_json = "{}";
  CommandCaller caller;
  CommandReply reply;
};

// Decides whether a caller may make a call of `command`; the error message is
// the refusal the page gets. Runs before the command handler.
using CommandAdmission =
    std::function<Result<void>(const CommandCaller& caller, std::string_view command)>;
// Takes an admitted call. Returns false when it does not know the command; the
// shell then answers with "Command {name} not found".
using CommandHandler = std::function<bool(CommandCall call)>;

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  bool prevent_close = false;  // set by the listener on close_requested
};
using WindowEventListener = std::function<void(WindowEvent& event)>;

enum class RunEventKind { ready, exit_requested, exit };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // exit_requested: present when the app asked
  bool prevent_exit = false;     // set by the callback on exit_requested
};
using RunEventCallback = std::function<void(RunEvent& event)>;

enum class PageLoadStage { started, finished };
using PageLoadCallback =
    std::function<void(const std::string& label, const std::string& url, PageLoadStage stage)>;
// The web content process of a window's view ended abnormally.
using WebContentTerminatedCallback =
    std::function<void(const std::string& label, const std::string& reason)>;
// A second launch of the program: its arguments and working folder.
using SecondInstanceCallback =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
using MenuEventListener = std::function<void(const std::string& item_id)>;
// Runs once while the application is built, before any window exists; an
// error ends the build.
using SetupStep = std::function<Result<void>()>;

// Menus. Standard items act on the focused window or the application without
// application code; custom items raise a menu event with their id.
enum class StandardItem {
  about, hide, hide_others, quit, undo, redo, cut, copy, paste, select_all
};
struct MenuItem {
  enum class Kind { standard, custom, separator };
  Kind kind = Kind::custom;
  StandardItem standard = StandardItem::about;
  std::string id;           // custom items
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+R"; empty: the standard item's default
  bool enabled = true;
};
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool enabled = true;
};
struct MenuBar {
  std::vector<Submenu> submenus;
};

// Identity the shell shows (about dialog, window icon).
struct ShellIdentity {
  std::string name;
  std::string version;
  std::string identifier;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;  // width*height*4, rows top to bottom
};

// ---- window geometry and clipboard (shell commands) ----
struct PhysicalSize {
  int width = 0, height = 0;  // device pixels
};
struct PhysicalPosition {
  int x = 0, y = 0;  // device pixels
};
// An image in 8-bit RGBA, rows top to bottom, width*height*4 bytes.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

class MainThreadPort;

// How long the end of a shell waits for its outbound jobs once their stop
// flag is set; a job still running then goes on alone (spawn_outbound).
inline constexpr std::chrono::milliseconds kOutboundStopBound{2000};
// Outbound jobs that run at once; later ones wait their turn.
inline constexpr unsigned kOutboundWorkers = 4;

// An outbound job; `stop` is its requests' cancel flag.
using OutboundJob = std::function<void(const std::atomic<bool>& stop)>;
struct OutboundLane;

class WindowShell {
 public:
  WindowShell();
  virtual ~WindowShell();  // stop_outbound_jobs(0)

  // ---- assembly, before run() ----
  virtual void set_identity(ShellIdentity identity) = 0;
  virtual void on_page_load(PageLoadCallback cb) = 0;
  virtual void on_web_content_terminated(WebContentTerminatedCallback cb) = 0;
  virtual void set_command_admission(CommandAdmission admission) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_setup(SetupStep step) = 0;
  virtual void on_menu_event(MenuEventListener cb) = 0;
  virtual void on_window_event(WindowEventListener cb) = 0;

  // Runs the setup step, then the event loop until the application exits.
  // Returns the exit code; a setup error is returned without entering the loop.
  virtual Result<int> run(RunEventCallback on_run_event) = 0;
  // Asks to end the loop: raises exit_requested with `code` (which the
  // callback may hold), then exit.
  virtual void request_exit(std::optional<int> code) = 0;

  // ---- windows ----
  // Refuses a label in use ("window_label_taken") or a build failure.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  // Starts the web view of the next window ahead of time, with its web
  // processes, showing nothing and loading no page: the next create_window
  // whose spec has the same ephemeral_data takes it. `languages` as in
  // WindowSpec. Does nothing before the toolkit has its display, once the
  // loop has ended, or when one is ready.
  virtual void prepare_web_view(bool ephemeral_data, const std::vector<std::string>& languages) {
    (void)ephemeral_data;
    (void)languages;
  }
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Each refuses an unknown label with "window_not_found".
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<void> minimize(std::string_view label) = 0;
  virtual Result<void> set_maximized(std::string_view label, bool maximized) = 0;
  virtual Result<bool> is_maximized(std::string_view label) const = 0;
  virtual Result<void> set_fullscreen(std::string_view label, bool fullscreen) = 0;
  virtual Result<bool> is_fullscreen(std::string_view label) const = 0;
  virtual Result<void> set_background(std::string_view label, Rgba colour) = 0;
  // A normal close: raises close_requested (which a listener may hold), then
  // destroys the window. When the last window is gone the shell raises
  // exit_requested without a code.
  virtual Result<void> close(std::string_view label) = 0;
  // Destroys at once, without close_requested; raises destroyed.
  virtual Result<void> destroy(std::string_view label) = 0;
  // Evaluates script in the window's top frame; the result is not waited for.
  virtual Result<void> eval_script(std::string_view label, std::string_view script) = 0;
  virtual Result<void> reload(std::string_view label) = 0;
  virtual Result<void> load_url(std::string_view label, std::string_view url) = 0;
  virtual Result<std::string> url(std::string_view label) const = 0;

  // Installs the application menu, replacing the one before.
  virtual Result<void> set_app_menu(const MenuBar& menu) = 0;

  // ---- runtime ----
  // Runs `job` on the shell's worker pool (long commands); any thread.
  virtual void spawn(std::function<void()> job) = 0;
  // Runs `job` on the shell's outbound workers, apart from spawn()'s, so that
  // an exchange with a slow or silent outside service never holds up the
  // quick jobs; any thread. The job's `stop` is set once the event loop ends:
  // the job passes it to its requests as their cancel flag and ends soon
  // after. The shell's end waits at most kOutboundStopBound for running jobs
  // and drops queued ones; a job still running then goes on alone, so it
  // reaches the shell only through main_thread_port().
  virtual void spawn_outbound(OutboundJob job);
  // Runs `job` on the main thread soon; any thread.
  virtual void post_main(std::function<void()> job) = 0;

  // ---- window appearance, geometry and clipboard (shell commands) ----
  // Each refuses an unknown label with "window_not_found".
  virtual Result<void> set_webview_background(std::string_view label, Rgba colour) = 0;
  virtual Result<void> set_appearance(std::string_view label, Appearance appearance) = 0;
  virtual Result<void> set_title_bar_style(std::string_view label, TitleBarStyle style) = 0;
  virtual Result<PhysicalSize> outer_size(std::string_view label) const = 0;
  virtual Result<PhysicalPosition> outer_position(std::string_view label) const = 0;
  // Device pixels per logical unit.
  virtual Result<double> scale_factor(std::string_view label) const = 0;
  // Asks the clipboard's owner for its image and hands the answer to `done` on
  // the main thread, once the owner has answered or the shell's deadline has
  // passed; the event loop goes on meanwhile (no loop runs inside this call),
  // and `done` may run before this returns. Fails with the clipboard reader's
  // text: "clipboard_empty" when it holds no image, "clipboard_conversion" when
  // the image cannot be converted, "clipboard_busy" when the owner does not
  // answer in time, other codes for other faults. Reads asked for together
  // are the caller's to queue. `done` is dropped uncalled if the shell goes
  // first.
  virtual void read_clipboard_image(std::function<void(Result<RgbaImage>)> done) = 0;

  // ---- managed state ----
  template <class T>
  void manage(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  // The registered value of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // ---- main-thread port (close coordination, host diagnostics) ----
  // A handle for posting work to the main thread that other threads may keep
  // past the shell's life; it refuses once the event loop has ended. Main
  // thread; the same port on every call.
  std::shared_ptr<MainThreadPort> main_thread_port();

 protected:
  // Backends call this when their event loop has ended and first thing in
  // their destructor: the port refuses from then on.
  void close_main_thread_port();
  // Sets the outbound jobs' stop flag and drops the queued ones; returns at
  // once, and later spawn_outbound() calls are dropped. Backends call it when
  // their event loop has ended.
  void cancel_outbound_jobs();
  // cancel_outbound_jobs(), then waits at most `bound` for the running jobs.
  // Backends call it in their destructor before anything a job may use goes.
  void stop_outbound_jobs(std::chrono::milliseconds bound = kOutboundStopBound);

 private:
  std::unordered_map<std::type_index, std::any> states_;
  std::shared_ptr<MainThreadPort> port_;
  std::shared_ptr<OutboundLane> outbound_;  // shared with its workers, which may outlive the shell
};

// See WindowShell::main_thread_port().
class MainThreadPort {
 public:
  explicit MainThreadPort(WindowShell* shell) : shell_(shell) {}
  // Any thread: hands `job` to the shell's post_main(); false (job dropped)
  // once the loop has ended.
  bool submit(std::function<void()> job);
  void close();

 private:
  std::mutex mu_;
  WindowShell* shell_;
};

}  // namespace orv::shell
