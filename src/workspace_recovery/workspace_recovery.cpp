#include "workspace_recovery/workspace_recovery.hpp"

#include <unistd.h>

#include <random>

#include <nlohmann/json.hpp>

#include "backend/core/durable_file.hpp"
#include "backend/core/runtime_env.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "platform/json_compact.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"
#include "platform/utf8.hpp"

namespace orv {
namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string save_failed(const Error& e) {
  return "保存工作区恢复副本失败，窗口未关闭: " + e.message;
}

std::unexpected<Error> invalid_snapshot() { return fail("recovery_snapshot_invalid", "工作区恢复副本请求无效"); }
std::unexpected<Error> too_large() { return fail("recovery_too_large", "工作区恢复副本超过 8 MiB，窗口未关闭"); }

// The record's members around the snapshot, in byte order of their names:
// {"snapshot": … ,"version":1,"window_owner":…,"workspace_id":…}.
constexpr std::string_view kRecordHead = "{\"snapshot\":";
Result<std::string> record_tail(std::string_view workspace_id, std::string_view window_owner) {
  std::string tail = ",\"version\":1,\"window_owner\":";
  std::string e = dump_json_document(nlohmann::json(std::string(window_owner)), tail);
  tail += ",\"workspace_id\":";
  if (e.empty()) e = dump_json_document(nlohmann::json(std::string(workspace_id)), tail);
  if (!e.empty()) return fail("recovery_serialize", e);
  return tail + "}";
}

// Whether the snapshot, read event by event, holds an object at state.storage
// (the last of a repeated member counts, as in the record).
class RecoveryShape final : public JsonEventTap {
 public:
  bool valid() const { return top_object_ && state_ok_; }

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(std::int64_t) override { return value(false); }
  bool number_unsigned(std::uint64_t) override { return value(false); }
  bool number_float(double) override { return value(false); }
  bool string(std::string&) override { return value(false); }
  bool start_object() override {
    value(true);
    ++depth_;
    return true;
  }
  bool start_array() override {
    value(false);
    ++depth_;
    return true;
  }
  bool key(std::string& name) override {
    next_ = depth_ == 1 && name == "state"                  ? Next::state
            : depth_ == 2 && in_state_ && name == "storage" ? Next::storage
                                                            : Next::other;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1 && in_state_) {
      in_state_ = false;
      state_ok_ = storage_ok_;
    }
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

 private:
  enum class Next { other, state, storage };
  // A value begins at the current depth.
  bool value(bool object) {
    if (depth_ == 0) {
      top_object_ = object;
    } else if (next_ == Next::state) {
      in_state_ = object;
      state_ok_ = storage_ok_ = false;
    } else if (next_ == Next::storage) {
      storage_ok_ = object;
    }
    next_ = Next::other;
    return true;
  }

  std::size_t depth_ = 0;
  Next next_ = Next::other;
  bool top_object_ = false, in_state_ = false, state_ok_ = false, storage_ok_ = false;
};

}  // namespace

std::optional<std::string> workspace_id_normalize(std::string_view raw) {
  std::string_view id = trim_unicode_white_space(raw);
  if (id.size() < 4 || id.size() > 64) return std::nullopt;
  for (char c : id) {
    if (!id_char(c)) return std::nullopt;
  }
  return std::string(id);
}

std::string workspace_window_label(std::string_view id) { return "workspace-" + std::string(id); }

std::filesystem::path close_recovery_dir() {
  return app_data_dir() / "user_workspace" / "close-recovery";
}

Result<std::string> recovery_record_serialize(std::string_view workspace_id,
                                              std::string_view window_owner,
                                              const nlohmann::json& snapshot) {
  // nlohmann::json keeps object members in a std::map: byte order at every level.
  std::string text = std::string(kRecordHead);
  if (std::string e = dump_json_document(snapshot, text); !e.empty()) return fail("recovery_serialize", e);
  auto tail = record_tail(workspace_id, window_owner);
  if (!tail) return std::unexpected(tail.error());
  return text + *tail;
}

Result<std::string> recovery_record_build(std::string_view workspace_id, std::string_view window_owner,
                                          std::string_view snapshot_json) {
  auto tail = record_tail(workspace_id, window_owner);
  if (!tail) return std::unexpected(tail.error());
  const std::size_t frame = kRecordHead.size() + tail->size();
  if (frame + compact_json_size_at_least(snapshot_json) > kRecoveryRecordMaxBytes) return too_large();
  std::string record(kRecordHead);
  RecoveryShape shape;
  if (!compact_json_text(snapshot_json, record, {}, kJsonDocumentMaxDepth, &shape)) {
    // Not JSON, too deep, or members too far out of order for the one pass:
    // the parsed path tells which.
    const nlohmann::json snapshot = parse_json_or_discarded(snapshot_json);
    if (snapshot.is_discarded()) return invalid_snapshot();
    std::string ordered;
    if (std::string e = dump_json_document(snapshot, ordered); !e.empty()) return fail("recovery_serialize", e);
    record.assign(kRecordHead);
    shape = RecoveryShape();
    if (!compact_json_text(ordered, record, {}, kJsonDocumentMaxDepth, &shape)) return invalid_snapshot();
  }
  if (!shape.valid()) return invalid_snapshot();
  record += *tail;
  if (record.size() > kRecoveryRecordMaxBytes) return too_large();
  return record;
}

Result<std::filesystem::path> recovery_record_write(const std::filesystem::path& folder,
                                                    std::string_view workspace_id,
                                                    std::string_view record) {
  if (record.size() > kRecoveryRecordMaxBytes) return too_large();
  if (auto made = create_private_dirs(folder); !made) {
    return fail("recovery_dir_failed", "创建恢复目录失败: " + made.error().message);
  }
  // Leftovers of crashed writes (".{digest}-{pid}-{n}.tmp"): those of a process
  // that is gone, and any over an hour old (also the older ".{digest}-{n}.tmp").
  (void)remove_stale_temporaries(folder, ".{hex64}-{n}.tmp");
  (void)remove_stale_temporaries(folder, ".{hex64}-{pid}-{n}.tmp");
  const std::string digest = market::digest_sha256_hex(record);
  const auto target = folder / (std::string(workspace_id) + "-" + digest + ".json");
  std::random_device random;
  const std::uint64_t n = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  const auto temp = folder / ("." + digest + "-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
  // Exclusive create, complete write and flush; the file is removed on failure.
  if (auto written = write_new_private_file(temp, record, true); !written) {
    return fail("recovery_write_failed", save_failed(written.error()));
  }
  if (auto replaced = durable_replace(temp, target); !replaced) {
    (void)remove_private_name(temp);
    return fail("recovery_write_failed", save_failed(replaced.error()));
  }
  return target;
}

}  // namespace orv
