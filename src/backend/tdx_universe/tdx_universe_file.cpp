/*
 * Encodes universe rows as a gzip-compressed JSON document and puts such bytes on disk under their
 * final name. The encoder works in memory only; the writer takes finished bytes, and the caller
 * connects the two. A write goes to a temporary file beside the target, is flushed and closed, and
 * only then takes the target's name, so the order of these steps is what protects the old content.
 * The caller supplies the error words, so the same writer can serve other files.
 */
#include "backend/tdx_universe/tdx_universe_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include <zlib.h>

#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"

namespace orv::tdx {
namespace {

// The word serves as the error code and also starts the message, with the cause after it.
std::unexpected<Error> fail_with(std::string_view word, const Error& cause) {
  return std::unexpected(Error{std::string(word), std::string(word) + ": " + cause.message});
}

// One gzip member at level 6 with a fixed header (mtime 0, no name, OS 255).
Result<std::string> gzip_fixed(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper in place of its own. The zeroed
  // stream selects zlib's default allocators.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(Error{"tdx_universe_gzip_write", "tdx_universe_gzip_write: zlib init failed"});
  gz_header header{};
  header.os = 255;
  // zlib keeps a pointer to the header, so it must live until deflate has written it, and it has
  // to be set before the first deflate call. The fixed fields keep clock and platform out of the
  // bytes.
  deflateSetHeader(&zs, &header);
  std::string out;
  // The buffer is sized for the worst case up front, because deflate is called only once and there
  // is no loop to supply more room.
  out.resize(deflateBound(&zs, static_cast<uLong>(text.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::string msg = zs.msg ? zs.msg : "deflate error " + std::to_string(rc);
  // avail_out is the part of the buffer left unused, so this cuts the text to the bytes written.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  // Only Z_STREAM_END means that the trailer was written; Z_OK would mean that output was still
  // pending.
  if (rc != Z_STREAM_END)
    return std::unexpected(Error{"tdx_universe_gzip_finish", "tdx_universe_gzip_finish: " + msg});
  return out;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto frac = ns_total % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. Half a second
  // before the epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac 500000000,
  // printed as 23:59:59.500.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  sys_seconds s{seconds{secs}};
  auto day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss hms{s - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char f[16];
    // The coarsest unit is tried first: 500000000 ns prints ".500", 1000 ns prints ".000001" and
    // 1500 ns needs all nine digits, ".000001500".
    if (frac % 1'000'000 == 0) std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1'000 == 0) std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1'000));
    else std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  return out + "+00:00";
}

Result<std::string> encode_tdx_universe(std::span<const market::UniverseRow> rows, std::string_view catalog_day,
                                        std::chrono::system_clock::time_point now) {
  // nlohmann::json keeps object members in a std::map: ascending byte order.
  nlohmann::json doc = nlohmann::json::object();
  doc["data_version"] = "tdx-" + std::string(catalog_day);
  doc["rows"] = nlohmann::json::array();
  for (const auto& row : rows) doc["rows"].push_back(row);
  doc["source"] = std::string(kTdxUniverseSource);
  doc["updated_at"] = rfc3339_utc(now);
  // Indent -1 gives compact output. With the replace handler, invalid UTF-8 in a string becomes
  // U+FFFD, where the default handler would throw.
  return gzip_fixed(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::filesystem::path tdx_universe_temp_path(const std::filesystem::path& target) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::string suffix = "tmp." + std::to_string(::getpid()) + "." + std::to_string(ns);
  std::filesystem::path out = target;
  // replace_extension adds the dot itself, while += appends the text as it is and needs the dot
  // spelled out. A target "universe" becomes "universe.tmp.<pid>.<ns>".
  if (target.has_extension()) return out.replace_extension(suffix);
  return out += "." + suffix;
}

Result<void> durable_write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                        const DurableWriteWords& words) {
  // A path that ends in a slash has no file name and is refused here, before any folder is
  // created.
  if (target.empty() || !target.has_filename() || target == target.root_path())
    return std::unexpected(Error{std::string(words.no_parent), std::string(words.no_parent)});
  std::filesystem::path parent = target.parent_path();
  // A bare file name has an empty parent, which stands for the current folder.
  if (parent.empty()) parent = ".";
  if (auto made = create_private_dirs(parent); !made) return fail_with(words.create_dir, made.error());

  // Leftovers of this writer's crashed runs ("<stem>.tmp.<pid>.<ns>").
  const std::string stem = (target.has_extension() ? target.stem() : target.filename()).string();
  (void)remove_stale_temporaries(parent, stem + ".tmp.{pid}.{n}");
  const std::filesystem::path temp = tdx_universe_temp_path(target);
  auto file = create_private_file(temp);
  if (!file) return fail_with(words.create_temp, file.error());
  // After release the descriptor belongs to this function, so each path below has to close it
  // exactly once.
  const int fd = file->release();
  // From here on the temporary file goes away on every failure.
  auto discard = [&](std::string_view word, const Error& cause) {
    ::unlink(temp.c_str());
    return fail_with(word, cause);
  };
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return discard(words.write_temp, written.error());
  }
  // The content has to be flushed before the file takes the target's name; otherwise a crash could
  // leave that name on incomplete data.
  if (auto synced = sync_fd(fd); !synced) {
    ::close(fd);
    return discard(words.sync_temp, synced.error());
  }
  // close can still report a late write error, so it counts as a write failure. The OS error is
  // read as an argument, before the unlink in discard can overwrite it.
  if (::close(fd) != 0) return discard(words.write_temp, last_os_error());
  // A name the reader refuses (a link, a file others may write) would be
  // refused by every later write too: it is kept aside, and the write goes on.
  if (auto ours = check_replaceable_target(target); !ours && ours.error().code == "state_file_untrusted") {
    // A value in moved is the text of a failure, so the branch is the error path. The nanosecond
    // clock is divided down to milliseconds for the new name.
    if (auto moved = move_name_aside(target, static_cast<int64_t>(wall_unix_ns() / 1'000'000)))
      return discard(words.replace, Error{"state_file_untrusted", *moved});
  }
  if (auto replaced = durable_replace(temp, target); !replaced) return discard(words.replace, replaced.error());
  return {};
}

Result<void> write_tdx_universe(const std::filesystem::path& target, std::string_view bytes) {
  // The words are matched by position, so their order must follow the fields of DurableWriteWords.
  static constexpr DurableWriteWords kWords{"tdx_universe_target_has_no_parent", "tdx_universe_create_dir",
                                            "tdx_universe_create_temp",         "tdx_universe_write_temp",
                                            "tdx_universe_sync_temp",           "tdx_universe_replace"};
  return durable_write_private_file(target, bytes, kWords);
}

// The result is discarded, so a caller cannot tell from this call whether the copy was written.
void store_tdx_universe_copy(const std::filesystem::path& app_data_dir, std::string_view bytes) {
  (void)write_tdx_universe(app_data_dir / "runtime" / "market_data_cache" / "market-universe-tdx.json.gz", bytes);
}

}  // namespace orv::tdx
