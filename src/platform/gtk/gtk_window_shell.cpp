#include "platform/gtk/gtk_window_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <clocale>
#include <random>

#include <map>
#include <thread>

#include "platform/json_document.hpp"
#include "platform/json_members.hpp"
#include "platform/private_files.hpp"

namespace orv::shell {
namespace {

constexpr const char* kChannel = "orvShellIpc";

Result<void> no_window(std::string_view label) {
  return fail("window_not_found", "no window labelled " + std::string(label));
}

std::string random_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The work area of the monitor at `position`, else of the primary monitor (the
// first without one); empty when no monitor is known.
ScreenRect work_area_of(const std::optional<std::pair<int, int>>& position) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkMonitor* monitor = position ? gdk_display_get_monitor_at_point(display, position->first, position->second)
                                 : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return ScreenRect{area.x, area.y, area.width, area.height};
}

// The web context of the windows whose website data persists: WebKit's
// default one. Before its first use, the folders where it keeps that data and
// its caches (the program's folders in the user's data and cache folders) and
// what they hold are made the user's alone (make_tree_private): WebKit writes
// its files with the user's umask (0644 in 0755 folders). It keeps no HTTP
// disk cache (a cache model without one; the cache folder of earlier runs,
// WebKitCache, is removed): that cache files what it learnt of each page under
// the page's address, the entry page's query with the run's token included,
// even for pages sent no-store; the page's own files are all sent no-store,
// so it served nothing anyway.
WebKitWebContext* persistent_web_context() {
  static WebKitWebContext* const ctx = [] {
    if (const char* program = g_get_prgname()) {
      const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / program;
      // What earlier runs left in the disk cache goes (no link followed).
      std::error_code ignored;
      std::filesystem::remove_all(cache / "WebKitCache", ignored);
      // A folder that cannot be made private is used as it is.
      (void)make_tree_private(std::filesystem::path(g_get_user_data_dir()) / program);
      (void)make_tree_private(cache);
    }
    WebKitWebContext* made = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(made, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return made;
  }();
  return ctx;
}

// A web view on the persistent web context, or on a new private one, with
// `languages` (when given) set on that context before its web process starts.
GtkWidget* new_web_view(bool ephemeral_data, const std::vector<std::string>& languages,
                        WebKitUserContentManager* ucm) {
  WebKitWebContext* ctx = ephemeral_data ? webkit_web_context_new_ephemeral() : persistent_web_context();
  if (!languages.empty()) {
    std::vector<const gchar*> tags;
    for (const std::string& tag : languages) tags.push_back(tag.c_str());
    tags.push_back(nullptr);
    webkit_web_context_set_preferred_languages(ctx, tags.data());
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                            "user-content-manager", ucm, nullptr));
  if (ephemeral_data) g_object_unref(ctx);
  return view;
}

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// The bridge: a frozen `invoke` bound to this view's secret, top frame only.
std::string bridge_script(const std::string& nonce) {
  return std::string("(function(){if(window.top!==window)return;var m=window.webkit&&") +
         "window.webkit.messageHandlers&&window.webkit.messageHandlers." + kChannel +
         ";if(!m)return;var n='" + nonce +
         "';function invoke(cmd,args){return m.postMessage({n:n,cmd:String(cmd),"
         "args:args===undefined?{}:args}).then(function(t){return JSON.parse(t);});}"
         "Object.defineProperty(window,'__ORV_SHELL__',{value:Object.freeze({invoke:invoke}),"
         "writable:false,configurable:false});})();";
}

// Converts "CmdOrCtrl+Shift+R" to "<Primary><Shift>r".
std::string gtk_accelerator(std::string_view acc) {
  std::string out;
  while (!acc.empty()) {
    auto plus = acc.find('+');
    std::string_view part = acc.substr(0, plus);
    acc = plus == std::string_view::npos ? std::string_view{} : acc.substr(plus + 1);
    if (acc.empty() && plus == std::string_view::npos) {
      std::string key(part);
      if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
      out += key;
    } else if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" ||
               part == "Control" || part == "Cmd" || part == "Command") {
      out += "<Primary>";
    } else if (part == "Shift") {
      out += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      out += "<Alt>";
    }
  }
  return out;
}

struct StandardAction {
  StandardItem item;
  const char* action;
  const char* accel;
  const char* editing;
};
constexpr StandardAction kStandard[] = {
    {StandardItem::about, "about", nullptr, nullptr},
    {StandardItem::hide, "hide", nullptr, nullptr},
    {StandardItem::hide_others, "hide-others", nullptr, nullptr},
    {StandardItem::quit, "quit", "<Primary>q", nullptr},
    {StandardItem::undo, "undo", "<Primary>z", WEBKIT_EDITING_COMMAND_UNDO},
    {StandardItem::redo, "redo", "<Primary><Shift>z", WEBKIT_EDITING_COMMAND_REDO},
    {StandardItem::cut, "cut", "<Primary>x", WEBKIT_EDITING_COMMAND_CUT},
    {StandardItem::copy, "copy", "<Primary>c", WEBKIT_EDITING_COMMAND_COPY},
    {StandardItem::paste, "paste", "<Primary>v", WEBKIT_EDITING_COMMAND_PASTE},
    {StandardItem::select_all, "select-all", "<Primary>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

const StandardAction& standard_action(StandardItem item) {
  for (const StandardAction& a : kStandard) {
    if (a.item == item) return a;
  }
  return kStandard[0];
}

// ---- clipboard image ----

std::unexpected<Error> clipboard_unsupported() {
  return fail("clipboard_unsupported", "The selected clipboard is not supported with the current system configuration.");
}
std::unexpected<Error> clipboard_empty() {
  return fail("clipboard_empty",
              "The clipboard contents were not available in the requested format or the clipboard is empty.");
}
std::unexpected<Error> clipboard_conversion() {
  return fail("clipboard_conversion",
              "The image or the text that was about the be transferred to/from the clipboard could not be "
              "converted to the appropriate format.");
}
std::unexpected<Error> clipboard_busy() {
  return fail("clipboard_busy", "The native clipboard is not accessible due to being held by another party.");
}

// The pixels of an 8-bit RGB(A) pixbuf as RGBA rows, top to bottom.
Result<RgbaImage> rgba_of(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      channels != (alpha ? 4 : 3) || width <= 0 || height <= 0) {
    return clipboard_conversion();
  }
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    const guint8* row = src + static_cast<std::size_t>(y) * stride;
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      out[x * 4 + 0] = row[x * channels + 0];
      out[x * 4 + 1] = row[x * channels + 1];
      out[x * 4 + 2] = row[x * channels + 2];
      out[x * 4 + 3] = alpha ? row[x * channels + 3] : 255;
    }
  }
  return image;
}

