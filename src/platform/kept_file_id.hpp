// The identity of a file the process wrote and keeps in memory: enough to
// tell, without reading it, that the file on disk is still that version.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orv {

struct KeptFileId {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0, ctime_sec = 0;
  long mtime_nsec = 0, ctime_nsec = 0;
  bool operator==(const KeptFileId&) const = default;
};

// The identity of the regular file at `path` (no link followed, below a data
// folder reached as resolve_private_name does), or none for anything else.
std::optional<KeptFileId> kept_file_id(const std::filesystem::path& path);

// Whether the file clock has moved past the file's modification and change
// times. Until it has, a later write of the same size can leave the same
// identity behind, so the caller compares content instead.
bool kept_file_time_passed(const KeptFileId& id);

}  // namespace orv
