/*
 * Keeps the bytes of small page files in a map and hands them out as shared, read-only strings. A
 * caller fills it with put after reading a file; find compares the stored identity with a fresh
 * stat before it serves the entry. Map and byte total change under one mutex, which keeps them in
 * step.
 */
#include "backend/core/page_file_cache.hpp"

#include <sys/stat.h>

namespace orv {

namespace {

// The zero byte marks where the folder ends: without it, "/a" with "/b/c" and "/a/b" with "/c"
// would share a key.
std::string page_cache_key(const std::filesystem::path& page_dir, std::string_view request_path) {
  std::string key = page_dir.native();
  key += '\0';
  key += request_path;
  return key;
}

}  // namespace

std::optional<FileIdentity> stat_file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

PageFileCache::PageFileCache(std::size_t max_file, std::size_t max_total)
    : max_file_(max_file), max_total_(max_total) {}

std::optional<CachedPageFile> PageFileCache::find(const std::filesystem::path& page_dir,
                                                  std::string_view request_path) {
  const std::string key = page_cache_key(page_dir, request_path);
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    entry = it->second;
  }
  // The stat runs on a copy of the entry, outside the lock, so a slow disk does not hold up other
  // threads.
  if (stat_file_identity(entry.file) == entry.id) return CachedPageFile{entry.file, entry.bytes};
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // Another thread may have put a newer version under this key meanwhile; only the entry that was
  // found stale is erased.
  if (it != entries_.end() && it->second.id == entry.id) {
    total_ -= it->second.bytes->size();
    entries_.erase(it);
  }
  return std::nullopt;
}

void PageFileCache::put(const std::filesystem::path& page_dir, std::string_view request_path,
                        std::filesystem::path file, const FileIdentity& id, std::string bytes) {
  // A byte count that differs from the identity means that the file changed between its stat and
  // its last read.
  if (bytes.size() > max_file_ || bytes.size() != id.size) return;
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mutex_);
  auto key = page_cache_key(page_dir, request_path);
  if (auto it = entries_.find(key); it != entries_.end()) {
    total_ -= it->second.bytes->size();
    entries_.erase(it);
  }
  if (total_ + shared->size() > max_total_) {
    entries_.clear();
    total_ = 0;
  }
  total_ += shared->size();
  entries_.emplace(std::move(key), Entry{std::move(file), id, std::move(shared)});
}

std::size_t PageFileCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orv