// One read of the clipboard image, asked of its owner with the toolkit's
// asynchronous requests (the waiting forms run a loop inside the call). The
// first of the answers and the deadline finishes it; the toolkit's callbacks
// that come later find it finished.
struct ClipboardRead {
  std::function<void(Result<RgbaImage>)> done;
  guint deadline = 0;
  bool finished = false;

  void finish(Result<RgbaImage> result) {
    if (finished) return;
    finished = true;
    if (deadline != 0) g_source_remove(deadline);
    deadline = 0;
    auto answer = std::move(done);
    done = nullptr;
    if (answer) answer(std::move(result));
  }
  // The shell goes: nothing is answered.
  void drop() {
    finished = true;
    if (deadline != 0) g_source_remove(deadline);
    deadline = 0;
    done = nullptr;
  }

  using Box = std::shared_ptr<ClipboardRead>;
  static gpointer box(const Box& read) { return new Box(read); }
  static std::unique_ptr<Box> unbox(gpointer data) { return std::unique_ptr<Box>(static_cast<Box*>(data)); }

  static void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
    auto read = unbox(data);
    if ((*read)->finished) return;
    (*read)->finish(pixbuf ? rgba_of(pixbuf) : Result<RgbaImage>(clipboard_conversion()));
  }
  static void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer data) {
    auto read = unbox(data);
    if ((*read)->finished) return;
    if (!atoms || !gtk_targets_include_image(atoms, n, FALSE)) {
      (*read)->finish(clipboard_empty());
      return;
    }
    gtk_clipboard_request_image(clipboard, &ClipboardRead::on_image, read.release());
  }
  static gboolean on_deadline(gpointer data) {
    auto& read = *static_cast<Box*>(data);
    read->deadline = 0;  // this source ends with the call
    read->finish(clipboard_busy());
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

struct Window {
  GtkWindowShell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;  // holds the view, below the menu bar
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  NavigationHandler navigation;
  std::string nonce;
  // The address of the document now in the top frame. Calls are judged by it,
  // not by the view's address, which already names a page still loading.
  std::string committed_url;
  TitleBarStyle title_bar = TitleBarStyle::visible;
  Appearance appearance = Appearance::dark;
  // A prepared view whose blank page had not finished when the window took
  // it: the web process loads the window's first page after the blank one,
  // whose events (up to its end) are not the window's.
  bool awaiting_blank = false;
};

// Whether a prepared view's blank page has finished, until a window takes it.
struct PreparedBlank {
  bool finished = false;
};

struct GtkWindowShell::Impl {
  GtkWindowShell* self = nullptr;
  // The thread that made the shell and runs its loop.
  std::thread::id main_thread = std::this_thread::get_id();
  GtkShellOptions options;
  GtkApplication* app = nullptr;
  GMainLoop* loop = nullptr;
  bool registered = false;
  bool shutting_down = false;
  int exit_code = 0;
  std::unique_ptr<boost::asio::thread_pool> pool;
  ShellIdentity identity;
  PageLoadCallback page_load;
  WebContentTerminatedCallback terminated;
  CommandAdmission admission;
  CommandHandler handler;
  SetupStep setup;
  MenuEventListener menu_listener;
  WindowEventListener window_listener;
  RunEventCallback run_event;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  // A web view made ahead of the next window (prepare_web_view), with its
  // content manager; not in any window.
  struct PreparedView {
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool ephemeral = false;
    PreparedBlank* blank = nullptr;  // owned by the view's load handler
    gulong handler = 0;
  };
  std::optional<PreparedView> prepared;
  std::vector<std::string> menu_action_ids;  // custom items, by action index
  std::vector<std::weak_ptr<ClipboardRead>> clipboard_reads;  // asked, maybe not answered

  Window* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void raise_window_event(WindowEvent& ev) {
    if (window_listener) window_listener(ev);
  }

  void raise_exit_requested(std::optional<int> code) {
    if (shutting_down) return;
    RunEvent ev{RunEventKind::exit_requested, code, false};
    if (run_event) run_event(ev);
    if (ev.prevent_exit) return;
    exit_code = code.value_or(0);
    shutting_down = true;
    if (loop) g_main_loop_quit(loop);
  }

  // ---- signal handlers ----
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->shell->shutting_down) return FALSE;
    WindowEvent ev{w->label, WindowEventKind::close_requested, false};
    w->shell->raise_window_event(ev);
    return ev.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->shell;
    std::string label = w->label;
    g_signal_handlers_disconnect_by_data(w->ucm, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_object_unref(w->ucm);
    auto it = impl->windows.find(label);
    std::unique_ptr<Window> keep;
    if (it != impl->windows.end()) {
      keep = std::move(it->second);
      impl->windows.erase(it);
    }
    if (impl->shutting_down) return;
    WindowEvent ev{label, WindowEventKind::destroyed, false};
    impl->raise_window_event(ev);
    if (impl->windows.empty()) impl->raise_exit_requested(std::nullopt);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent ev{w->label, WindowEventKind::focused, false};
    w->shell->raise_window_event(ev);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent ev{w->label, WindowEventKind::unfocused, false};
    w->shell->raise_window_event(ev);
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No window opens by itself: the page asks through its commands.
      if (w->navigation) (void)w->navigation(url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (w->navigation && !w->navigation(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_prepared_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<PreparedBlank*>(data)->finished = true;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->awaiting_blank) {
      // The blank page ends (finished, or failed when the first page cut it
      // short) before the first page's load starts.
      if (event == WEBKIT_LOAD_FINISHED) w->awaiting_blank = false;
      return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* committed = webkit_web_view_get_uri(view);
      w->committed_url = committed ? committed : "";
    }
    if (!w->shell->page_load) return;
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    w->shell->page_load(w->label, uri ? uri : "",
                        event == WEBKIT_LOAD_STARTED ? PageLoadStage::started
                                                     : PageLoadStage::finished);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->awaiting_blank = false;  // a blank page that had not ended never will
    if (!w->shell->terminated) return;
    const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                           ? "exceeded_memory_limit"
                           : "terminated_by_api";
    w->shell->terminated(w->label, text);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->handle_message(*w, value, reply);
    return TRUE;
  }

  void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    // The reply object outlives the view if need be; answers arrive on the main thread.
    webkit_script_message_reply_ref(raw_reply);
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    auto deliver = [raw_reply, ctx](bool ok, const std::string& payload) {
      if (ok) {
        JSCValue* v = jsc_value_new_string(ctx, payload.c_str());
        webkit_script_message_reply_return_value(raw_reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(raw_reply, payload.c_str());
      }
      webkit_script_message_reply_unref(raw_reply);
      g_object_unref(ctx);
    };
    // Through the port: an answer from a job that outlives the shell (an
    // outbound job past the end's wait) is dropped, not posted to a shell gone.
    CommandReply reply([port = self->main_thread_port(), deliver](bool ok, std::string payload) {
      if (g_main_context_is_owner(g_main_context_default())) {
        deliver(ok, payload);
      } else {
        port->submit([deliver, ok, payload = std::move(payload)] { deliver(ok, payload); });
      }
    });

    PageMessage message;
    if (gchar* json = jsc_value_to_json(value, 0)) {
      message = read_page_message(json);
      g_free(json);
    }
    if (message.nonce.size() != w.nonce.size() ||
        CRYPTO_memcmp(message.nonce.data(), w.nonce.data(), message.nonce.size()) != 0) {
      reply.reject("Command " + message.name + " not allowed by ACL");
      return;
    }
    CommandCaller caller{w.label, w.label, w.committed_url, false};
    if (!admission) {
      reply.reject("Command " + message.name + " not allowed by ACL");
      return;
    }
    if (auto ok = admission(caller, message.name); !ok) {
      reply.reject(ok.error().message);
      return;
    }
    if (!handler || !handler(CommandCall{message.name, message.args, caller, reply})) {
      reply.reject("Command " + message.name + " not found");
    }
  }

  static void on_menu_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::string name = g_action_get_name(G_ACTION(action));
    impl->activate(name);
  }

  Result<void> activate(std::string_view action) {
    if (action.starts_with("menu-")) {
      std::size_t index = std::strtoul(std::string(action.substr(5)).c_str(), nullptr, 10);
      if (index >= menu_action_ids.size()) return fail("menu_item_not_found", std::string(action));
      std::string id = menu_action_ids[index];
      if (menu_listener) menu_listener(id);
      return {};
    }
    for (const StandardAction& a : kStandard) {
      if (action != a.action) continue;
      run_standard(a);
      return {};
    }
    // A custom item may also be named by its id.
    for (const std::string& id : menu_action_ids) {
      if (id == action) {
        if (menu_listener) menu_listener(id);
        return {};
      }
    }
    return fail("menu_item_not_found", std::string(action));
  }

  Window* active_window() const {
    GtkWindow* active = app ? gtk_application_get_active_window(app) : nullptr;
    for (const auto& [label, w] : windows) {
      if (GTK_WINDOW(w->window) == active) return w.get();
    }
    return nullptr;
  }

  void run_standard(const StandardAction& a) {
    Window* front = active_window();
    switch (a.item) {
      case StandardItem::quit:
        raise_exit_requested(std::nullopt);
        return;
      case StandardItem::about: {
        GdkPixbuf* logo = icon_pixbuf();
        gtk_show_about_dialog(front ? GTK_WINDOW(front->window) : nullptr, "program-name",
                              identity.name.c_str(), "version", identity.version.c_str(), "logo",
                              logo, nullptr);
        if (logo) g_object_unref(logo);
        return;
      }
      case StandardItem::hide:
        for (const auto& [label, w] : windows) gtk_window_iconify(GTK_WINDOW(w->window));
        return;
      case StandardItem::hide_others:
        return;  // no X11 form; the item is insensitive
      default:
        if (front && a.editing) webkit_web_view_execute_editing_command(front->view, a.editing);
        return;
    }
  }

  GdkPixbuf* icon_pixbuf() const {
    if (identity.icon_width <= 0 || identity.icon_height <= 0 ||
        identity.icon_rgba.size() !=
            static_cast<std::size_t>(identity.icon_width) * identity.icon_height * 4) {
      return nullptr;
    }
    GBytes* bytes = g_bytes_new(identity.icon_rgba.data(), identity.icon_rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                              identity.icon_width, identity.icon_height,
                                              identity.icon_width * 4);
    g_bytes_unref(bytes);
    return pb;
  }
};

GtkWindowShell::GtkWindowShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->pool = std::make_unique<boost::asio::thread_pool>(
      std::max(1, impl_->options.worker_threads));
}

