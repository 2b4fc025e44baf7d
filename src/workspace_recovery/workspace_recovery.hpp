// Workspace ids and the close-recovery copy: the id rule shared by the
// workspace window commands, and the record a workspace page may store just
// before its window closes, written durably to
// <data>/user_workspace/close-recovery/{id}-{sha256 of the record}.json.
// Copies are never read back or removed here; the format is fixed for
// whoever restores them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"

namespace orv {

// Largest serialised record: 8 MiB plus 64 KiB.
inline constexpr std::size_t kRecoveryRecordMaxBytes = 8'454'144;

// Trims Unicode white space at both ends; the rest must be 4 to 64 bytes of
// ASCII letters, digits, "-" and "_". Returns the trimmed id, or nothing.
std::optional<std::string> workspace_id_normalize(std::string_view raw);

// "workspace-" + id.
std::string workspace_window_label(std::string_view id);

// <app data>/user_workspace/close-recovery.
std::filesystem::path close_recovery_dir();

// The compact record {"snapshot":…,"version":1,"window_owner":…,"workspace_id":…},
// every object's members in byte order. Refuses (code "recovery_serialize")
// text that is not valid UTF-8, with the serialiser's message.
Result<std::string> recovery_record_serialize(std::string_view workspace_id,
                                              std::string_view window_owner,
                                              const nlohmann::json& snapshot);

// The same record for the snapshot's JSON text as the page wrote it, built in
// one pass over the text into the record (compact_json_text), no tree of it.
// Before the text is read, its size alone refuses a record that cannot fit
// (compact_json_size_at_least). Refuses, with the page's texts: "工作区恢复副本
// 超过 8 MiB，窗口未关闭" (code "recovery_too_large": a record over
// kRecoveryRecordMaxBytes), "工作区恢复副本请求无效" (code
// "recovery_snapshot_invalid": not one JSON value, nesting deeper than
// kJsonDocumentMaxDepth, or no object at state.storage, the last of a repeated
// member counting), and the texts of recovery_record_serialize. Where the
// member order asks too many moves of the one pass, the text is read once into
// a tree and its ordered dump passes instead.
Result<std::string> recovery_record_build(std::string_view workspace_id, std::string_view window_owner,
                                          std::string_view snapshot_json);

// Writes `record` as <folder>/{id}-{digest}.json through a fresh 0600
// temporary ".{digest}-{n}.tmp" and durable_replace; creates the folder with
// its parents first. Returns the final path. Refuses, with the page's texts:
// "工作区恢复副本超过 8 MiB，窗口未关闭" (record too large),
// "创建恢复目录失败: {error}", "保存工作区恢复副本失败，窗口未关闭: {error}".
// No temporary file is left after a failure; the first write in a process
// removes such temporary files of earlier crashes that are over an hour old.
Result<std::filesystem::path> recovery_record_write(const std::filesystem::path& folder,
                                                    std::string_view workspace_id,
                                                    std::string_view record);

}  // namespace orv
