// Where the market package refresh keeps its package files, the replacement of
// one cache file through a sibling temporary file and a rename, the putting
// back of replaced files after a failed refresh, and the SHA-256 text digest.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orv::market {

// One row of the package file table: the published name, its folder under
// <app data>/runtime/ and the name it is stored under.
struct PackageFileRow {
  std::string_view file;
  std::string_view folder;
  std::string_view local_name;
};

// The five package files in the order the refresh handles them.
const std::array<PackageFileRow, 5>& package_file_table();

// <app data>/runtime/<folder>/<local name>.
std::filesystem::path package_file_path(const std::filesystem::path& app_data_dir, const PackageFileRow& row);

// One verified download held until it is written.
struct StagedPackageFile {
  std::filesystem::path path;
  std::string file;  // package file name, for messages
  std::string content;
  std::optional<std::string> previous;  // the target's contents before; none when absent
};

// The sibling temporary name: the last extension replaced by "tmp.<pid>"
// (".<tmp.pid>" appended without one): market-fundamentals.json.tmp.4242.
std::filesystem::path cache_temp_path(const std::filesystem::path& target, long pid);

// Creates the target's folder chain, writes `bytes` to a new exclusive 0600
// temporary file (a leftover of that name is removed first), syncs it and
// renames it over the target. Errors (message): "create_cache_dir: E",
// "write_tmp: E", "replace_cache: E"; the temporary file never outlives a failure.
Result<void> write_cache_file(const std::filesystem::path& target, std::string_view bytes);

// Puts entries back from the last to the first: previous contents rewritten,
// entries without previous contents removed. Goes on after a failure; the
// failures ("<file>: <error>") joined by "; " in walk order.
Result<void> restore_package_files(const std::vector<StagedPackageFile>& entries);

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string digest_sha256_hex(std::string_view bytes);

}  // namespace orv::market