GtkWindowShell::~GtkWindowShell() {
  close_main_thread_port();
  // Outside exchanges were cancelled when the loop ended; their jobs get a
  // short while to end, and one that takes longer goes on alone.
  stop_outbound_jobs();
  impl_->pool->join();
  impl_->shutting_down = true;
  for (const auto& weak : impl_->clipboard_reads) {
    if (auto read = weak.lock()) read->drop();
  }
  while (!impl_->windows.empty()) {
    gtk_widget_destroy(impl_->windows.begin()->second->window);
  }
  if (impl_->prepared) {
    gtk_widget_destroy(GTK_WIDGET(impl_->prepared->view));
    g_object_unref(impl_->prepared->view);
    g_object_unref(impl_->prepared->ucm);
    impl_->prepared.reset();
  }
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->app) g_object_unref(impl_->app);
}

PageMessage read_page_message(std::string_view json) {
  PageMessage out;
  // Read one level deep: the arguments go on as the page wrote them, for the
  // command to read what it takes (nothing recurses over them here).
  // JSON.stringify writes a lone surrogate escape for a string cut inside a
  // pair, which the parsers refuse: it reads as U+FFFD.
  std::string text(json);
  json_replace_lone_surrogates(text);
  const auto members = json_object_members(text);
  if (!members) return out;
  for (const JsonMemberText& m : *members) {  // the last of a repeated member counts
    if (m.name == "args") {
      out.args = std::string(m.value);
    } else if (m.name == "n" || m.name == "cmd") {
      const auto value = parse_json_or_discarded(m.value);
      (m.name == "n" ? out.nonce : out.name) = value.is_string() ? value.get<std::string>() : std::string();
    }
  }
  return out;
}

