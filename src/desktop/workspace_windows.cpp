#include "desktop/workspace_windows.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "backend/core/runtime_env.hpp"
#include "desktop/app_close.hpp"
#include "desktop/app_setup.hpp"
#include "desktop/main_window.hpp"
#include "desktop/window_command_permissions.hpp"
#include "platform/json_document.hpp"
#include "platform/utf8.hpp"
#include "workspace_recovery/workspace_recovery.hpp"

namespace orv {
namespace {

constexpr std::string_view kProfileChangedScript =
    "window.dispatchEvent(new CustomEvent('orvanta:workspace-profile-changed'))";
constexpr std::string_view kRecoverySavedScript =
    "window.dispatchEvent(new CustomEvent('orvanta:workspace-recovery-saved'))";
constexpr shell::Rgba kWorkspaceBackground{11, 18, 32, 255};

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool closing(const shell::WindowShell& shell) {
  auto c = shell.state<AppCloseCoordinator>();
  return c && c->close_requested.load(std::memory_order_acquire);
}

Result<void> destroy_workspace(shell::WindowShell& shell, const std::string& label) {
  if (auto gone = shell.destroy(label); !gone) {
    return fail("workspace_close_failed", "关闭工作区窗口失败: " + gone.error().message);
  }
  return {};
}

Error invalid_recovery() { return Error{"recovery_request_invalid", "工作区恢复副本请求无效"}; }

void announce_recovery_saved(shell::WindowShell& shell) {
  if (shell.has_window("main")) (void)shell.eval_script("main", kRecoverySavedScript);
}

// Shell state whose life marks the shell's: a write's answer is delivered
// only while it is there.
struct RecoveryWrites {};


}  // namespace

Result<shell::WindowSpec> workspace_window_spec(std::string_view id, std::string_view token,
                                                const RuntimePorts& ports,
                                                shell::NavigationHandler navigation) {
  const std::string origin = local_origin(ports.inproc);
  const std::string root = origin + "/";  // the parsed view points into it
  auto parsed = boost::urls::parse_uri(root);
  if (!parsed) return fail("app_url_invalid", "应用 URL 无效: " + parsed.error().message());
  token = trim_blanks(token);
  boost::urls::url url(*parsed);
  url.params().append({"ov_local_history_token", token});
  url.params().append({"ov_window_role", "workspace"});
  url.params().append({"ov_workspace_id", id});

  shell::WindowSpec spec;
  spec.label = workspace_window_label(id);
  spec.url = std::string(url.buffer());
  spec.title = "Orvanta";
  spec.width = 1280;
  spec.height = 800;
  spec.window_background = kWorkspaceBackground;
  spec.webview_background = kWorkspaceBackground;
  spec.init_scripts.push_back(
      local_token_init_script(origin, token, ports.inproc, ports.python_fallback, "workspace", id));
  spec.navigation = std::move(navigation);
  return spec;
}

Result<void> open_workspace_window(shell::WindowShell& shell, const shell::CommandCaller& caller,
                                   const RuntimePorts& ports, std::string_view workspace_id,
                                   shell::NavigationHandler navigation) {
  if (!is_main_window_label(caller.window_label)) {
    return fail("workspace_open_refused", "只能从主窗口打开独立工作区");
  }
  auto id = workspace_id_normalize(workspace_id);
  if (!id) return fail("workspace_id_invalid", "工作区 ID 无效");
  if (closing(shell)) return fail("app_closing", "App 正在关闭，请稍候");
  const std::string label = workspace_window_label(*id);
  if (shell.has_window(label)) {
    (void)shell.show(label);
    (void)shell.unminimize(label);
    (void)shell.focus(label);
    return {};
  }
  const char* token = std::getenv("ORVANTA_LOCAL_HISTORY_TOKEN");
  if (!token || !is_valid_utf8(token)) return fail("local_token_missing", "本地运行令牌不可用");
  auto spec = workspace_window_spec(*id, token, ports, std::move(navigation));
  if (!spec) return std::unexpected(spec.error());
  if (auto built = shell.create_window(*spec); !built) {
    return fail("workspace_window_failed", "创建工作区窗口失败: " + built.error().message);
  }
  return {};
}

Result<void> close_workspace_window(shell::WindowShell& shell, const shell::CommandCaller& caller,
                                    std::string_view workspace_id) {
  auto id = workspace_id_normalize(workspace_id);
  if (!is_main_window_label(caller.window_label) || !id) {
    return fail("workspace_close_invalid", "工作区窗口关闭请求无效");
  }
  const std::string label = workspace_window_label(*id);
  if (!shell.has_window(label)) return {};
  return destroy_workspace(shell, label);
}

Result<void> finalize_workspace_window_close(shell::WindowShell& shell,
                                             const shell::CommandCaller& caller) {
  if (!is_workspace_window_label(caller.window_label)) {
    return fail("workspace_finalize_refused", "只能关闭独立工作区窗口");
  }
  if (shell.has_window("main")) (void)shell.eval_script("main", kProfileChangedScript);
  if (auto gone = destroy_workspace(shell, caller.window_label); !gone) return gone;
  return close_authorize(shell, std::nullopt);
}

Result<RecoveryCopy> recovery_copy_prepare(const shell::CommandCaller& caller, std::string_view workspace_id,
                                           std::string_view snapshot_json) {
  RecoveryCopy copy{close_recovery_dir(), {}, {}};
  auto id = workspace_id_normalize(workspace_id);
  if (!id) return std::unexpected(invalid_recovery());
  const std::string& owner = caller.window_label;
  if (!is_main_window_label(owner) && owner != workspace_window_label(*id)) {
    return std::unexpected(invalid_recovery());
  }
  auto record = recovery_record_build(*id, owner, snapshot_json);
  if (!record) return std::unexpected(record.error());
  copy.workspace_id = std::move(*id);
  copy.record = std::move(*record);
  return copy;
}

Result<std::filesystem::path> recovery_copy_store(const RecoveryCopy& copy) {
  auto path = recovery_record_write(copy.folder, copy.workspace_id, copy.record);
  if (!path) return std::unexpected(path.error());
  const std::string shown = is_valid_utf8(path->native()) ? path->native() : std::string();
  (void)launcher_log_append("workspace close recovery saved: " + shown);
  return path;
}

void preserve_workspace_window_recovery_async(shell::WindowShell& shell, const shell::CommandCaller& caller,
                                              std::string_view workspace_id, std::string_view snapshot_json,
                                              std::function<void(Result<void>)> done) {
  auto copy = recovery_copy_prepare(caller, workspace_id, snapshot_json);
  if (!copy) {
    done(std::unexpected(copy.error()));
    return;
  }
  // The answer comes back to the main thread only while the shell lives.
  std::shared_ptr<RecoveryWrites> writes = shell.state<RecoveryWrites>();
  if (!writes) {
    writes = std::make_shared<RecoveryWrites>();
    shell.manage(writes);
  }
  shell.spawn([&shell, alive = std::weak_ptr<RecoveryWrites>(writes), copy = std::move(*copy),
               done = std::move(done)]() mutable {
    auto stored = recovery_copy_store(copy);
    shell.post_main([&shell, alive, stored = std::move(stored), done = std::move(done)] {
      if (alive.expired()) return;
      if (!stored) {
        done(std::unexpected(stored.error()));
        return;
      }
      announce_recovery_saved(shell);
      done({});
    });
  });
}

Result<void> preserve_workspace_window_recovery_text(shell::WindowShell& shell,
                                                     const shell::CommandCaller& caller,
                                                     std::string_view workspace_id,
                                                     std::string_view snapshot_json) {
  auto copy = recovery_copy_prepare(caller, workspace_id, snapshot_json);
  if (!copy) return std::unexpected(copy.error());
  if (auto stored = recovery_copy_store(*copy); !stored) return std::unexpected(stored.error());
  announce_recovery_saved(shell);
  return {};
}

Result<void> preserve_workspace_window_recovery(shell::WindowShell& shell,
                                                const shell::CommandCaller& caller,
                                                std::string_view workspace_id,
                                                const nlohmann::json& snapshot) {
  std::string text;
  if (std::string e = dump_json_document(snapshot, text); !e.empty()) return fail("recovery_serialize", e);
  return preserve_workspace_window_recovery_text(shell, caller, workspace_id, text);
}

}  // namespace orv
