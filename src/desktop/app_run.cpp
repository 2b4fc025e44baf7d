#include "desktop/app_run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "backend/core/runtime_env.hpp"
#include "desktop/app_close.hpp"
#include "desktop/app_context.hpp"
#include "desktop/app_menu.hpp"
#include "desktop/app_setup.hpp"
#include "desktop/main_window.hpp"
#include "desktop/shell_commands.hpp"
#include "desktop/window_command_permissions.hpp"
#include "hk_futures_runtime/hk_futures_runtime.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/window_shell_module.hpp"
#include "platform/single_instance.hpp"
#include "platform/stop_signals.hpp"

namespace orv {
namespace {

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

// An absolute http URL whose host is written exactly as 127.0.0.1.
bool loopback_http_url(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  auto u = boost::urls::parse_absolute_uri(v);
  if (!u) return false;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" && u->has_authority() && u->encoded_host() == "127.0.0.1";
}

}  // namespace

bool crash_trace_acceptance_check() {
  if (!env_is("ORVANTA_CRASH_TRACE_ACCEPTANCE", "1")) return false;
  if (!loopback_http_url("ORV_DATA_SERVER_URL")) return false;
  if (!loopback_http_url("ORVANTA_AUTH_SERVER_URL")) return false;
  const char* data = std::getenv("ORVANTA_APP_DATA_DIR");
  if (!data) return false;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(data, ec);
  if (ec) return false;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return false;
  tmp = std::filesystem::canonical(tmp, ec);
  if (ec) return false;
  if (dir.parent_path() != tmp) return false;
  std::string name = dir.filename().string();
  return name.size() >= 15 && name.starts_with("ov-crash-trace-");
}

void on_second_instance(shell::WindowShell& shell, const std::vector<std::string>&,
                        const std::string&) {
  if (!shell.has_window("main")) return;
  (void)shell.show("main");
  (void)shell.unminimize("main");
  (void)shell.focus("main");
}

}  // namespace orv

// ---- Desktop assembly ---------------------------------------------------------


namespace orv {
namespace {

// The application context is large; it is built on a thread with an 8 MiB stack.
AppContext build_context_on_large_stack() {
  struct Job {
    Result<AppContext> context = fail("app_context_failed", "not built");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(arg)->context = build_app_context(AssetTable{});
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::_Exit(101);
  }
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    std::fprintf(stderr, "failed to join the application context thread: %s\n", std::strerror(joined));
    std::_Exit(101);
  }
  if (!job.context) {
    std::fprintf(stderr, "orvanta: failed to build the application context: %s\n",
                 job.context.error().message.c_str());
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// The GTK window shell module beside the executable.
Result<shell::WindowShellModule> shell_module_load() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("shell_module_unavailable", "the program's own path cannot be read: " + ec.message());
  return shell::load_window_shell_module(exe.parent_path() / kWindowShellModuleFileName);
}

}  // namespace

void app_shell_wire(shell::WindowShell& shell, std::shared_ptr<acl::PermissionAuthority> authority,
                    std::shared_ptr<ServiceStartup> service) {
  shell.set_command_admission([&shell, authority](const shell::CommandCaller& caller, std::string_view command) {
    auto ports = shell.state<RuntimePorts>();
    return admit_window_command(*authority, ports ? ports->inproc : 0, caller, command);
  });
  install_desktop_commands(shell, std::make_shared<const DesktopCommandEnv>(desktop_command_env()));
  hk::register_hk_window_pages(shell, hk::hk_futures_page_registry());
  shell.on_menu_event([&shell](const std::string& id) { menu_reload_handler(shell, id); });
  shell.set_setup([&shell, authority, service] { return app_setup(shell, *authority, service.get()); });
}

int app_run(const std::vector<std::string>& args) {
  const bool acceptance = crash_trace_acceptance_check();
  if (env_is("ORVANTA_CRASH_TRACE_ACCEPTANCE", "1") && !acceptance) {
    std::fputs("crash trace acceptance requires a fresh temporary data root and loopback endpoints\n", stderr);
    return 0;
  }
  // The single-instance hand-over comes first: a launch that finds a running
  // instance hands over and ends without loading the toolkit, and a first one
  // holds the socket while it loads it (a launch meanwhile waits for its
  // confirmation, which comes once the shell exists).
  std::unique_ptr<SingleInstance> primary;
  if (!acceptance) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    auto dir = single_instance_dir();
    auto acquired = dir ? SingleInstance::acquire(*dir / single_instance_socket_name("com.orvanta.app"),
                                                  HandOver{args, cwd})
                        : Result<std::unique_ptr<SingleInstance>>(std::unexpected(dir.error()));
    if (!acquired) {
      // Without the facility this launch cannot tell whether another instance
      // runs on the same data folder, and one that does not confirm is still
      // running: either way this launch starts nothing.
      std::fprintf(stderr, "orvanta: single instance unavailable: %s; not starting a second instance\n",
                   acquired.error().message.c_str());
      return 1;
    }
    if ((*acquired)->role() == SingleInstance::Role::secondary) return 0;  // handed over to the running instance
    primary = std::move(*acquired);
  }