bool GtkWindowShell::display_available() {
  static const bool ok = [] {
    const bool opened = gtk_init_check(nullptr, nullptr);
    // GTK takes the locale of the environment; numbers stay in the "C" form
    // (a '.' decimal point) for every reader and writer of this process.
    std::setlocale(LC_NUMERIC, "C");
    return opened;
  }();
  return ok;
}

void GtkWindowShell::set_identity(ShellIdentity identity) { impl_->identity = std::move(identity); }
void GtkWindowShell::on_page_load(PageLoadCallback cb) { impl_->page_load = std::move(cb); }
void GtkWindowShell::on_web_content_terminated(WebContentTerminatedCallback cb) {
  impl_->terminated = std::move(cb);
}
void GtkWindowShell::set_command_admission(CommandAdmission a) { impl_->admission = std::move(a); }
void GtkWindowShell::set_command_handler(CommandHandler h) { impl_->handler = std::move(h); }
void GtkWindowShell::set_setup(SetupStep step) { impl_->setup = std::move(step); }
void GtkWindowShell::on_menu_event(MenuEventListener cb) { impl_->menu_listener = std::move(cb); }
void GtkWindowShell::on_window_event(WindowEventListener cb) {
  impl_->window_listener = std::move(cb);
}

Result<int> GtkWindowShell::run(RunEventCallback on_run_event) {
  Impl& s = *impl_;
  s.run_event = std::move(on_run_event);
  if (!display_available()) return fail("shell_no_display", "cannot open a display");
  if (!s.app) {
    const char* id = g_application_id_is_valid(s.options.application_id.c_str())
                         ? s.options.application_id.c_str()
                         : nullptr;
    s.app = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(s.app), nullptr, &err)) {
      std::string text = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return fail("shell_register_failed", "application registration failed: " + text);
    }
    s.registered = true;
  }
  if (GdkPixbuf* icon = s.icon_pixbuf()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  if (s.setup) {
    if (auto r = s.setup(); !r) return std::unexpected(r.error());
  }
  s.loop = g_main_loop_new(nullptr, FALSE);
  RunEvent ready{RunEventKind::ready, std::nullopt, false};
  if (s.run_event) s.run_event(ready);
  if (!s.shutting_down) g_main_loop_run(s.loop);
  s.shutting_down = true;
  close_main_thread_port();
  cancel_outbound_jobs();  // exchanges with outside services in flight end now
  RunEvent done{RunEventKind::exit, s.exit_code, false};
  if (s.run_event) s.run_event(done);
  while (!s.windows.empty()) gtk_widget_destroy(s.windows.begin()->second->window);
  return s.exit_code;
}

