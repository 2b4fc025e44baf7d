#include "desktop/app_setup.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include <boost/url/parse.hpp>

#include "backend/core/data_folder.hpp"
#include "backend/core/runtime_env.hpp"
#include "backend/mod.hpp"
#include "desktop/app_menu.hpp"
#include "desktop/app_run.hpp"
#include "desktop/environment_snapshot.hpp"
#include "desktop/main_window.hpp"
#include "desktop/popup_windows.hpp"
#include "desktop/startup.hpp"
#include "desktop/window_command_permissions.hpp"
#include "desktop/window_controls.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/outbound_library.hpp"
#include "platform/window_shell.hpp"
#include "update_platform/update_check_rules.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

// Stops the sidecar of a start-up that cannot finish.
template <class T>
Result<T> fail_after_sidecar(PythonServerOwner& owner, Error error) {
  owned_python_server_stop(owner);
  return std::unexpected(std::move(error));
}

// A failed start waits this long for the early backend thread to end (its
// listener closed, its runtime stopped) before it reports the failure.
constexpr uint64_t kEarlyBackendEndLimitMs = 2'000;

// The longest the backend's first outbound use waits for the sidecar's start.
constexpr std::chrono::milliseconds kOutboundLoadHoldLimit{2'000};

// The backend thread started before the sidecar, and its port hand-off. Until
// the port is given, leaving the start-up withdraws it: the boot stops
// unserved and the start-up waits (bounded) for the thread's end.
class EarlyBackend {
 public:
  EarlyBackend(fs::path front_end, TcpListener listener) : hand_off_(std::make_shared<SidecarPortHandOff>()) {
    backend_thread_spawn(std::move(front_end), std::move(listener), hand_off_);
  }
  ~EarlyBackend() {
    if (given_) return;
    hand_off_->withdraw();
    (void)hand_off_->wait_thread_end(kEarlyBackendEndLimitMs);
  }
  EarlyBackend(const EarlyBackend&) = delete;
  EarlyBackend& operator=(const EarlyBackend&) = delete;
  // The backend goes on with the sidecar on `sidecar_port`.
  void give(uint16_t sidecar_port) {
    given_ = true;
    hand_off_->give(sidecar_port);
  }

 private:
  std::shared_ptr<SidecarPortHandOff> hand_off_;
  bool given_ = false;
};

}  // namespace

Result<ServicePlan> service_setup_begin() {
  update::install_update_check_rules();
  data_folder::add_data_folder_root(app_data_dir());
  TokenRotation token = startup_begin_token_rotation();
  // A failed token write comes first, as when it ended before the next step.
  auto failed = [&token](Error error) -> Result<ServicePlan> {
    if (auto written = token.written.get(); !written) return std::unexpected(written.error());
    return std::unexpected(std::move(error));
  };
  auto ports = startup_reserve_ports();
  if (!ports) return failed(ports.error());
  auto front_end = front_end_folder_locate();
  if (!front_end) {
    return failed(Error{"front_end_missing",
                        "failed to prepare python server: 无法定位 charting_library-master-main 目录，"
                        "启动器无法启动 Python 后端"});
  }
  return ServicePlan{std::move(token.token), std::move(token.written), std::move(*ports), std::move(*front_end)};
}

Result<ServiceStart> service_setup(WatchdogTiming watchdog) {
  auto plan = service_setup_begin();
  if (!plan) return std::unexpected(plan.error());
  return service_setup_finish(std::move(*plan), watchdog);
}

Result<ServiceStart> service_setup_finish(ServicePlan plan, WatchdogTiming watchdog) {
  StartupPorts& ports = plan.ports;
  ServiceStart out;
  out.token = std::move(plan.token);
  out.ports.inproc = ports.native.port;
  out.front_end = std::move(plan.front_end);
  // The backend's first outbound use loads the HTTP library; that load holds
  // up every thread start, so it waits until the sidecar and its readers are
  // started (sidecar_launch releases it then; at the latest here below).
  net::hold_outbound_library_load(kOutboundLoadHoldLimit);
  // The backend boots what needs no sidecar while the interpreter starts; it
  // serves only once it has the sidecar's port, given below where the
  // listener used to be handed over.
  EarlyBackend backend(out.front_end, std::move(ports.native.listener));

  (void)launcher_log_append("startup stage: python sidecar");
  auto sidecar = sidecar_launch(out.front_end, ports.sidecar, !ports.sidecar_explicit, watchdog.launch);
  net::release_outbound_library_load();
  // The token file was written while the interpreter started; it is there
  // before anything is served, as is local_ports.json.
  if (auto written = plan.token_written.get(); !written) {
    if (sidecar) stop_python_process(sidecar->child, "owned python server process");
    return std::unexpected(written.error());
  }
  if (!sidecar) {
    std::string text = "failed to prepare python server: ";
    if (ports.sidecar_explicit) {
      text += "显式 Python sidecar 端口 " + std::to_string(ports.sidecar) + " 启动失败: ";
    }
    return fail("sidecar_launch", text + sidecar.error().message);
  }
  out.ports.python_fallback = sidecar->port;
  const fs::path interpreter = sidecar->python;
  // Replaces the value startup_reserve_ports set: the environment does not
  // grow here, where another thread may be reading it.
  ::setenv("ORVANTA_PYTHON_FALLBACK_PORT", std::to_string(sidecar->port).c_str(), 1);

  out.owner = std::make_shared<PythonServerOwner>();
  out.owner->front_end = out.front_end;
  out.owner->port = sidecar->port;
  out.owner->slot = std::move(*sidecar);

  if (auto stored = local_ports_write(local_ports_store(), {out.ports.inproc, out.ports.python_fallback});
      !stored) {
    return fail_after_sidecar<ServiceStart>(*out.owner, stored.error());
  }

  try {
    std::thread(sidecar_watchdog, out.owner, watchdog).detach();
  } catch (const std::system_error&) {
    owned_python_server_stop(*out.owner);
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(101);
  }

  (void)launcher_log_append("startup stage: backend and window");
  (void)launcher_log_append("starting inproc backend on 127.0.0.1:" + std::to_string(out.ports.inproc) +
                            " with python sidecar on 127.0.0.1:" + std::to_string(out.ports.python_fallback));
  backend.give(out.ports.python_fallback);
  if (auto healthy = startup_wait_for_health(out.ports.inproc); !healthy) {
    return fail_after_sidecar<ServiceStart>(*out.owner, healthy.error());
  }

  out.entry_url = entry_url_build("http://127.0.0.1:" + std::to_string(out.ports.inproc) + "/", out.token);
  out.sidecar_healthy = sidecar_identity_current(*out.owner);
  // The interpreter the launch found and started: the candidates are not run again.
  environment_snapshot_write({out.front_end, "started", out.entry_url, out.ports.inproc,
                              out.ports.python_fallback, out.sidecar_healthy, interpreter});
  return out;
}

