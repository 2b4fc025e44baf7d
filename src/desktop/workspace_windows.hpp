// Standalone workspace windows: the main page detaches a chart workspace into
// a window "workspace-{id}" of its own, on the same local page with its role
// and id in the query and in the page token script. Such a window never closes
// straight from its close button: the app-close coordination asks its page,
// which saves (optionally a recovery copy) and then finalises the close.
//
// These are page command bodies; they run on the shell's main thread (the
// recovery copy's file work goes to a shell worker). Success answers JSON
// null; a failure's message is the text the page gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"
#include "platform/window_shell.hpp"

namespace orv {

struct RuntimePorts;

// What a new workspace window looks like: label, URL with
// ov_local_history_token / ov_window_role=workspace / ov_workspace_id, the
// token script for the local origin (role "workspace", the id), title
// "Orvanta", 1280 x 800, background #0B1220 for window and view, and the
// given navigation rule. `token` is trimmed. Refuses a URL that does not
// parse with "应用 URL 无效: {error}".
Result<shell::WindowSpec> workspace_window_spec(std::string_view id, std::string_view token,
                                                const RuntimePorts& ports,
                                                shell::NavigationHandler navigation);

// Main window only ("只能从主窗口打开独立工作区"); the id must pass the rule
// ("工作区 ID 无效"); no close may be pending ("App 正在关闭，请稍候"). An open
// window of that id is shown, un-minimised and focused; else a new one is
// built with the token from ORVANTA_LOCAL_HISTORY_TOKEN ("本地运行令牌不可用")
// and `navigation`, the workspace navigation rule for ports.inproc
// ("创建工作区窗口失败: {error}").
Result<void> open_workspace_window(shell::WindowShell& shell, const shell::CommandCaller& caller,
                                   const RuntimePorts& ports, std::string_view workspace_id,
                                   shell::NavigationHandler navigation);

// Main window only, id by the rule ("工作区窗口关闭请求无效"); destroys the
// window without asking its page ("关闭工作区窗口失败: {error}"). No window
// of that id: success.
Result<void> close_workspace_window(shell::WindowShell& shell, const shell::CommandCaller& caller,
                                    std::string_view workspace_id);

// Workspace window only ("只能关闭独立工作区窗口"): tells the main page
// "orvanta:workspace-profile-changed", destroys the calling window
// ("关闭工作区窗口失败: {error}") and returns close_authorize().
Result<void> finalize_workspace_window_close(shell::WindowShell& shell,
                                             const shell::CommandCaller& caller);

// A recovery copy checked and ready to be written.
struct RecoveryCopy {
  std::filesystem::path folder;  // close_recovery_dir()
  std::string workspace_id;      // trimmed
  std::string record;            // the bytes of the file
};

// Checks a request for a recovery copy and builds its record from the page's
// snapshot text (recovery_record_build: measured before it is read, read once,
// no tree). The id must pass the rule, the caller be "main" or
// "workspace-{id}", and the snapshot hold an object at state.storage (the last
// of a repeated member counts), else "工作区恢复副本请求无效"; a record over
// kRecoveryRecordMaxBytes gives "工作区恢复副本超过 8 MiB，窗口未关闭". Touches
// no file.
Result<RecoveryCopy> recovery_copy_prepare(const shell::CommandCaller& caller, std::string_view workspace_id,
                                           std::string_view snapshot_json);

// Writes the copy (texts of recovery_record_write) and logs "workspace close
// recovery saved: {path}" to launcher.log. File work only: any thread.
Result<std::filesystem::path> recovery_copy_store(const RecoveryCopy& copy);

// The page command: prepares the copy on the main thread, writes it on a
// shell worker, then on the main thread tells the main page
// "orvanta:workspace-recovery-saved" (after a write) and hands the outcome to
// `done`. A refused request is answered before this returns. Nothing is
// answered once the shell has gone.
void preserve_workspace_window_recovery_async(shell::WindowShell& shell, const shell::CommandCaller& caller,
                                              std::string_view workspace_id, std::string_view snapshot_json,
                                              std::function<void(Result<void>)> done);

// The same steps in the calling thread, for a caller that holds the
// snapshot as a value or as text.
Result<void> preserve_workspace_window_recovery(shell::WindowShell& shell,
                                                const shell::CommandCaller& caller,
                                                std::string_view workspace_id,
                                                const nlohmann::json& snapshot);
Result<void> preserve_workspace_window_recovery_text(shell::WindowShell& shell,
                                                     const shell::CommandCaller& caller,
                                                     std::string_view workspace_id,
                                                     std::string_view snapshot_json);

}  // namespace orv