void GtkWindowShell::request_exit(std::optional<int> code) { impl_->raise_exit_requested(code); }

Result<void> GtkWindowShell::create_window(const WindowSpec& spec) {
  Impl& s = *impl_;
  if (!s.app) return fail("shell_not_running", "windows open once the shell runs");
  if (s.find(spec.label)) return fail("window_label_taken", "a window is labelled " + spec.label);
  auto w = std::make_unique<Window>();
  w->shell = &s;
  w->label = spec.label;
  w->navigation = spec.navigation;
  w->nonce = random_nonce();

  // The prepared view, when it fits: its web processes have started already.
  std::optional<Impl::PreparedView> adopted;
  if (s.prepared && s.prepared->ephemeral == spec.ephemeral_data) {
    adopted = s.prepared;
    s.prepared.reset();
  }
  w->ucm = adopted ? adopted->ucm : webkit_user_content_manager_new();
  for (const std::string& src : spec.init_scripts) {
    WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);
  }
  std::string bridge = bridge_script(w->nonce);
  WebKitUserScript* bs = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, bs);
  webkit_user_script_unref(bs);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kChannel,
                                                                              nullptr)) {
    g_object_unref(w->ucm);
    if (adopted) g_object_unref(adopted->view);
    return fail("window_build_failed", "command channel could not be registered");
  }
  std::string signal = std::string("script-message-with-reply-received::") + kChannel;
  g_signal_connect(w->ucm, signal.c_str(), G_CALLBACK(Impl::on_script_message), w.get());

  GtkWidget* view_widget = adopted ? GTK_WIDGET(adopted->view)
                                   : new_web_view(spec.ephemeral_data, spec.languages, w->ucm);
  w->view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, spec.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (spec.webview_background) {
    GdkRGBA c = to_gdk(*spec.webview_background);
    webkit_web_view_set_background_color(w->view, &c);
  }

  w->window = gtk_application_window_new(s.app);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  // The window fits the work area of its monitor: the asked-for size, reduced
  // to fit, centred unless a position was asked for.
  const ScreenRect placed = fit_window_to_work_area(spec.width, spec.height, spec.position,
                                                    work_area_of(spec.position), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(w->window), placed.width, placed.height);
  gtk_window_set_resizable(GTK_WINDOW(w->window), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(w->window), spec.decorated);
  // The background colour goes on the content under the menu bar, not on the
  // window: the menu bar keeps the theme's own colours, so its text stays
  // readable whatever colour the page asks for.
  w->content = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(w->content), view_widget);
  if (adopted) g_object_unref(view_widget);  // the window holds it now
  gtk_container_add(GTK_CONTAINER(w->window), w->content);
  Window* raw = w.get();
  s.windows.emplace(spec.label, std::move(w));
  if (spec.window_background) (void)set_background(spec.label, *spec.window_background);
  if (spec.webview_background) {
    GdkRGBA c = to_gdk(*spec.webview_background);
    webkit_web_view_set_background_color(raw->view, &c);
  }

  g_signal_connect(raw->window, "delete-event", G_CALLBACK(Impl::on_delete), raw);
  g_signal_connect(raw->window, "destroy", G_CALLBACK(Impl::on_destroy), raw);
  g_signal_connect(raw->window, "focus-in-event", G_CALLBACK(Impl::on_focus_in), raw);
  g_signal_connect(raw->window, "focus-out-event", G_CALLBACK(Impl::on_focus_out), raw);
  g_signal_connect(raw->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), raw);
  g_signal_connect(raw->view, "load-changed", G_CALLBACK(Impl::on_load_changed), raw);
  g_signal_connect(raw->view, "web-process-terminated",
                   G_CALLBACK(Impl::on_web_process_terminated), raw);

  raw->title_bar = spec.title_bar;
  gtk_window_move(GTK_WINDOW(raw->window), placed.x, placed.y);
  gtk_widget_show_all(raw->window);
  const std::string first_page = spec.url.empty() ? "about:blank" : spec.url;
  if (adopted) {
    // Asked for now, the first page waits in the web process behind the blank
    // page, and loads as soon as that process has started and ended it.
    raw->awaiting_blank = !adopted->blank->finished;
    g_signal_handler_disconnect(raw->view, adopted->handler);  // frees `blank`
  }
  webkit_web_view_load_uri(raw->view, first_page.c_str());
  return {};
}

