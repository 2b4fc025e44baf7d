// The custom indicator store: custom_indicators.json in the user-state folder,
// an envelope of `version`, `updated_at` (ms) and `indicators` (records of
// name, source, metainfo.id, package name and role, updated_at). Records are
// found by key (metainfo.id trimmed, ASCII lower-cased); a load keeps the last
// record of each key and slims the file once when it holds duplicates or
// records not yet in stored form. The per-indicator routes GET, PUT (with
// optimistic concurrency on `expected_updated_at`) and DELETE live here; the
// storage route guard serialises every request on these paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/state.hpp"
#include "platform/http_message.hpp"

namespace orv::indicators {

inline constexpr std::string_view kCustomIndicatorsFile = "custom_indicators.json";
inline constexpr std::string_view kCustomIndicatorsBucket = "custom_indicators";
inline constexpr std::size_t kCustomIndicatorsLimit = 7340032;

struct CustomIndicatorStore {
  std::vector<nlohmann::json> indicators;
  int64_t version = 1;
  int64_t updated_at = 0;
};

// The records of `top` (an object read from `path`), de-duplicated; writes
// the slim form back when it differs (a failed write is only printed).
CustomIndicatorStore load_custom_indicator_store(const std::filesystem::path& path, const nlohmann::json& top);

// The record's key, or none (non-object, no metainfo object, non-string or
// blank id).
std::optional<std::string> indicator_metainfo_key(const nlohmann::json& record);
// The key of a path id (trimmed, ASCII lower-cased).
std::string indicator_path_key(std::string_view id);
// One record per key, the last of each at its position; keyless records stay.
std::vector<nlohmann::json> dedupe_indicators_by_key(const std::vector<nlohmann::json>& records);
// The stored form of a record (unchanged for non-objects and records without
// a non-blank name and source).
nlohmann::json slim_indicator_record(const nlohmann::json& record);
// "sha256:" and 64 lower-case hex digits of the source's bytes.
std::string indicator_source_hash(std::string_view source);

// The outcome of a store write.
struct IndicatorStoreOutcome {
  enum class Kind { Ok, TooLarge, Conflict, TooDeep, Failed };
  Kind kind = Kind::Ok;
  std::string text;  // conflict message or failure text
  int64_t removed = 0;
};

// Writes the envelope through the user-state bucket writer (7 MiB limit).
IndicatorStoreOutcome write_custom_indicator_store(const std::filesystem::path& path, int64_t version,
                                                   int64_t updated_at, const std::vector<nlohmann::json>& records,
                                                   uint64_t now_ns);

// The failure reply of an outcome: 413 the refusal, 409 the message, 500
// `prefix` + text with the code store_write_failed; every reply with the
// user-state engine header.
http::Response indicator_store_failure_reply(const IndicatorStoreOutcome& outcome, std::string_view prefix);
// 500 `text` with the code store_task_failed: the store task itself failed.
http::Response indicator_task_failure_reply(std::string_view text);

Task<http::Response> get_custom_indicator(AppStateHandle state, std::string id);
Task<http::Response> put_custom_indicator(AppStateHandle state, std::string id, std::string body);
Task<http::Response> delete_custom_indicator(AppStateHandle state, std::string id);

}  // namespace orv::indicators
