#include "desktop/shell_commands.hpp"

#include <vector>
#include <optional>

#include <nlohmann/json.hpp>

#include "desktop/app_close.hpp"
#include "desktop/app_setup.hpp"
#include "desktop/workspace_windows.hpp"
#include "hk_futures_runtime/hk_futures_runtime.hpp"
#include "platform/json_document.hpp"
#include "platform/json_members.hpp"
#include "update_platform/update_check.hpp"
#include "update_platform/update_install.hpp"

namespace orv {
namespace {

using nlohmann::json;

constexpr std::string_view kHkUnavailable = "hk_executor_join_failed";

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The stop flag of the calls that run anywhere but on the outbound workers.
const std::atomic<bool> kNeverStopped{false};

// Where a command's body runs: inside the dispatch on the main thread, whole
// on a shell worker, or on the shell's outbound workers (exchanges with
// outside services, which must hold up neither the workers nor the exit).
enum class Lane { kMain, kWorker, kOutbound };

// One call being served: the parameters come out of it in declared order, and
// the first one that cannot be had is the call's refusal.
class Call {
 public:
  Call(shell::WindowShell& shell, const DesktopCommandEnv& env, const shell::CommandCall& call,
       const std::atomic<bool>& stop = kNeverStopped, std::shared_ptr<shell::MainThreadPort> port = nullptr)
      : shell_(shell), env_(env), call_(call), stop_(stop), port_(std::move(port)) {
    // The arguments are read one member at a time: a parameter parses only its
    // own value, and nothing recurses over the rest.
    members_ = json_object_members(call.args_json);
  }

  shell::WindowShell& shell() { return shell_; }
  const DesktopCommandEnv& env() const { return env_; }
  // Outbound calls: set once the shell ends; the calls' requests stop then.
  const std::atomic<bool>& stop() const { return stop_; }
  // Outbound calls: the way back to the shell, which may be gone by the end.
  const std::shared_ptr<shell::MainThreadPort>& port() const { return port_; }
  const shell::CommandCaller& caller() const { return call_.caller; }
  const std::string& label() const { return call_.caller.window_label; }

  Result<std::string> text(std::string_view key) {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (!v->is_string()) return invalid(key, "expected a string");
    return v->get<std::string>();
  }