void GtkWindowShell::prepare_web_view(bool ephemeral_data, const std::vector<std::string>& languages) {
  Impl& s = *impl_;
  // Once the toolkit has its display, also before the loop runs; never once it ended.
  if (s.prepared || s.shutting_down || gdk_display_get_default() == nullptr) return;
  Impl::PreparedView prepared;
  prepared.ephemeral = ephemeral_data;
  prepared.ucm = webkit_user_content_manager_new();
  prepared.view = WEBKIT_WEB_VIEW(new_web_view(ephemeral_data, languages, prepared.ucm));
  g_object_ref_sink(prepared.view);
  prepared.blank = new PreparedBlank;
  prepared.handler = g_signal_connect_data(
      prepared.view, "load-changed", G_CALLBACK(Impl::on_prepared_load), prepared.blank,
      [](gpointer data, GClosure*) { delete static_cast<PreparedBlank*>(data); }, GConnectFlags(0));
  // The blank page starts the web process, which the view keeps for the
  // window's first page (a blank page commits no site of its own).
  webkit_web_view_load_uri(prepared.view, "about:blank");
  s.prepared = prepared;
}

bool GtkWindowShell::has_window(std::string_view label) const { return impl_->find(label); }

std::vector<std::string> GtkWindowShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

Result<void> GtkWindowShell::show(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_show(w->window);
  return {};
}

Result<void> GtkWindowShell::unminimize(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

Result<void> GtkWindowShell::focus(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

Result<void> GtkWindowShell::minimize(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_iconify(GTK_WINDOW(w->window));
  return {};
}

Result<void> GtkWindowShell::set_maximized(std::string_view label, bool maximized) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  if (maximized) {
    gtk_window_maximize(GTK_WINDOW(w->window));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(w->window));
  }
  return {};
}

Result<bool> GtkWindowShell::is_maximized(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label).error());
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window)));
}

Result<void> GtkWindowShell::set_fullscreen(std::string_view label, bool fullscreen) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(w->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(w->window));
  }
  return {};
}

