#include "backend/tdx_universe/tdx_refresh_state.hpp"

#include "backend/core/background_logging.hpp"
#include "backend/core/log_redaction.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/tdx_universe/tdx_universe_file.hpp"
#include "platform/json_text.hpp"
#include "platform/private_files.hpp"

namespace orv::tdx {

std::string encode_refresh_state(const RefreshState& state) {
  auto text = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  return "{\n  \"catalog_day\": " + text(state.catalog_day) + ",\n  \"updated_at\": " + text(state.updated_at) +
         ",\n  \"source\": " + text(state.source) + "\n}";
}

std::optional<RefreshState> parse_refresh_state(std::string_view text) {
  nlohmann::json doc;
  // A file saved by an editor may start with a byte-order mark; it is taken.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!parse_json_unique_members(text, doc).ok) return std::nullopt;
  RefreshState state;
  std::string* fields[] = {&state.catalog_day, &state.updated_at, &state.source};
  if (doc.is_array()) {
    if (doc.size() > 3) return std::nullopt;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (!doc[i].is_string()) return std::nullopt;
      *fields[i] = doc[i].get<std::string>();
    }
    return state;
  }
  if (!doc.is_object()) return std::nullopt;
  const char* names[] = {"catalog_day", "updated_at", "source"};
  for (int i = 0; i < 3; ++i) {
    auto it = doc.find(names[i]);
    if (it == doc.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *fields[i] = it->get<std::string>();
  }
  return state;
}

std::optional<RefreshState> read_refresh_state(const std::filesystem::path& app_data_dir) {
  auto text = read_data_file(app_data_dir / "runtime" / "tdx_universe_refresh_state.json");
  if (!text) return std::nullopt;
  return parse_refresh_state(*text);
}

Result<void> write_refresh_state(const std::filesystem::path& app_data_dir, std::string_view catalog_day,
                                 std::chrono::system_clock::time_point now) {
  static constexpr DurableWriteWords kWords{"tdx_refresh_create_dir", "tdx_refresh_create_dir",
                                            "tdx_refresh_create_tmp", "tdx_refresh_write_tmp",
                                            "tdx_refresh_sync_tmp",   "tdx_refresh_replace"};
  RefreshState state{std::string(catalog_day), rfc3339_utc(now), std::string(kTdxRefreshCurrentTag)};
  const std::filesystem::path target = app_data_dir / "runtime" / "tdx_universe_refresh_state.json";
  // The marker is rebuilt: a folder in its place, which no rename replaces, is
  // kept aside (<stem>.corrupt-<ms>.json) and the marker written again.
  if (auto moved = move_folder_aside_for_rename(target); !moved)
    return fail(std::string(kWords.replace), std::string(kWords.replace) + ": " + moved.error().message);
  return durable_write_private_file(target, encode_refresh_state(state), kWords);
}

nlohmann::json tdx_refresh_log_record(std::string_view event, nlohmann::json fields,
                                      std::chrono::system_clock::time_point now) {
  nlohmann::json record = nlohmann::json::object();
  record["event"] = std::string(event);
  record["ts"] = rfc3339_utc(now);
  if (fields.is_object())
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
  redact_log_record(record, {});  // errors and symbols come from outside services
  return record;
}

void append_tdx_refresh_log(const std::filesystem::path& log_dir, std::string_view event, nlohmann::json fields) {
  (void)submit_runtime_log(shared_runtime_log_writer(), log_dir, "tdx_universe_refresh.log",
                           tdx_refresh_log_record(event, std::move(fields)));
}

}  // namespace orv::tdx
