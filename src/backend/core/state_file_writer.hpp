// Atomic replacement of small state files.
//
// A state file is never edited in place: the new bytes go to a fresh temporary
// file beside the target (created exclusively, 0600), are flushed to stable
// storage and replace the target by one rename, so a reader sees the old or the
// new file, never a torn one. The temporary name carries the label, the process
// id, the time in nanoseconds and a process-wide counter. The write takes no
// lock: callers serialise writers of one target.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"
#include "platform/private_files.hpp"
#include "platform/unique_fd.hpp"

namespace orv {

// The failure of a state-file write. The atomic write itself reports only Io;
// callers that add their own checks report TooLarge, Conflict and TooDeep (a
// document nested deeper than its reader takes).
struct StateFileWriteError {
  enum class Kind { TooLarge, Io, Conflict, TooDeep };
  Kind kind = Kind::Io;
  std::string text;
};

// The debug form `Io("text")`: the kind name and the text in double quotes with
// quotes, backslashes and control characters escaped.
std::string state_file_error_debug(const StateFileWriteError& error);
// The quoted part alone ("text" with the same escapes).
std::string debug_quoted(std::string_view text);

// The operating system's message for `errno_value` with " (os error N)".
std::string io_error_text(int errno_value);

// Current Unix time in nanoseconds of the wall clock; 0 before 1970.
uint64_t wall_unix_ns();

// `<folder>/<label>.<pid>.<unix_ns>.<counter>.tmp`; `counter` is incremented
// once (its value before the increment is used).
std::filesystem::path temp_path_with_counter(const std::filesystem::path& folder, std::string_view label,
                                             uint64_t unix_ns, std::atomic<uint64_t>& counter);
// The same with the writer's own process-wide counter, starting at 0.
std::filesystem::path sibling_temp_path(const std::filesystem::path& folder, std::string_view label,
                                        uint64_t unix_ns);
// Removes from `folder`, on the first call for it and `label` in this process,
// the names of those two that crashed writes left (remove_stale_temporaries).
void remove_stale_state_temporaries(const std::filesystem::path& folder, std::string_view label);

// A state file written piece by piece: each piece goes to the temporary file as
// it is produced, so the whole content never has to sit in one buffer. The
// commit flushes the file and renames it over the target (plainly, or through
// durable_replace); until then the target keeps its old content, and a stream
// that is dropped or fails removes its temporary file. The first failure sticks:
// later writes do nothing and the commit reports it.
class StateFileStream {
 public:
  // Creates `temp` (exclusively, 0600, no link followed) for `target`.
  static std::optional<StateFileStream> create(std::filesystem::path temp, std::filesystem::path target,
                                               std::string* error);
  StateFileStream(StateFileStream&& other) noexcept;
  StateFileStream& operator=(StateFileStream&& other) noexcept;
  StateFileStream(const StateFileStream&) = delete;
  StateFileStream& operator=(const StateFileStream&) = delete;
  ~StateFileStream();

  // Appends `bytes` (or `pieces` in order, in as few system calls as they fit).
  // Returns the I/O text of the first failure.
  std::optional<std::string> write(std::string_view bytes);
  std::optional<std::string> write(std::span<const std::string_view> pieces);
  // Bytes written so far.
  std::uint64_t size() const { return written_; }
  // Starts writing the bytes written since the last call to disk without
  // waiting, so that the commit's flush overlaps with producing the rest.
  void start_writeback();
  // Flushes, runs `before_rename` (its text aborts), then renames over the
  // target: through durable_replace when `durable`, else by one rename and a
  // flush of the folder. A target this service did not make (a link, another
  // owner's or a group- or world-writable file: check_replaceable_target) is
  // kept aside first (keep_damaged_file_aside); its text when that fails. On
  // failure the temporary file is removed
  // and the target is left as it was (a failed folder flush after the rename
  // excepted, as durable_replace says). `flush` false (with `durable` false):
  // neither the file nor the folder is flushed, the rename alone replaces the
  // target (the caller makes it durable later, or needs it not to be).
  std::optional<std::string> commit(bool durable,
                                    const std::function<std::optional<std::string>()>& before_rename = {},
                                    bool flush = true);
  // Removes the temporary file and ends the stream without touching the target.
  void abandon();

