#include "platform/kept_file_id.hpp"

#include <sys/stat.h>

#include <ctime>

#include "platform/private_files.hpp"

namespace orv {

std::optional<KeptFileId> kept_file_id(const std::filesystem::path& path) {
  // Below a data folder the name is reached by the folder walk, as the reads
  // are: a file that a read could not reach has no identity either.
  auto at = resolve_private_name(path);
  if (!at) return std::nullopt;
  struct stat st {};
  if (::fstatat(at->dir(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return KeptFileId{st.st_dev,
                    st.st_ino,
                    st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    static_cast<std::int64_t>(st.st_ctim.tv_sec),
                    st.st_mtim.tv_nsec,
                    st.st_ctim.tv_nsec};
}

bool kept_file_time_passed(const KeptFileId& id) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const auto before_now = [&](std::int64_t sec, long nsec) {
    return sec < now.tv_sec || (sec == now.tv_sec && nsec < now.tv_nsec);
  };
  return before_now(id.mtime_sec, id.mtime_nsec) && before_now(id.ctime_sec, id.ctime_nsec);
}

}  // namespace orv
