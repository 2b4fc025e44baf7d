// Large values: page text kept as native files, user_state/large_values/<id>.txt,
// each named by an id "lv_" + 6 to 64 of a-z 0-9 (checked before any path is
// built). A put replaces the file whole through the atomic state-file write
// (label "large_value"); the value is opaque UTF-8 text of at most 512 MiB,
// never parsed. Serialised per id by the storage route guard.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv::workspace {

inline constexpr std::size_t kLargeValueLimit = 536870912;

// "lv_" followed by 6 to 64 characters a-z or 0-9 (also the transition token form).
bool is_large_value_id(std::string_view id);
// <data>/user_state/large_values/<id>.txt for a valid id, else none.
std::optional<std::filesystem::path> large_value_path(const std::filesystem::path& data_dir, std::string_view id);
// True when the id's value file exists and is a regular file (links followed).
bool large_value_file_exists(const std::filesystem::path& data_dir, std::string_view id);

// The three routes. Errors are the store error reply with the user-state
// engine header: 400 "存储编号无效", 413 "存储内容过大", 400 "存储内容必须是文本",
// 404 "存储内容不存在", 500 with the failure after "保存/读取/删除存储内容失败: ".
// The put reads the request body as it arrives (within `req.body_limit`, with
// the body extractor's refusals) and writes it to the temporary file in batches
// of kLargeValueBatch bytes on the blocking pool, so the value never sits in
// memory whole; each written batch starts its writeback at once, and the value
// it replaces is freed on the blocking pool after the reply. The checks
// are the same and come in the same order; a refused value leaves the file as
// it was (a `large_values` folder made for its first batch stays, empty).
inline constexpr std::size_t kLargeValueBatch = 8u << 20;
Task<http::Response> put_large_value(AppStateHandle state, std::string id, http::Request& req);
// The same with a body that is already in memory (no body limit).
Task<http::Response> put_large_value(AppStateHandle state, std::string id, std::string body);

// Incremental UTF-8 check of bytes that arrive in pieces: a sequence may be
// split between pieces. finish() tells whether all of it was well-formed.
class Utf8PieceCheck {
 public:
  // Checks `piece` after the earlier ones; false once anything was ill-formed.
  bool feed(std::string_view piece);
  // True when every piece was well-formed and no sequence is left open.
  bool finish() const { return ok_ && carry_.empty(); }

 private:
  bool ok_ = true;
  std::string carry_;  // an incomplete sequence at the end of the last piece
};
// The get answers a value of 8 MiB or more from its file: read through once on
// the blocking pool (a read failure still answers 500), then sent by the
// server from the file, so the value is never copied whole into memory.
Task<http::Response> get_large_value(AppStateHandle state, std::string id);
Task<http::Response> delete_large_value(AppStateHandle state, std::string id);

}  // namespace orv::workspace
