// Small page files kept in memory by request path, so that answering them
// takes one stat() on the connection's own thread instead of a trip to the
// blocking pool. An entry is served only while the file at its resolved
// location still has the identity it was read with (device, inode, size,
// modification time); any change sends the request back to the full lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The identity of a file as stat() reports it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (symbolic links followed), or none.
std::optional<FileIdentity> stat_file_identity(const std::filesystem::path& path);

struct CachedPageFile {
  std::filesystem::path file;  // where the lookup resolved the request path
  std::shared_ptr<const std::string> bytes;
};

class PageFileCache {
 public:
  // Files above `max_file` are never kept; above `max_total` in all the cache
  // starts afresh.
  explicit PageFileCache(std::size_t max_file = 512 * 1024, std::size_t max_total = 32 * 1024 * 1024);

  // The entry of (`page_dir`, `request_path`) when its file still has the
  // identity it was read with; else none (and the stale entry is dropped).
  std::optional<CachedPageFile> find(const std::filesystem::path& page_dir, std::string_view request_path);

  // Keeps `bytes` of `file`, read with identity `id`, for the request path.
  // Ignored when the file is too large.
  void put(const std::filesystem::path& page_dir, std::string_view request_path, std::filesystem::path file,
           const FileIdentity& id, std::string bytes);

  std::size_t size() const;

 private:
  struct Entry {
    std::filesystem::path file;
    FileIdentity id;
    std::shared_ptr<const std::string> bytes;
  };
  const std::size_t max_file_;
  const std::size_t max_total_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t total_ = 0;
};

}  // namespace orv
