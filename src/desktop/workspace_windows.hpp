// Standalone workspace windows: the main page detaches a chart workspace into
// a window "workspace-{id}" of its own, on the same local page with its role
// and id in the query and in the page token script. Such a window never closes
// straight from its close button: the app-close coordination asks its page,
// which saves (optionally a recovery copy) and then finalises the close.
//
// These are page command bodies; they run on the shell's main thread. Success
// answers JSON null; a failure's message is the text the page gets.
#pragma once

#include <cstdint>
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

// Stores the page's recovery copy: the id must pass the rule, the caller be
// "main" or "workspace-{id}", and `snapshot` hold an object at state.storage,
// else "工作区恢复副本请求无效". Writes the record under close_recovery_dir()
// (texts of recovery_record_write), logs "workspace close recovery saved:
// {path}" to launcher.log and tells the main page
// "orvanta:workspace-recovery-saved".
Result<void> preserve_workspace_window_recovery(shell::WindowShell& shell,
                                                const shell::CommandCaller& caller,
                                                std::string_view workspace_id,
                                                const nlohmann::json& snapshot);

// The same with the snapshot as the page's JSON text (unparsable text, or
// nesting deeper than kJsonDocumentMaxDepth, is an invalid request).
Result<void> preserve_workspace_window_recovery_text(shell::WindowShell& shell,
                                                     const shell::CommandCaller& caller,
                                                     std::string_view workspace_id,
                                                     std::string_view snapshot_json);

}  // namespace orv
