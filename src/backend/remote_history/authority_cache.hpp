// The signed futures authority on disk and in memory.
//
// Layout under <data>/market-data-cache/futures-authority-v2/: "current.json"
// and "previous.json" (canonical pointer files naming a manifest and its
// artifacts by ObjectRef), "objects/<sha256>" (one file per document, named by
// the lower-case digest of its bytes, never by its key) and "tmp-<pid>-<ns>"
// temporary files beside the file they replace. Nothing read from disk is
// used unchecked: a load re-checks every byte against its reference and runs
// the engine's signature verification with the keyring's keys again, unless
// this cache verified exactly those objects (same references) last time.
//
// The file operations expect the caller to hold the cache lock (lookup is the
// exception: it runs unlocked and any failure is a miss). Lock order: the
// cache lock, then the installed slot's write lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "authority_index_records.hpp"
#include "json_reader.hpp"
#include "platform/error.hpp"
#include "platform/guarded_mutex.hpp"
#include "signed_document.hpp"

namespace orv::remote {

struct AuthorityCacheError {
  enum class Kind { kIo, kJson, kTrust, kCore, kUnavailable };
  Kind kind = Kind::kIo;
  std::string text;

  // `Unavailable`, or the variant name with the quoted, escaped text:
  // Trust("authority_cache_pointer_invalid").
  std::string debug_text() const;
  friend bool operator==(const AuthorityCacheError&, const AuthorityCacheError&) = default;
};

template <class T>
using AuthorityCacheResult = std::expected<T, AuthorityCacheError>;

using SharedAuthority = std::shared_ptr<const cme::ResolvedAuthorityIndex>;

inline constexpr std::string_view kCachePointerSchema = "futures-authority-cache-v2";
inline constexpr std::string_view kCachedManifestKey = "client-v2/manifest.json";

struct CachePointer {
  std::string schema;
  cme::ObjectRef manifest;
  std::vector<cme::ObjectRef> artifacts;  // sorted by key
};

class AuthorityCache {
 public:
  AuthorityCache(std::filesystem::path root, cme::ExecutorKeySet keys);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path objects_dir() const { return root_ / "objects"; }
  const cme::ExecutorKeySet& keys() const { return keys_; }

  // The lock that serialises all file work on the folder.
  GuardedMutex<char>& cache_lock() { return cache_lock_; }

  // A handle to the installed authority (null when none); the read lock is
  // held only to copy the handle.
  SharedAuthority installed() const;
  // Replaces the installed authority under the write lock.
  void set_installed(SharedAuthority authority);

  // Writes a new temporary file (the seam tests use to make writes fail).
  std::function<Result<void>(const std::filesystem::path&, std::string_view)> temp_writer;

  // The authority the last verification of a load gave, when `pointer` names
  // exactly the objects it was verified from (manifest and artifacts, by key,
  // length and digest, in order); else null. Verification is a function of
  // those bytes and of the cache's keys alone.
  SharedAuthority verified_load_of(const CachePointer& pointer) const;
  // Remembers the outcome of verifying the objects `pointer` names.
  void remember_verified_load(const CachePointer& pointer, SharedAuthority authority);

 private:
  std::filesystem::path root_;
  cme::ExecutorKeySet keys_;
  GuardedMutex<char> cache_lock_;
  mutable std::shared_mutex installed_mutex_;
  SharedAuthority installed_;
  mutable std::mutex verified_mutex_;
  std::optional<CachePointer> verified_pointer_;
  SharedAuthority verified_;
};

// The cache folder below the application data folder.
std::filesystem::path authority_cache_root(const std::filesystem::path& app_data_dir);

// "objects/<sha256>" of the reference, or none when its sha256 is not 64
// lower-case hex characters (outside names never become paths otherwise).
std::optional<std::filesystem::path> authority_cache_object_path(const std::filesystem::path& root,
                                                                 const cme::ObjectRef& ref);

// The verified bytes, or Io / Trust("authority_cache_object_corrupt").
AuthorityCacheResult<std::string> authority_cache_read_object(const std::filesystem::path& root,
                                                              const cme::ObjectRef& ref);
// The reference with its verified bytes, or none for any failure.
std::optional<cme::DecodedArtifact> authority_cache_lookup_object(const std::filesystem::path& root,
                                                                  const cme::ObjectRef& ref);
// Stores `bytes` under the reference: Trust("authority_cache_object_identity_mismatch")
// when they do not match it; an intact existing file is kept, a damaged one is
// replaced through a temporary file; Io on a file failure (the temporary file
// is removed on every failure).
AuthorityCacheResult<void> authority_cache_install_object(AuthorityCache& cache, const cme::ObjectRef& ref,
                                                          std::string_view bytes);

// Canonical bytes: compact, members in byte order, the canonical escapes.
std::string write_cache_pointer(const CachePointer& pointer);
// Strict: exactly the three members (object or 3-element array), each
// ObjectRef strict too; white space around the value only.
cme::Result<CachePointer> read_cache_pointer(std::string_view bytes);

// Reads, checks (schema, canonical bytes), reads every object and verifies
// the manifest with the cache's keys. Io, Json, Trust or Core. Every byte is
// read and matched against its reference on each load; when the pointer
// names exactly the objects of the last verified load, their verified
// authority is answered again instead of verifying the same bytes twice.
AuthorityCacheResult<SharedAuthority> authority_cache_load_pointer(AuthorityCache& cache, std::string_view name);

// The old "current.json" (when readable) to "previous.json", then the new
// bytes to "current.json", each through a temporary file and durable_replace.
AuthorityCacheResult<void> authority_cache_rotate_pointer(AuthorityCache& cache, std::string_view pointer_bytes);

// Removes unreferenced regular files of 64-byte names from "objects/" and
// regular "tmp-" files older than one hour from the root and "objects/";
// everything else stays. The first failure ends the pass silently.
void authority_cache_prune(AuthorityCache& cache);
// The same with the clock given (tests).
void authority_cache_prune_at(AuthorityCache& cache, std::filesystem::file_time_type now);

// "tmp-<pid>-<ns since 1970>" beside `target`.
std::filesystem::path authority_cache_temp_path(const std::filesystem::path& target);
// Creates the file exclusively (0600, no link followed), writes and syncs it;
// Io on failure (nothing is left behind).
AuthorityCacheResult<void> authority_cache_write_temp(const AuthorityCache& cache, const std::filesystem::path& path,
                                                      std::string_view bytes);

// Creates the root and "objects/" (0700) when missing.
AuthorityCacheResult<void> authority_cache_create_dirs(const AuthorityCache& cache);

// Installs a verified generation (manifest bytes, artifacts, the engine's
// index): objects, canonical pointer, rotation, installed slot, prune. The
// caller holds the cache lock.
AuthorityCacheResult<void> authority_cache_install_generation(AuthorityCache& cache, std::string_view manifest,
                                                              const std::vector<cme::DecodedArtifact>& artifacts,
                                                              SharedAuthority authority);

// The loader of the boot and the futures routes: Unavailable without keys;
// under the cache lock (Io("cache_lock_poisoned")) "current.json", else
// "previous.json" (whose error is the result); on success the installed slot.
AuthorityCacheResult<SharedAuthority> load_cached_futures_authority(AuthorityCache& cache);

}  // namespace orv::remote