  // The window shell and its toolkit are loaded here, by the desktop program only.
  auto module = shell_module_load();
  if (!module) {
    std::fprintf(stderr, "orvanta: %s\n", module.error().message.c_str());
    return 1;
  }
  if (!module->display_available()) {
    std::fputs("orvanta: no display can be opened; start with --headless to run the service only\n", stderr);
    return 101;
  }
  const std::unique_ptr<shell::WindowShell> owned(module->create("com.orvanta.app", 2));
  shell::WindowShell& shell = *owned;
  app_close_wire(shell);

  if (primary) {
    auto served = serve_single_instance(shell, std::move(primary), [&shell](const HandOver& second) {
      on_second_instance(shell, second.args, second.cwd);
    });
    if (!served) {
      std::fprintf(stderr, "orvanta: single instance unavailable: %s; not starting a second instance\n",
                   served.error().message.c_str());
      return 1;
    }
  }

  // A display is there and no other instance runs: the service starts now, on
  // a thread of its own, and the main window's web view with its web
  // processes, while the toolkit builds the application; the setup step takes
  // both over (nothing of the view shows before the main window opens).
  auto service = std::make_shared<ServiceStartup>();
  if (!service->begin_error()) shell.prepare_web_view(acceptance, {web_view_language()});
  AppContext context = build_context_on_large_stack();
  std::shared_ptr<acl::PermissionAuthority> authority = context.authority;
  shell.set_identity(app_shell_identity(context));
  app_shell_wire(shell, authority, std::move(service));
  // The first finished load of the main page is worth one launcher line (start-up timing).
  shell.on_page_load([&shell, loaded = false](const std::string& label, const std::string&,
                                              shell::PageLoadStage stage) mutable {
    on_webview_navigation(shell, label, stage);
    if (stage == shell::PageLoadStage::started) app_close_page_started(shell, label);
    if (loaded || label != "main" || stage != shell::PageLoadStage::finished) return;
    loaded = true;
    (void)launcher_log_post("main window load finished");  // the main thread: queued, never waited for
  });
  shell.on_web_content_terminated([&shell](const std::string& label, const std::string&) {
    on_webcontent_terminated(shell, label);
    app_close_page_ended(shell, label);
  });
  // SIGINT and SIGTERM end the loop the normal way, so the exit path stops the
  // sidecar; a stop that came before (caught from the start of main) ends the
  // loop as soon as it runs.
  module->exit_on_stop_signals(&shell, stop_signal_received());

  auto ran = shell.run([&shell](shell::RunEvent& event) { run_event_handler(shell, event); });
  if (!ran) {
    std::fprintf(stderr, "orvanta: failed to build the application: %s\n", ran.error().message.c_str());
    return 101;
  }
  return *ran;
}

}  // namespace orv