 private:
  StateFileStream(int fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  std::optional<std::string> fail_with(std::string text);

  UniqueFd fd_;
  std::filesystem::path temp_, target_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
  std::optional<std::string> error_;
};

// Writes `bytes` to `temp` (created exclusively, 0600, no link followed),
// flushes it and renames it over `target`. On any failure the temporary file
// is removed and the target keeps its old content; the error is the I/O text.
// `before_rename`, when given, runs after the flush; its failure text aborts the
// write the same way. `flush` false: the same without flushing the file or its
// folder (StateFileStream::commit).
std::optional<std::string> replace_through_temp(
    const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view bytes,
    const std::function<std::optional<std::string>()>& before_rename = {}, bool flush = true);

// Creates `folder` and its missing ancestors (new ones 0700) as
// create_private_dirs does. Returns the failure's text.
std::optional<std::string> create_state_folders(const std::filesystem::path& folder);

// The target's parent folder, or none for "/" and the empty path.
std::optional<std::filesystem::path> state_file_parent(const std::filesystem::path& target);

// Replaces `target` by `bytes`: creates the parent chain, removes the label's
// leftovers of crashed writes there (remove_stale_state_temporaries), picks
// the temporary name from `label` and `unix_ns`, writes, syncs and renames. Fails with Io:
// "状态文件路径无父目录" for a target without a parent, else the I/O text.
std::optional<StateFileWriteError> write_state_file_atomically(const std::filesystem::path& target,
                                                               std::string_view bytes, std::string_view label,
                                                               uint64_t unix_ns);
// The first half of that write for content produced piece by piece: the
// parent chain and the temporary file, with the same failures. The caller
// writes and commits (not durable, as above).
std::optional<StateFileStream> open_state_file_stream(const std::filesystem::path& target, std::string_view label,
                                                      uint64_t unix_ns, StateFileWriteError* error);
std::optional<StateFileWriteError> write_state_file_atomically(const std::filesystem::path& target,
                                                               std::string_view bytes, std::string_view label);

// Cap of a state file whose reader names none: the largest store limit.
inline constexpr std::uint64_t kStateFileReadCap = 512u << 20;

// Reads `path` (read_data_file, at most `max_bytes`) as any JSON value: none
// when the file does not exist, else the value or a failure text (the I/O
// text, the refusal's text, or "<message> at line L column C").
struct OptionalJsonRead {
  bool found = false;
  std::optional<std::string> error;
};
OptionalJsonRead read_optional_json_file(const std::filesystem::path& path, nlohmann::json& out,
                                         std::uint64_t max_bytes = kStateFileReadCap);

// Before a write replaces a file the service cannot read (damaged, of the wrong
// shape, too large, or a name it may not replace: a link, a pipe, a folder,
// another user's file or one others may write), renames whatever is under the
// name (a link itself, never its target) to <stem>.corrupt-<ms>.json beside it
// (the next free <stem>.corrupt-<ms>.<n>.json when that is taken; a kept name
// is never replaced). Returns the failure text; `kept_as`, when given,
// receives the name it was kept under.
std::optional<std::string> keep_damaged_file_aside(const std::filesystem::path& path, int64_t now_ms,
                                                   std::filesystem::path* kept_as = nullptr);
// (The rename itself is move_name_aside, platform/private_files.hpp.)

// Before a rename onto `target`: a folder there, which the rename cannot
// replace, is moved aside (move_name_aside). Returns where it went (nothing
// when there was no folder), or the failure text of the move.
Result<std::optional<std::filesystem::path>> move_folder_aside_for_rename(const std::filesystem::path& target);

// Compact, key-ordered JSON of `value` written with the label "native_storage";
// a failure is the debug form of the error.
std::optional<std::string> write_native_storage_json(const std::filesystem::path& path,
                                                     const nlohmann::json& value);
std::optional<std::string> write_native_storage_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orv
