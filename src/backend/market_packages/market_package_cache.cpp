#include "backend/market_packages/market_package_cache.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <system_error>

#include "backend/core/durable_file.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv::market {
namespace fs = std::filesystem;

const std::array<PackageFileRow, 5>& package_file_table() {
  static const std::array<PackageFileRow, 5> table{{
      {"market-universe.json.gz", "market_data_cache", "market-universe-metadata.json.gz"},
      {"market-fundamentals.json.gz", "market_data_cache", "market-fundamentals.json.gz"},
      {"sector-metadata.json.gz", "market_data_cache", "sector-metadata.json.gz"},
      {"sector-taxonomy-ths.json.gz", "sector_taxonomy_cache", "sector-taxonomy-ths.json.gz"},
      {"symbol-market-profile.json.gz", "symbol_market_profile_cache", "symbol-market-profile.json.gz"},
  }};
  return table;
}

fs::path package_file_path(const fs::path& app_data_dir, const PackageFileRow& row) {
  return app_data_dir / "runtime" / row.folder / row.local_name;
}

fs::path cache_temp_path(const fs::path& target, long pid) {
  std::string name = target.filename().string();
  const std::string suffix = "tmp." + std::to_string(pid);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) name += "." + suffix;
  else name = name.substr(0, dot + 1) + suffix;
  return target.parent_path() / name;
}

Result<void> write_cache_file(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    if (auto made = create_private_dirs(target.parent_path()); !made)
      return fail("create_cache_dir", "create_cache_dir: " + made.error().message);
  }
  const fs::path tmp = cache_temp_path(target, static_cast<long>(::getpid()));
  (void)remove_private_name(tmp);  // a leftover of an earlier process with the same id
  // Leftovers of crashed processes ("<stem>.tmp.<pid>").
  const std::string name = tmp.filename().string();
  (void)remove_stale_temporaries(target.parent_path(), name.substr(0, name.rfind(".tmp.") + 5) + "{pid}");
  if (auto written = write_new_private_file(tmp, bytes, /*sync=*/true); !written)
    return fail("write_tmp", "write_tmp: " + written.error().message);
  if (auto moved = rename_private_name(tmp, target); !moved) {
    (void)remove_private_name(tmp);
    return fail("replace_cache", "replace_cache: " + moved.error().message);
  }
  (void)sync_directory(target.parent_path());
  return {};
}

Result<void> restore_package_files(const std::vector<StagedPackageFile>& entries) {
  std::string failures;
  auto record = [&](const StagedPackageFile& entry, const std::string& text) {
    if (!failures.empty()) failures += "; ";
    failures += entry.file + ": " + text;
  };
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->previous) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(it->path, ec))) continue;  // already gone
      if (auto removed = remove_private_name(it->path); !removed)
        record(*it, "remove " + it->path.string() + " failed: " + removed.error().message);
      continue;
    }
    if (auto put = write_cache_file(it->path, *it->previous); !put) record(*it, put.error().message);
  }
  if (!failures.empty()) return fail("restore_failed", failures);
  return {};
}

std::string digest_sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace orv::market
