/*
 * Replaces small state files by way of a temporary file, and reads them back or moves aside what
 * blocks a replacement. A whole-buffer write goes through open_state_file_stream, which prepares
 * the folder and creates the temporary file, then through StateFileStream::write and commit. The
 * stream owns that file for as long as its descriptor is valid, so closing the descriptor and
 * giving up the temporary name go together. Failures travel as optional text, where an empty
 * optional means success, and are wrapped as Io at the outer write functions. The process-wide
 * name counter is the only mutable state that streams share here.
 */
#include "backend/core/state_file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/core/durable_file.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv {
namespace {

// Relaxed increments are enough: only the uniqueness of each value matters, and no other data is
// published through it.
std::atomic<uint64_t> g_state_temp_counter{0};

// Io leaves the switch by break, so a value outside the enumeration also yields "Io" instead of
// running off the end.
const char* state_error_kind_name(StateFileWriteError::Kind kind) {
  switch (kind) {
    case StateFileWriteError::Kind::TooLarge: return "TooLarge";
    case StateFileWriteError::Kind::Conflict: return "Conflict";
    case StateFileWriteError::Kind::TooDeep: return "TooDeep";
    case StateFileWriteError::Kind::Io: break;
  }
  return "Io";
}

// Returns 0 or the errno value of the failed fsync; a call interrupted by a signal is repeated,
// not reported.
int state_sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string state_file_error_debug(const StateFileWriteError& error) {
  return std::string(state_error_kind_name(error.kind)) + "(" + debug_quoted(error.text) + ")";
}

std::string io_error_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

uint64_t wall_unix_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A negative count cast straight to unsigned would turn into a huge time, hence the clamp to 0.
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// With label "a", process id 42, time 5 and a counter at 0 the name is "a.42.5.0.tmp", and the
// counter is left at 1. remove_stale_state_temporaries spells out the same layout as a pattern, so
// the two must change together.
std::filesystem::path temp_path_with_counter(const std::filesystem::path& folder, std::string_view label,
                                             uint64_t unix_ns, std::atomic<uint64_t>& counter) {
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string name(label);
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(unix_ns);
  name += '.';
  name += std::to_string(n);
  name += ".tmp";
  return folder / name;
}

std::filesystem::path sibling_temp_path(const std::filesystem::path& folder, std::string_view label,
                                        uint64_t unix_ns) {
  return temp_path_with_counter(folder, label, unix_ns, g_state_temp_counter);
}

void remove_stale_state_temporaries(const std::filesystem::path& folder, std::string_view label) {
  (void)remove_stale_temporaries(folder, std::string(label) + ".{pid}.{n}.{n}.tmp");
}

// "/a/b" gives "/a" and "/" gives none. A bare "state.json" has an empty parent_path, which is
// turned into "." so that callers get a folder they can create and open.
std::optional<std::filesystem::path> state_file_parent(const std::filesystem::path& target) {
  if (target.empty() || !target.has_relative_path()) return std::nullopt;
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return std::filesystem::path(".");
  return parent;
}

std::optional<std::string> create_state_folders(const std::filesystem::path& folder) {
  if (auto made = create_private_dirs(folder); !made) return made.error().message;
  return std::nullopt;
}

// If the temporary file cannot be created, no stream exists, so nothing later removes a file that
// already had that name. On success the descriptor is released into the stream, which from then on
// closes it and removes the file.
std::optional<StateFileStream> StateFileStream::create(std::filesystem::path temp, std::filesystem::path target,
                                                      std::string* error) {
  notify_file_open(temp);
  notify_file_open(target);
  auto file = create_private_file(temp);
  if (!file) {
    if (error) *error = file.error().message;
    return std::nullopt;
  }
  return StateFileStream(file->release(), std::move(temp), std::move(target));
}

// The descriptor has to leave `other`: a source that still held it would remove, on destruction,
// the temporary file this stream now owns.
StateFileStream::StateFileStream(StateFileStream&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      written_(other.written_),
      writeback_from_(other.writeback_from_),
      error_(std::move(other.error_)) {}

StateFileStream& StateFileStream::operator=(StateFileStream&& other) noexcept {
  if (this != &other) {
    // The stream's own unfinished temporary file is dropped before its path is overwritten, or it
    // would be left behind. The self-assignment test keeps this from destroying the very write
    // being assigned.
    abandon();
    fd_ = std::move(other.fd_);
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    written_ = other.written_;
    writeback_from_ = other.writeback_from_;
    error_ = std::move(other.error_);
  }
  return *this;
}

StateFileStream::~StateFileStream() { abandon(); }

void StateFileStream::abandon() {
  // A valid descriptor is the sign that temp_ still belongs to this stream. This makes a second
  // call, or the destructor after a finished commit, do nothing.
  if (!fd_.valid()) return;
  fd_.reset();
  (void)remove_private_name(temp_);
}

std::optional<std::string> StateFileStream::fail_with(std::string text) {
  abandon();
  error_ = std::move(text);
  return error_;
}

std::optional<std::string> StateFileStream::write(std::string_view bytes) {
  std::string_view one[] = {bytes};
  // The span refers to the local array, which lives until the call returns.
  return write(std::span<const std::string_view>(one));
}

std::optional<std::string> StateFileStream::write(std::span<const std::string_view> pieces) {
  if (error_) return error_;
  // Reached after abandon() or a successful commit: the stream is finished, and the write fails
  // with EBADF without touching the target.
  if (!fd_.valid()) return fail_with(io_error_text(EBADF));
  // The platform's gathered write; errno still names its failure on return.
  if (!orv::write_all(fd_.get(), pieces)) return fail_with(io_error_text(errno));
  // The size advances only after the entire list is written, so a failed call adds nothing to it.
  for (std::string_view p : pieces) written_ += p.size();
  return std::nullopt;
}

void StateFileStream::start_writeback() {
  if (!fd_.valid() || error_) return;
  // Passes the offset and length not yet handed over. After 100 bytes the first call covers 0 to
  // 100; after 50 more the next covers offset 100, length 50.
  orv::start_writeback(fd_.get(), writeback_from_, written_ - writeback_from_);
  writeback_from_ = written_;
}

std::optional<std::string> StateFileStream::commit(bool durable,
                                                   const std::function<std::optional<std::string>()>& before_rename,
                                                   bool flush) {
  if (error_) return error_;
  if (!fd_.valid()) return fail_with(io_error_text(EBADF));
  // Durable implies flushing, so commit(true, {}, false) still syncs the file.
  flush = flush || durable;
  if (flush) {
    if (int err = state_sync_fd(fd_.get()); err != 0) return fail_with(io_error_text(err));
  }
  if (before_rename) {
    // The hook runs once any requested sync has succeeded and before the target name is touched,
    // so its refusal costs only the temporary file.
    if (auto e = before_rename()) return fail_with(std::move(*e));
  }
  // A name the readers refuse (a link, another user's file, one others may
  // write) would refuse every later write too: it is kept aside, as the rest
  // of the layer keeps what it may not replace, and the write goes on.
  if (auto ours = check_replaceable_target(target_); !ours && ours.error().code == "state_file_untrusted") {
    // The kept name takes milliseconds, so the nanosecond clock is divided by 1,000,000:
    // 5,123,456,789 ns becomes 5,123 ms.
    if (auto moved = keep_damaged_file_aside(target_, static_cast<int64_t>(wall_unix_ns() / 1'000'000)))
      return fail_with(std::move(*moved));
  }
  if (!durable) {
    // Checked again because the step above acts on one error code only; any other refusal ends the
    // write here, before the rename.
    if (auto replaceable = check_replaceable_target(target_); !replaceable) {
      return fail_with(replaceable.error().message);
    }
    // The rename is durable once the folder that holds the name is flushed; a
    // folder that cannot be opened for that fails the write before the rename.
    std::optional<UniqueFd> folder;
    if (const auto parent = state_file_parent(target_); parent && flush) {
      auto opened = open_directory(*parent);
      if (!opened) return fail_with(opened.error().message);
      folder = std::move(*opened);
    }
    if (auto renamed = rename_private_name(temp_, target_); !renamed) return fail_with(renamed.error().message);
    // The temporary name is gone after the rename. Closing the descriptor ends ownership, so the
    // destructor does not try to remove that name.
    fd_.reset();
    if (folder) {
      // The target already holds the new bytes at this point, so a failed folder sync is reported
      // but nothing is rolled back.
      if (auto synced = sync_fd(folder->get()); !synced) {
        error_ = synced.error().message;
        return error_;
      }
    }
    return std::nullopt;
  }
  // Closing before the replacement lets a close error stop it while the target is still untouched.
  // abandon() skips removal once the descriptor is gone, so the failure paths from here on remove
  // temp_ themselves.
  if (const int err = fd_.close_reporting(); err != 0) {
    error_ = io_error_text(err);
    (void)remove_private_name(temp_);
    return error_;
  }
  auto replaced = durable_replace(temp_, target_);
  if (!replaced) {
    error_ = replaced.error().message;
    (void)remove_private_name(temp_);
    return error_;
  }
  return std::nullopt;
}

// The caller picks the temporary name and must have the folder ready: nothing is created or swept
// here. Both paths need to be on one file system, since a rename does not cross them. An early
// return destroys the stream, which cleans up.
std::optional<std::string> replace_through_temp(
    const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view bytes,
    const std::function<std::optional<std::string>()>& before_rename, bool flush) {
  std::string error;
  auto stream = StateFileStream::create(temp, target, &error);
  if (!stream) return error;
  if (auto e = stream->write(bytes)) return e;
  return stream->commit(false, before_rename, flush);
}

std::optional<StateFileWriteError> write_state_file_atomically(const std::filesystem::path& target,
                                                               std::string_view bytes, std::string_view label,
                                                               uint64_t unix_ns) {
  StateFileWriteError error;
  auto stream = open_state_file_stream(target, label, unix_ns, &error);
  if (!stream) return error;
  auto e = stream->write(bytes);
  // Commit is skipped after a failed write; it runs with its default flush, so file and folder are
  // both synced.
  if (!e) e = stream->commit(false);
  if (e) return StateFileWriteError{StateFileWriteError::Kind::Io, *e};
  return std::nullopt;
}

std::optional<StateFileStream> open_state_file_stream(const std::filesystem::path& target, std::string_view label,
                                                      uint64_t unix_ns, StateFileWriteError* error) {
  // `error` may be null; the caller then learns only that no stream was opened.
  auto refuse = [&](std::string text) {
    if (error) *error = StateFileWriteError{StateFileWriteError::Kind::Io, std::move(text)};
    return std::nullopt;
  };
  auto parent = state_file_parent(target);
  if (!parent) return refuse("状态文件路径无父目录");
  // The order matters: the folder must exist before it can be swept or hold the temporary file.
  if (auto e = create_state_folders(*parent)) return refuse(*e);
  remove_stale_state_temporaries(*parent, label);
  std::string text;
  auto stream = StateFileStream::create(sibling_temp_path(*parent, label, unix_ns), target, &text);
  if (!stream) return refuse(std::move(text));
  return stream;
}

std::optional<StateFileWriteError> write_state_file_atomically(const std::filesystem::path& target,
                                                               std::string_view bytes, std::string_view label) {
  return write_state_file_atomically(target, bytes, label, wall_unix_ns());
}

OptionalJsonRead read_optional_json_file(const std::filesystem::path& path, nlohmann::json& out,
                                         std::uint64_t max_bytes) {
  OptionalJsonRead r;
  auto bytes = read_data_file(path, max_bytes);
  if (!bytes) {
    // Only a missing file counts as not found, with no error and `out` untouched. A file that
    // exists but cannot be read sets both `found` and `error`, so callers should test `error`
    // before using `out`.
    if (bytes.error().code == "not_found") return r;
    r.found = true;
    r.error = bytes.error().message;
    return r;
  }
  r.found = true;
  std::string parse_error = parse_json_document(*bytes, out);
  if (!parse_error.empty()) r.error = std::move(parse_error);
  return r;
}

std::optional<std::string> keep_damaged_file_aside(const std::filesystem::path& path, int64_t now_ms,
                                                   std::filesystem::path* kept_as) {
  // A link, a pipe, a folder, another user's file or one others may write is
  // moved as it is (a link itself, never what it names): every later write
  // would be refused on it, and its bytes stay under the kept name.
  return move_name_aside(path, now_ms, kept_as);
}

Result<std::optional<std::filesystem::path>> move_folder_aside_for_rename(const std::filesystem::path& target) {
  auto info = stat_private_name(target);
  // A name that cannot be examined is treated like one that is not a folder: the result is empty,
  // not a failure.
  if (!info || info->type != NameInfo::Type::folder) return std::optional<std::filesystem::path>{};
  std::filesystem::path aside;
  const auto now_ms = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  if (auto failed = move_name_aside(target, now_ms, &aside)) return fail("state_file_aside_failed", *failed);
  return std::optional<std::filesystem::path>(aside);
}

std::optional<std::string> write_native_storage_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (auto e = write_state_file_atomically(path, bytes, "native_storage")) return state_file_error_debug(*e);
  return std::nullopt;
}

std::optional<std::string> write_native_storage_json(const std::filesystem::path& path,
                                                     const nlohmann::json& value) {
  std::string text;
  text.reserve(128);
  std::string e = dump_json_document(value, text);
  // The value is turned into text in full before any file is opened, so a value that cannot be
  // dumped leaves the old file in place.
  if (!e.empty()) return e;
  return write_native_storage_bytes(path, text);
}

}  // namespace orv
