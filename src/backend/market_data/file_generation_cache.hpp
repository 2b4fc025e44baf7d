// Parse once per file generation: one process-wide table, keyed by decoder
// kind and path, holds the decoded form of each market file together with the
// identity of the file it came from (device, inode, size, modification time in
// ns). Every lookup stats the file; a changed identity (a file renamed in,
// rewritten or touched) decodes again, an unchanged one returns the kept form.
// A failed decode is kept too, so a broken file is not re-read on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.hpp"

namespace orv::market {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, ns since the Unix epoch
  bool regular = false;       // a regular file
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names (links followed), or the failure
// "stat {path} failed: {error}".
Result<FileIdentity> stat_file_identity(const std::filesystem::path& path);

// The kept decode of one file generation.
template <class T>
struct FileGeneration {
  FileIdentity identity;
  Result<T> value;  // the decoded form, or the decoder's failure
};

namespace detail {
using ErasedDecode =
    std::function<std::shared_ptr<const void>(const std::filesystem::path&, const FileIdentity&)>;
struct ErasedGeneration {
  FileIdentity identity;
  std::shared_ptr<const void> value;
};
Result<ErasedGeneration> erased_file_generation(const std::filesystem::path& path, std::string_view kind,
                                                const ErasedDecode& decode);
// The same with the identity the caller has just stat'ed.
ErasedGeneration erased_file_generation_at(const std::filesystem::path& path, const FileIdentity& identity,
                                           std::string_view kind, const ErasedDecode& decode);
}  // namespace detail

// Stats `path`; returns the kept generation when its identity is unchanged,
// else runs `decode(path)` (a Result<T>) and keeps what it gives. Fails only
// when the file cannot be stat'ed. Thread-safe; decoding runs outside the lock.
template <class T, class Decode>
Result<std::shared_ptr<const FileGeneration<T>>> load_file_generation(const std::filesystem::path& path,
                                                                      std::string_view kind, Decode&& decode) {
  auto erased = detail::erased_file_generation(
      path, kind, [&](const std::filesystem::path& p, const FileIdentity& identity) {
        return std::shared_ptr<const void>(
            std::make_shared<const FileGeneration<T>>(FileGeneration<T>{identity, decode(p)}));
      });
  if (!erased) return std::unexpected(std::move(erased.error()));
  return std::static_pointer_cast<const FileGeneration<T>>(erased->value);
}

// load_file_generation with the identity the caller has just taken with
// stat_file_identity (saves a second stat on hot paths).
template <class T, class Decode>
std::shared_ptr<const FileGeneration<T>> load_file_generation_at(const std::filesystem::path& path,
                                                                 const FileIdentity& identity, std::string_view kind,
                                                                 Decode&& decode) {
  auto erased = detail::erased_file_generation_at(
      path, identity, kind, [&](const std::filesystem::path& p, const FileIdentity& id) {
        return std::shared_ptr<const void>(std::make_shared<const FileGeneration<T>>(FileGeneration<T>{id, decode(p)}));
      });
  return std::static_pointer_cast<const FileGeneration<T>>(erased.value);
}

// Number of decodes run since the process started (for tests and logs).
std::uint64_t file_generation_decodes();
// Drops every kept generation (tests).
void clear_file_generations();

}  // namespace orv::market