  Result<std::optional<std::string>> optional_text(std::string_view key) {
    auto v = optional_value(key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return invalid(key, "expected a string or null");
    return std::optional<std::string>((*v)->get<std::string>());
  }

  Result<std::uint8_t> byte(std::string_view key) {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    const json& j = *v;
    if (j.is_number_unsigned() && j.get<std::uint64_t>() <= 255) {
      return static_cast<std::uint8_t>(j.get<std::uint64_t>());
    }
    if (j.is_number_integer() && !j.is_number_unsigned() && j.get<std::int64_t>() >= 0 &&
        j.get<std::int64_t>() <= 255) {
      return static_cast<std::uint8_t>(j.get<std::int64_t>());
    }
    return invalid(key, "expected an integer from 0 to 255, got " + dump(j));
  }

  Result<double> number(std::string_view key) {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (!v->is_number()) return invalid(key, "expected a number, got " + dump(*v));
    return v->get<double>();
  }

  // The value written out again, compact.
  Result<std::string> any_json(std::string_view key) {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    return dump(*v);
  }

  // The value's text as the page wrote it, for a body that reads it itself:
  // only its nesting is checked here.
  Result<std::string_view> json_text(std::string_view key) {
    auto m = member(key, false);
    if (!m) return std::unexpected(m.error());
    return **m;
  }

  Result<RuntimePorts> ports() {
    auto p = shell_.state<RuntimePorts>();
    if (!p) return fail("state_missing", missing_state_refusal(call_.name, "ports"));
    return *p;
  }

 private:
  // The text of the argument under `key` (the last one of that name), within
  // the nesting cap; null for an absent optional one.
  Result<const std::string_view*> member(std::string_view key, bool optional) {
    if (!members_) return invalid(key, "the arguments are not a JSON object");
    const JsonMemberText* found = nullptr;
    for (const JsonMemberText& m : *members_) {
      if (m.name == key) found = &m;
    }
    if (!found) {
      if (optional) return static_cast<const std::string_view*>(nullptr);
      return fail("argument_missing", "invalid args `" + std::string(key) + "` for command `" + call_.name +
                                          "`: command " + call_.name + " missing required key " +
                                          std::string(key));
    }
    // The value sits inside the arguments' object.
    if (!json_fits_depth(found->value, 1)) {
      return invalid(key, "the arguments nest deeper than " + std::to_string(kJsonDocumentMaxDepth) + " levels");
    }
    return &found->value;
  }

  // The argument under `key` parsed; nothing for an absent optional one.
  Result<std::optional<json>> optional_value(std::string_view key) { return parsed(key, true); }
  Result<json> value(std::string_view key) {
    auto v = parsed(key, false);
    if (!v) return std::unexpected(v.error());
    return std::move(**v);
  }
  Result<std::optional<json>> parsed(std::string_view key, bool optional) {
    auto m = member(key, optional);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<json>();
    json v = parse_json_or_discarded(**m);
    if (v.is_discarded()) return invalid(key, "the value is not JSON");
    return std::optional<json>(std::move(v));
  }

  std::unexpected<Error> invalid(std::string_view key, const std::string& why) {
    return fail("argument_invalid",
                "invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " + why);
  }

  shell::WindowShell& shell_;
  const DesktopCommandEnv& env_;
  const shell::CommandCall& call_;
  const std::atomic<bool>& stop_;
  std::shared_ptr<shell::MainThreadPort> port_;
  std::optional<std::vector<JsonMemberText>> members_;
};

void answer(const shell::CommandReply& reply, const Result<std::string>& outcome) {
  if (outcome) {
    reply.resolve(*outcome);
  } else {
    reply.reject(outcome.error().message);
  }
}

// Turns a body's outcome into the page's answer.
Result<std::string> null_answer(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}
Result<std::string> text_answer(Result<std::string> r) {
  if (!r) return std::unexpected(r.error());
  return dump(json(*r));
}

#define ORV_TAKE(var, expr)                              \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

using Body = Result<std::string> (*)(Call&);
// A body that answers `reply` itself, later; an error it returns is answered at once.
using DeferredBody = Result<std::string> (*)(Call&, const shell::CommandReply& reply);

Result<std::string> open_external_url_cmd(Call& c) {
  ORV_TAKE(url, c.text("url"));
  return null_answer(open_external_url(url, c.env().opener));
}

Result<std::string> download_local_file_cmd(Call& c) {
  ORV_TAKE(ports, c.ports());
  ORV_TAKE(path, c.text("path"));
  ORV_TAKE(name, c.optional_text("fileName"));
  return text_answer(download_local_file(ports.inproc, path, name, c.env().download));
}

// Answers once the clipboard has answered; other calls run meanwhile.
Result<std::string> read_clipboard_image_cmd(Call& c, const shell::CommandReply& reply) {
  read_clipboard_image(c.shell(), [reply](Result<std::string> url) { answer(reply, text_answer(std::move(url))); });
  return std::string();
}

Result<std::string> set_theme_color_cmd(Call& c) {
  const std::string label = c.label();
  ORV_TAKE(r, c.byte("r"));
  ORV_TAKE(g, c.byte("g"));
  ORV_TAKE(b, c.byte("b"));
  ORV_TAKE(theme, c.text("theme"));
  return null_answer(set_current_window_theme_color(c.shell(), label, r, g, b, theme));
}

Result<std::string> minimize_cmd(Call& c) { return null_answer(minimize_current_window(c.shell(), c.label())); }
Result<std::string> maximize_cmd(Call& c) {
  return null_answer(toggle_current_window_maximize(c.shell(), c.label()));
}
Result<std::string> close_cmd(Call& c) { return null_answer(close_current_window(c.shell(), c.label())); }
Result<std::string> fullscreen_cmd(Call& c) { return null_answer(toggle_main_fullscreen(c.shell())); }

Result<std::string> recreate_cmd(Call& c) {
  ORV_TAKE(ports, c.ports());
  ORV_TAKE(url, c.text("url"));
  RecreateOptions options = c.env().recreate;
  if (!options.opener) options.opener = c.env().opener;
  return null_answer(recreate_main_webview(c.shell(), ports, url, options));
}

Result<std::string> open_in_new_window_cmd(Call& c) {
  const std::string label = c.label();
  PopupRequest req;
  ORV_TAKE(url, c.text("url"));
  ORV_TAKE(title, c.text("title"));
  ORV_TAKE(width, c.number("width"));
  ORV_TAKE(height, c.number("height"));
  ORV_TAKE(popup, c.text("label"));
  req.url = std::move(url);
  req.title = std::move(title);
  req.width = width;
  req.height = height;
  req.label = std::move(popup);
  return null_answer(open_in_new_window(c.shell(), label, req));
}

Result<std::string> open_iwencai_login_cmd(Call& c) {
  ORV_TAKE(ports, c.ports());
  const IwencaiLoginSettings settings = c.env().iwencai ? c.env().iwencai() : iwencai_login_settings();
  return null_answer(open_iwencai_login(c.shell(), ports.python_fallback, settings));
}

Result<std::string> open_workspace_cmd(Call& c) {
  ORV_TAKE(id, c.text("workspaceId"));
  return null_answer(c.env().close.open_workspace_window(c.shell(), c.caller(), id));
}
Result<std::string> close_workspace_cmd(Call& c) {
  ORV_TAKE(id, c.text("workspaceId"));
  return null_answer(c.env().close.close_workspace_window(c.shell(), c.caller(), id));
}
Result<std::string> request_workspaces_close_cmd(Call& c) {
  return null_answer(c.env().close.request_workspace_windows_close(c.shell(), c.caller()));
}
Result<std::string> count_workspaces_cmd(Call& c) {
  auto n = c.env().close.count_workspace_windows(c.shell(), c.caller());
  if (!n) return std::unexpected(n.error());
  return std::to_string(*n);
}
Result<std::string> finalize_workspace_cmd(Call& c) {
  return null_answer(c.env().close.finalize_workspace_window_close(c.shell(), c.caller()));
}
// Answers through the body's `done`: the copy's file is written meanwhile.
Result<std::string> preserve_recovery_cmd(Call& c, const shell::CommandReply& reply) {
  ORV_TAKE(id, c.text("workspaceId"));
  ORV_TAKE(snapshot, c.json_text("snapshot"));
  c.env().close.preserve_workspace_window_recovery(c.shell(), c.caller(), id, snapshot,
                                                   [reply](Result<void> r) { answer(reply, null_answer(r)); });
  return std::string();
}
Result<std::string> finalize_main_cmd(Call& c) {
  return null_answer(c.env().close.finalize_main_window_close(c.shell(), c.caller()));
}
Result<std::string> abort_close_cmd(Call& c) { return null_answer(c.env().close.abort_app_close(c.shell())); }

Result<std::string> check_update_cmd(Call& c) {
  if (c.env().check_update) return c.env().check_update(c.stop());
  update::UpdateCheckPorts ports;
  ports.cancel = &c.stop();
  return update::check_update_body(ports);
}

Result<std::string> install_update_cmd(Call& c) {
  if (c.env().install_update) return c.env().install_update(c.stop());
  update::UpdateInstallPorts ports;
  ports.cancel = &c.stop();
  ports.restart = [&shell = c.shell(), port = c.port()] { update::restart_after_install(shell, port); };
  return update::install_update_body(ports);
}

Result<std::string> begin_hk_cmd(Call& c) {
  const std::string label = c.label();
  ORV_TAKE(key, c.text("pageKey"));
  ORV_TAKE(id, c.text("pageId"));
  if (!c.env().hk.begin_page) return fail("hk_unavailable", std::string(kHkUnavailable));
  return null_answer(c.env().hk.begin_page(c.shell(), label, key, id));
}

Result<std::string> release_hk_cmd(Call& c) {
  const std::string label = c.label();
  ORV_TAKE(key, c.text("pageKey"));
  ORV_TAKE(id, c.text("pageId"));
  if (!c.env().hk.release_page) return fail("hk_unavailable", std::string(kHkUnavailable));
  return null_answer(c.env().hk.release_page(c.shell(), label, key, id));
}

Result<std::string> execute_hk_cmd(Call& c) {
  const std::string label = c.label();
  ORV_TAKE(key, c.text("pageKey"));
  ORV_TAKE(id, c.text("pageId"));
  ORV_TAKE(request, c.any_json("request"));
  if (!c.env().hk.execute) return fail("hk_unavailable", std::string(kHkUnavailable));
  return c.env().hk.execute(label, key, id, request);
}

#undef ORV_TAKE

struct Command {
  std::string_view name;
  Lane lane;
  Body body;
  // Whether the body is wired for this environment.
  bool (*wired)(const DesktopCommandEnv&);
  DeferredBody deferred = nullptr;  // in place of `body`
};

bool always(const DesktopCommandEnv&) { return true; }

#define ORV_CLOSE_WIRED(member) [](const DesktopCommandEnv& e) { return static_cast<bool>(e.close.member); }

const Command kTable[] = {
    {"open_external_url", Lane::kMain, open_external_url_cmd, always},
    {"download_local_file", Lane::kWorker, download_local_file_cmd, always},
    {"read_clipboard_image", Lane::kMain, nullptr, always, read_clipboard_image_cmd},
    {"set_current_window_theme_color", Lane::kMain, set_theme_color_cmd, always},
    {"minimize_current_window", Lane::kMain, minimize_cmd, always},
    {"toggle_current_window_maximize", Lane::kMain, maximize_cmd, always},
    {"close_current_window", Lane::kMain, close_cmd, always},
    {"toggle_main_fullscreen", Lane::kMain, fullscreen_cmd, always},
    {"recreate_main_webview", Lane::kMain, recreate_cmd, always},
    {"open_in_new_window", Lane::kMain, open_in_new_window_cmd, always},
    {"open_iwencai_login", Lane::kMain, open_iwencai_login_cmd, always},
    {"open_workspace_window", Lane::kMain, open_workspace_cmd, ORV_CLOSE_WIRED(open_workspace_window)},
    {"close_workspace_window", Lane::kMain, close_workspace_cmd, ORV_CLOSE_WIRED(close_workspace_window)},
    {"request_workspace_windows_close", Lane::kMain, request_workspaces_close_cmd,
     ORV_CLOSE_WIRED(request_workspace_windows_close)},
    {"count_workspace_windows", Lane::kMain, count_workspaces_cmd, ORV_CLOSE_WIRED(count_workspace_windows)},
    {"finalize_workspace_window_close", Lane::kMain, finalize_workspace_cmd,
     ORV_CLOSE_WIRED(finalize_workspace_window_close)},
    {"preserve_workspace_window_recovery", Lane::kMain, nullptr, ORV_CLOSE_WIRED(preserve_workspace_window_recovery),
     preserve_recovery_cmd},
    {"finalize_main_window_close", Lane::kMain, finalize_main_cmd, ORV_CLOSE_WIRED(finalize_main_window_close)},
    {"abort_app_close", Lane::kMain, abort_close_cmd, ORV_CLOSE_WIRED(abort_app_close)},
    {"check_orvanta_update", Lane::kOutbound, check_update_cmd, always},
    {"install_orvanta_update", Lane::kOutbound, install_update_cmd, always},
    {"begin_hk_futures_page", Lane::kMain, begin_hk_cmd, always},
    {"release_hk_futures_page", Lane::kMain, release_hk_cmd, always},
    {"execute_hk_futures", Lane::kWorker, execute_hk_cmd, always},
};

#undef ORV_CLOSE_WIRED

void run(shell::WindowShell& shell, const DesktopCommandEnv& env, const Command& command,
         const shell::CommandCall& call) {
  Call c(shell, env, call);
  if (!command.deferred) {
    answer(call.reply, command.body(c));
    return;
  }
  // A deferred body answers itself once it is done, unless it fails first.
  if (auto refused = command.deferred(c, call.reply); !refused) answer(call.reply, refused);
}

}  // namespace

DesktopCommandEnv desktop_command_env() {
  DesktopCommandEnv env;
  using Caller = shell::CommandCaller;
  CloseCommandHandlers& c = env.close;
  c.open_workspace_window = [](shell::WindowShell& shell, const Caller& caller, const std::string& id) -> Result<void> {
    auto ports = shell.state<RuntimePorts>();
    if (!ports) return fail("state_missing", missing_state_refusal("open_workspace_window", "ports"));
    return open_workspace_window(shell, caller, *ports, id,
                                 navigation_handler(WindowKind::workspace, ports->inproc, system_url_opener()));
  };
  c.close_workspace_window = [](shell::WindowShell& shell, const Caller& caller, const std::string& id) {
    return close_workspace_window(shell, caller, id);
  };
  c.request_workspace_windows_close = [](shell::WindowShell& shell, const Caller& caller) {
    return request_workspace_windows_close(shell, caller);
  };
  c.count_workspace_windows = [](shell::WindowShell& shell, const Caller& caller) -> Result<std::uint64_t> {
    auto n = count_workspace_windows(shell, caller);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
  };
  c.finalize_workspace_window_close = [](shell::WindowShell& shell, const Caller& caller) {
    return finalize_workspace_window_close(shell, caller);
  };
  c.preserve_workspace_window_recovery = [](shell::WindowShell& shell, const Caller& caller, const std::string& id,
                                            std::string_view snapshot, std::function<void(Result<void>)> done) {
    preserve_workspace_window_recovery_async(shell, caller, id, snapshot, std::move(done));
  };
  c.finalize_main_window_close = [](shell::WindowShell& shell, const Caller& caller) -> Result<void> {
    auto coordinator = shell.state<AppCloseCoordinator>();
    if (!coordinator) {
      return fail("state_missing", missing_state_refusal("finalize_main_window_close", "coordinator"));
    }
    return finalize_main_window_close(shell, caller, *coordinator);
  };
  c.abort_app_close = [](shell::WindowShell& shell) -> Result<void> {
    auto coordinator = shell.state<AppCloseCoordinator>();
    if (!coordinator) return fail("state_missing", missing_state_refusal("abort_app_close", "coordinator"));
    abort_app_close(shell, *coordinator);
    return {};
  };
  env.hk = hk::hk_futures_command_handlers(hk::hk_futures_page_registry());
  return env;
}

std::span<const std::string_view> desktop_command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Command& c : kTable) out.push_back(c.name);
    return out;
  }();
  return names;
}