ServiceStartup::ServiceStartup() : started_(fail("service_setup", "not run")) {
  auto plan = service_setup_begin();
  if (!plan) {
    begin_error_ = plan.error();
    started_ = std::unexpected(plan.error());
    return;
  }
  // The thread ends once the steps are done, but what it starts lives on: the
  // sidecar is spawned by the process's launcher thread (its parent-death
  // signal would otherwise come when this thread ends), and the thread keeps
  // the process's name and signal mask, which the watchdog, the backend and
  // its workers take from it.
  try {
    thread_ = std::thread([this, plan = std::move(*plan)]() mutable {
      started_ = service_setup_finish(std::move(plan));
    });
  } catch (const std::system_error&) {
    started_ = service_setup_finish(std::move(*plan));  // no thread: one after the other
  }
}

Result<ServiceStart> ServiceStartup::take() {
  if (thread_.joinable()) thread_.join();
  if (taken_) return fail("service_setup", "the service start was already taken");
  taken_ = true;
  return std::move(started_);
}

ServiceStartup::~ServiceStartup() {
  if (thread_.joinable()) thread_.join();
  if (!taken_ && started_ && started_->owner) owned_python_server_stop(*started_->owner);
}

Result<void> app_setup(shell::WindowShell& shell, acl::PermissionAuthority& authority, ServiceStartup* service) {
  // Begun here when the program did not begin it earlier. Toolkit work stays
  // on this thread: it prepares the main window's web view and starts its web
  // processes while the service starts; nothing of the view shows before the
  // window opens below.
  std::optional<ServiceStartup> own;
  if (service == nullptr) service = &own.emplace();
  if (service->begin_error()) return std::unexpected(*service->begin_error());  // nothing started, no web view
  const bool ephemeral = crash_trace_acceptance_check();
  shell.prepare_web_view(ephemeral, {web_view_language()});
  Result<ServiceStart> started = service->take();
  if (!started) return std::unexpected(started.error());
  PythonServerOwner& owner = *started->owner;

  if (!shell.state<RuntimePorts>()) shell.manage(std::make_shared<RuntimePorts>(started->ports));
  if (!shell.state<PythonServerOwner>()) shell.manage(started->owner);

  if (auto menu = app_menu_build(shell); !menu) return fail_after_sidecar<void>(owner, menu.error());
  auto url = boost::urls::parse_uri(started->entry_url);
  if (!url) {
    return fail_after_sidecar<void>(owner, Error{"entry_url", "应用 URL 无效: " + url.error().message()});
  }
  if (auto granted = grant_window_permissions(authority, started->ports.inproc); !granted) {
    return fail_after_sidecar<void>(owner, granted.error());
  }

  const std::string origin = local_origin(started->ports.inproc);
  shell::WindowSpec spec;
  spec.label = "main";
  spec.url = std::string(url->buffer());
  spec.title = "Orvanta";
  spec.width = 1440;
  spec.height = 900;
  spec.resizable = true;
  spec.decorated = true;
  spec.devtools = false;
  spec.window_background = shell::Rgba{11, 18, 32, 255};
  spec.webview_background = shell::Rgba{11, 18, 32, 255};
  spec.init_scripts.push_back(local_token_init_script(origin, started->token, started->ports.inproc,
                                                      started->ports.python_fallback, "main", std::nullopt));
  spec.ephemeral_data = ephemeral;
  // Under the C locale the toolkit would name the language "C", which the
  // page's Intl refuses; the page's own language stands in for it.
  spec.languages = {web_view_language()};
  spec.title_bar = shell::TitleBarStyle::overlay;
  spec.title_hidden = true;
  spec.navigation = navigation_handler(WindowKind::startup_main, started->ports.inproc, system_url_opener());
  // A rebuilt main window carries the same scripts.
  if (!shell.state<MainPageScripts>()) shell.manage(std::make_shared<MainPageScripts>(MainPageScripts{spec.init_scripts}));

  const RuntimeEnv env = read_runtime_env(started->front_end);
  webview_event_log(env.log_dir, "macos_host_started");
  if (!shell.state<LogFolder>()) shell.manage(std::make_shared<LogFolder>(LogFolder{env.log_dir}));
  if (auto built = shell.create_window(spec); !built) return fail_after_sidecar<void>(owner, built.error());
  host_diagnostics_start(shell, env.log_dir);
  return {};
}

}  // namespace orv
