/*
 * Keeps decoded files in one process-wide map and runs a decoder only when no entry exists or the
 * stat identity differs from the stored one. A lookup compares under the mutex, decodes with it
 * released, then takes it again to store. Values are shared pointers, so a generation that is
 * replaced or cleared lives on for callers that still hold it.
 */
#include "backend/market_data/file_generation_cache.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace orv::market {
namespace {

// More distinct files than the runtime folders hold in practice; past it the
// table starts afresh rather than grow without bound.
constexpr std::size_t kMaxGenerations = 512;

struct GenerationTable {
  std::mutex mutex;
  std::map<std::string, detail::ErasedGeneration, std::less<>> entries;
};

GenerationTable& generation_table() {
  static GenerationTable table;
  return table;
}

std::atomic<std::uint64_t> g_decodes{0};

}  // namespace

Result<FileIdentity> stat_file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, because building the message may itself change errno.
    int err = errno;
    return fail("stat_failed", "stat " + path.string() + " failed: " + std::strerror(err));
  }
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds join in one count: 2 s and 5 ns give 2'000'000'005, so two writes
  // within one second can still differ.
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.regular = S_ISREG(st.st_mode);
  return id;
}

namespace detail {

Result<ErasedGeneration> erased_file_generation(const std::filesystem::path& path, std::string_view kind,
                                                const ErasedDecode& decode) {
  auto identity = stat_file_identity(path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return erased_file_generation_at(path, *identity, kind, decode);
}

ErasedGeneration erased_file_generation_at(const std::filesystem::path& path, const FileIdentity& identity_in,
                                           std::string_view kind, const ErasedDecode& decode) {
  const FileIdentity* identity = &identity_in;
  // The NUL keeps kind and path from running together, as no path can contain one. Callers cast
  // the stored pointer back without a check, so one kind must always stand for one decoded type.
  std::string key(kind);
  key.push_back('\0');
  key += path.string();
  GenerationTable& table = generation_table();
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(key);
    if (it != table.entries.end() && it->second.identity == *identity) return it->second;
  }
  // Decoded without the lock; two callers missing together may both decode,
  // and the later store wins (both hold the same generation).
  ErasedGeneration fresh{*identity, decode(path, *identity)};
  g_decodes.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(table.mutex);
  // Only a new key can trigger the clearing; replacing an entry in a full table leaves the other
  // 511 in place.
  if (table.entries.size() >= kMaxGenerations && !table.entries.contains(key)) table.entries.clear();
  table.entries.insert_or_assign(std::move(key), fresh);
  return fresh;
}

}  // namespace detail

std::uint64_t file_generation_decodes() { return g_decodes.load(std::memory_order_relaxed); }

void clear_file_generations() {
  GenerationTable& table = generation_table();
  std::lock_guard lock(table.mutex);
  table.entries.clear();
}

}  // namespace orv::market