Result<bool> GtkWindowShell::is_fullscreen(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label).error());
  GdkWindow* gw = gtk_widget_get_window(w->window);
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<void> GtkWindowShell::set_background(std::string_view label, Rgba colour) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  GdkRGBA c = to_gdk(colour);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  gtk_widget_override_background_color(w->content, GTK_STATE_FLAG_NORMAL, &c);
#pragma GCC diagnostic pop
  return {};
}

Result<void> GtkWindowShell::close(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  // Synchronous, like the close button's delete-event but without a queued
  // event that could outlive the window.
  std::string key(label);
  if (!impl_->shutting_down) {
    WindowEvent ev{key, WindowEventKind::close_requested, false};
    impl_->raise_window_event(ev);
    if (ev.prevent_close) return {};
  }
  if (Window* still = impl_->find(key)) gtk_widget_destroy(still->window);
  return {};
}

Result<void> GtkWindowShell::destroy(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_destroy(w->window);
  return {};
}

Result<void> GtkWindowShell::eval_script(std::string_view label, std::string_view script) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<void> GtkWindowShell::reload(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  webkit_web_view_reload(w->view);
  return {};
}

Result<void> GtkWindowShell::load_url(std::string_view label, std::string_view url) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  webkit_web_view_load_uri(w->view, std::string(url).c_str());
  return {};
}

Result<std::string> GtkWindowShell::url(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label).error());
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri ? uri : "");
}

Result<void> GtkWindowShell::set_app_menu(const MenuBar& menu) {
  Impl& s = *impl_;
  if (!s.app) return fail("shell_not_running", "the menu is installed once the shell runs");
  // Drop the actions of an earlier menu.
  for (std::size_t i = 0; i < s.menu_action_ids.size(); ++i) {
    g_action_map_remove_action(G_ACTION_MAP(s.app), ("menu-" + std::to_string(i)).c_str());
  }
  s.menu_action_ids.clear();
  GMenu* bar = g_menu_new();
  std::vector<std::string> label_only_actions;
  for (const Submenu& sub : menu.submenus) {
    GMenu* section = g_menu_new();
    GMenu* submenu = g_menu_new();
    for (const MenuItem& item : sub.items) {
      if (item.kind == MenuItem::Kind::separator) {
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      std::string action, accel;
      // Editing items show their keys but leave them to the focused web
      // view, which copies, pastes and undoes itself (an application
      // accelerator would fire first and the page would never see them).
      bool label_only = false;
      // X11 has no portable way to hide other applications: the item stays,
      // insensitive, rather than minimising windows of its own.
      bool unavailable = false;
      if (item.kind == MenuItem::Kind::standard) {
        const StandardAction& a = standard_action(item.standard);
        action = a.action;
        accel = item.accelerator.empty() ? (a.accel ? a.accel : "")
                                         : gtk_accelerator(item.accelerator);
        label_only = a.editing != nullptr;
        unavailable = item.standard == StandardItem::hide_others;
      } else {
        action = "menu-" + std::to_string(s.menu_action_ids.size());
        s.menu_action_ids.push_back(item.id);
        accel = gtk_accelerator(item.accelerator);
      }
      if (!g_action_map_lookup_action(G_ACTION_MAP(s.app), action.c_str())) {
        GSimpleAction* act = g_simple_action_new(action.c_str(), nullptr);
        g_signal_connect(act, "activate", G_CALLBACK(Impl::on_menu_action), &s);
        g_action_map_add_action(G_ACTION_MAP(s.app), G_ACTION(act));
        g_object_unref(act);
      }
      auto* act = G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(s.app), action.c_str()));
      g_simple_action_set_enabled(act, item.enabled && sub.enabled && !unavailable);
      std::string detailed = "app." + action;
      GMenuItem* entry = g_menu_item_new(item.label.c_str(), detailed.c_str());
      if (label_only && !accel.empty()) {
        g_menu_item_set_attribute(entry, "accel", "s", accel.c_str());
        label_only_actions.push_back(detailed);
      }
      g_menu_append_item(section, entry);
      g_object_unref(entry);
      const char* accels[] = {accel.c_str(), nullptr};
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(s.app, detailed.c_str(),
                                            accel.empty() || label_only ? none : accels);
    }
    g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, sub.title.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
  gtk_application_set_menubar(s.app, G_MENU_MODEL(bar));
  g_object_unref(bar);
  // The menubar registers the "accel" labels as accelerators: take those of
  // the label-only items back, leaving their keys to the web view.
  const char* none[] = {nullptr};
  for (const std::string& detailed : label_only_actions) gtk_application_set_accels_for_action(s.app, detailed.c_str(), none);
  return {};
}

