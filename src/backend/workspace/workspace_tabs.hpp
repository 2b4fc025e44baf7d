// The chart-tab routes of the workspace session: read, mutations (create,
// rename, activate, the detach and close handshakes, discard, legacy import
// mark), deletion, state save, cloud export and import, and the read of the
// legacy tabs with the recently-deleted ledger.
//
// Each body reads user_state/workspace_session.json once, straight into the
// typed store, changes the profile of the request's key in memory and writes
// the whole store only as its last step, so every refusal leaves the file as it
// was. The bodies run on the blocking pool under workspace_session_lock
// (run_workspace_route); each answers a finished reply.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv::workspace {

// A reply of the chart-tab routes: the status and the JSON body text.
struct WorkspaceReply {
  unsigned status = 200;
  std::string body;
};

// {"message":text,"s":"error"} with `status`.
WorkspaceReply workspace_error_response(unsigned status, std::string_view text);
// {"code":error.code,"message":error.message,"s":"error"} with 500: a storage failure.
WorkspaceReply workspace_store_failure(const Error& error);
http::Response to_http_response(WorkspaceReply reply);

// GET /workspace/chart-tabs: the repaired profile (saved only when it needed
// the repair) with its key.
WorkspaceReply read_workspace_session(const std::filesystem::path& data_dir, const std::string& key);
// POST /workspace/chart-tabs with the body bytes.
WorkspaceReply apply_workspace_mutation(const std::filesystem::path& data_dir, const std::string& key,
                                        std::string body);
// DELETE /workspace/chart-tabs/:workspace_id.
WorkspaceReply delete_workspace_task(const std::filesystem::path& data_dir, const std::string& key,
                                     std::string_view raw_id);
// PUT /workspace/chart-tabs/:workspace_id with the body bytes.
WorkspaceReply save_workspace_state(const std::filesystem::path& data_dir, const std::string& key,
                                    std::string_view raw_id, std::string body);
// GET /workspace/chart-tabs/sync: the bundle of the profile. Every workspace
// state is filtered (413 with the filter's text) before the bundle is measured
// against `bundle_limit` bytes of compact JSON (413 past it).
inline constexpr std::size_t kCloudBundleLimit = 100663296;  // 96 MiB
WorkspaceReply export_cloud_workspaces(const std::filesystem::path& data_dir, const std::string& key,
                                       std::size_t bundle_limit = kCloudBundleLimit);
// POST /workspace/chart-tabs/sync: replaces the profile by the bundle.
WorkspaceReply import_cloud_workspaces(const std::filesystem::path& data_dir, const std::string& key,
                                       std::string body);
// GET /workspace/chart-tabs/legacy: the legacy profile of the key and the
// ledger entries of the key; reads only.
WorkspaceReply legacy_workspace_tabs(const std::filesystem::path& data_dir, const std::string& key);

// The cloud workspace state {"version":1,"storage":{...}} of a state text, or
// the filter's refusal text.
Result<std::string> filter_cloud_workspace_storage(std::string state_text);

// The frame of the six chart-tab routes: the profile key on the blocking pool,
// then workspace_session_lock (arrival order), then `body(key)` on the blocking
// pool; a body that throws answers 500 "工作区读写任务异常结束，已保留原保存状态".
Task<http::Response> run_workspace_route(AppStateHandle state,
                                         std::function<WorkspaceReply(const std::string& key)> body);

}  // namespace orv::workspace
