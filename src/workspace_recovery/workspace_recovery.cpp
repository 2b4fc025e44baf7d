#include "workspace_recovery/workspace_recovery.hpp"

#include <unistd.h>

#include <array>
#include <random>

#include <nlohmann/json.hpp>

#include "backend/core/durable_file.hpp"
#include "backend/core/runtime_env.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "platform/private_files.hpp"

namespace orv {
namespace {

// UTF-8 forms of the Unicode white space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view recovery_trim_unicode_space(std::string_view s) {
  for (bool cut = true; cut;) {
    cut = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        cut = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        cut = true;
      }
    }
  }
  return s;
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string save_failed(const Error& e) {
  return "保存工作区恢复副本失败，窗口未关闭: " + e.message;
}

}  // namespace

std::optional<std::string> workspace_id_normalize(std::string_view raw) {
  std::string_view id = recovery_trim_unicode_space(raw);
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
  nlohmann::json record = nlohmann::json::object();
  record["snapshot"] = snapshot;
  record["version"] = 1;
  record["window_owner"] = std::string(window_owner);
  record["workspace_id"] = std::string(workspace_id);
  try {
    return record.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail("recovery_serialize", e.what());
  }
}

Result<std::filesystem::path> recovery_record_write(const std::filesystem::path& folder,
                                                    std::string_view workspace_id,
                                                    std::string_view record) {
  if (record.size() > kRecoveryRecordMaxBytes) {
    return fail("recovery_too_large", "工作区恢复副本超过 8 MiB，窗口未关闭");
  }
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
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail("recovery_write_failed", save_failed(replaced.error()));
  }
  return target;
}

}  // namespace orv