void GtkWindowShell::spawn(std::function<void()> job) {
  boost::asio::post(*impl_->pool, std::move(job));
}

void GtkWindowShell::post_main(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  GSourceFunc run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  GDestroyNotify drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (std::this_thread::get_id() == impl_->main_thread) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, heap, drop);
    return;
  }
  // From another thread the job is always queued for the main loop: invoked
  // while no loop owns the context (the setup step, before the loop runs),
  // g_main_context_invoke_full would run it on the calling thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, drop);
}

void GtkWindowShell::evaluate(std::string_view label, std::string_view body,
                              std::function<void(Result<std::string>)> done) {
  Window* w = impl_->find(label);
  if (!w) {
    done(std::unexpected(no_window(label).error()));
    return;
  }
  auto* heap = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj),
                                                                            res, &err);
        if (!v) {
          std::string text = err ? err->message : "evaluation failed";
          if (err) g_error_free(err);
          (*cb)(fail("script_failed", text));
          return;
        }
        gchar* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*cb)(out);
      },
      heap);
}

void GtkWindowShell::snapshot_png(std::string_view label, std::string path,
                                  std::function<void(Result<void>)> done) {
  Window* w = impl_->find(label);
  if (!w) {
    done(no_window(label));
    return;
  }
  struct Job {
    std::string path;
    std::function<void(Result<void>)> done;
  };
  auto* job = new Job{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* err = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!surface) {
          std::string text = err ? err->message : "snapshot failed";
          if (err) g_error_free(err);
          job->done(fail("snapshot_failed", text));
          return;
        }
        cairo_status_t st = cairo_surface_write_to_png(surface, job->path.c_str());
        cairo_surface_destroy(surface);
        if (st != CAIRO_STATUS_SUCCESS) {
          job->done(fail("snapshot_failed", cairo_status_to_string(st)));
          return;
        }
        job->done({});
      },
      job);
}

Result<void> GtkWindowShell::activate_menu_action(std::string_view id) {
  return impl_->activate(id);
}

// ---- window appearance, geometry and clipboard ----------------------------

Result<void> GtkWindowShell::set_webview_background(std::string_view label, Rgba colour) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  GdkRGBA c = to_gdk(colour);
  webkit_web_view_set_background_color(w->view, &c);
  return {};
}

Result<void> GtkWindowShell::set_appearance(std::string_view label, Appearance appearance) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  w->appearance = appearance;
  // GTK 3 keeps the dark preference per display, not per window: the last
  // window to ask sets it for all.
  if (GtkSettings* settings = gtk_widget_get_settings(w->window)) {
    g_object_set(settings, "gtk-application-prefer-dark-theme",
                 appearance == Appearance::dark ? TRUE : FALSE, nullptr);
  }
  return {};
}

Result<void> GtkWindowShell::set_title_bar_style(std::string_view label, TitleBarStyle style) {
  Window* w = impl_->find(label);
  if (!w) return no_window(label);
  // On X11 the window manager draws the title bar; both styles keep it, and the
  // page fills the client area either way. The style is kept for the window.
  w->title_bar = style;
  return {};
}

Result<PhysicalSize> GtkWindowShell::outer_size(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label).error());
  const int scale = gtk_widget_get_scale_factor(w->window);
  int width = 0, height = 0;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (gw) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    width = frame.width;
    height = frame.height;
  }
  if (width <= 0 || height <= 0) gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return PhysicalSize{width * scale, height * scale};
}

Result<PhysicalPosition> GtkWindowShell::outer_position(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label).error());
  const int scale = gtk_widget_get_scale_factor(w->window);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  return PhysicalPosition{x * scale, y * scale};
}

Result<double> GtkWindowShell::scale_factor(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label).error());
  return static_cast<double>(gtk_widget_get_scale_factor(w->window));
}

void GtkWindowShell::read_clipboard_image(std::function<void(Result<RgbaImage>)> done) {
  GdkDisplay* display = gdk_display_get_default();
  GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (!clipboard) {
    done(clipboard_unsupported());
    return;
  }
  auto read = std::make_shared<ClipboardRead>();
  read->done = std::move(done);
  auto& reads = impl_->clipboard_reads;
  std::erase_if(reads, [](const std::weak_ptr<ClipboardRead>& r) { return r.expired(); });
  reads.push_back(read);
  read->deadline = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max(0, impl_->options.clipboard_deadline_ms)),
                                      &ClipboardRead::on_deadline, ClipboardRead::box(read),
                                      [](gpointer data) { ClipboardRead::unbox(data); });
  gtk_clipboard_request_targets(clipboard, &ClipboardRead::on_targets, ClipboardRead::box(read));
}

}  // namespace orv::shell