bool dispatch_desktop_command(shell::WindowShell& shell, const std::shared_ptr<const DesktopCommandEnv>& env,
                              shell::CommandCall call) {
  const Command* command = nullptr;
  for (const Command& c : kTable) {
    if (c.name == call.name) {
      command = &c;
      break;
    }
  }
  if (!command || !env || !command->wired(*env)) return false;
  switch (command->lane) {
    case Lane::kMain:
      run(shell, *env, *command, call);
      break;
    case Lane::kWorker:
      shell.spawn([&shell, env, command, call = std::move(call)] {
        Call c(shell, *env, call);
        answer(call.reply, command->body(c));
      });
      break;
    case Lane::kOutbound:
      shell.spawn_outbound([&shell, env, command, port = shell.main_thread_port(),
                            call = std::move(call)](const std::atomic<bool>& stop) {
        Call c(shell, *env, call, stop, port);
        answer(call.reply, command->body(c));
      });
      break;
  }
  return true;
}

void install_desktop_commands(shell::WindowShell& shell, std::shared_ptr<const DesktopCommandEnv> env) {
  shell.set_command_handler([&shell, env = std::move(env)](shell::CommandCall call) {
    return dispatch_desktop_command(shell, env, std::move(call));
  });
}

std::string missing_state_refusal(std::string_view command, std::string_view parameter) {
  return "state not managed for field `" + std::string(parameter) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

}  // namespace orv
