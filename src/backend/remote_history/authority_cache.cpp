/*
 * Keeps signed authority generations on disk and hands out the one in use. Each object is stored
 * under its SHA-256, and two small pointer files, current.json and previous.json, name the
 * manifest and artifacts that form a generation. An install writes the objects first, then the
 * pointers, then publishes the authority in memory and prunes what no pointer names. A load reads
 * everything back, checks each object against its reference and verifies the manifest with the
 * configured keys, falling back to the previous pointer if the current one fails.
 */
#include "backend/remote_history/authority_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "authority/manifest_verification.hpp"
#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "canonical_json.hpp"
#include "json_value.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"
#include "record_codec.hpp"

namespace orv::remote {
namespace fs = std::filesystem;

namespace {

AuthorityCacheError authority_error(AuthorityCacheError::Kind kind, std::string text) {
  return AuthorityCacheError{kind, std::move(text)};
}
std::unexpected<AuthorityCacheError> authority_io(std::string text) {
  return std::unexpected(authority_error(AuthorityCacheError::Kind::kIo, std::move(text)));
}
std::unexpected<AuthorityCacheError> authority_trust(std::string text) {
  return std::unexpected(authority_error(AuthorityCacheError::Kind::kTrust, std::move(text)));
}

std::string_view authority_cache_bytes_view(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

using AuthorityObjectRefCodec = cme::codec::Rec<cme::ObjectRef, cme::parse_object_ref, cme::write_object_ref>;

// The key names have to agree with write_cache_pointer, because a load writes the parsed pointer
// again and demands identical bytes.
constexpr auto kCachePointerTable = cme::codec::table<CachePointer>(
    "struct CachePointer", cme::codec::TableOptions{true, false},
    cme::codec::field<cme::codec::Text>("schema", &CachePointer::schema),
    cme::codec::field<AuthorityObjectRefCodec>("manifest", &CachePointer::manifest),
    cme::codec::field<cme::codec::List<AuthorityObjectRefCodec>>("artifacts", &CachePointer::artifacts));

bool authority_bytes_match(const cme::ObjectRef& ref, std::string_view bytes) {
  // The size is compared first, so a truncated object is refused without hashing it.
  return bytes.size() == ref.bytes && cme::sha256_hex(bytes) == ref.sha256;
}

}  // namespace

std::string AuthorityCacheError::debug_text() const {
  // Indexed by the numeric value of kind, so the order must follow the enum.
  static constexpr std::string_view kNames[] = {"Io", "Json", "Trust", "Core", "Unavailable"};
  std::string out(kNames[static_cast<int>(kind)]);
  if (kind == Kind::kUnavailable) return out;
  out += '(';
  out += debug_quoted(text);
  out += ')';
  return out;
}

AuthorityCache::AuthorityCache(fs::path root, cme::ExecutorKeySet keys)
    : root_(std::move(root)), keys_(std::move(keys)) {}

SharedAuthority AuthorityCache::installed() const {
  std::shared_lock lock(installed_mutex_);
  // Returns a copy of the shared pointer, so a reader keeps its authority alive even if another is
  // installed meanwhile, and the lock is held just for the copy.
  return installed_;
}

void AuthorityCache::set_installed(SharedAuthority authority) {
  std::unique_lock lock(installed_mutex_);
  installed_ = std::move(authority);
}

// Remembers a single load. The artifacts are compared in order, which works because installs sort
// them; the schema is left out because the load has checked it by then.
SharedAuthority AuthorityCache::verified_load_of(const CachePointer& pointer) const {
  std::lock_guard lock(verified_mutex_);
  if (!verified_pointer_ || !(verified_pointer_->manifest == pointer.manifest) ||
      verified_pointer_->artifacts != pointer.artifacts)
    return nullptr;
  return verified_;
}

void AuthorityCache::remember_verified_load(const CachePointer& pointer, SharedAuthority authority) {
  std::lock_guard lock(verified_mutex_);
  // Both members change under one lock, so a reader cannot pair a new pointer with an old
  // authority.
  verified_pointer_ = pointer;
  verified_ = std::move(authority);
}

fs::path authority_cache_root(const fs::path& app_data_dir) {
  return app_data_dir / "market-data-cache" / "futures-authority-v2";
}

std::optional<fs::path> authority_cache_object_path(const fs::path& root, const cme::ObjectRef& ref) {
  // The hash becomes a file name, so anything but lowercase hex is refused before it can act as a
  // path.
  if (!cme::is_lower_hex_sha256(ref.sha256)) return std::nullopt;
  return root / "objects" / ref.sha256;
}

AuthorityCacheResult<std::string> authority_cache_read_object(const fs::path& root, const cme::ObjectRef& ref) {
  auto path = authority_cache_object_path(root, ref);
  if (!path) return authority_trust("authority_cache_object_corrupt");
  auto bytes = read_data_file(*path, kBulkFileReadCap);
  if (!bytes) return authority_io(bytes.error().message);
  // Wrong content is a kTrust error and an unreadable file a kIo error.
  // authority_cache_install_object relies on this difference to decide whether it may overwrite.
  if (!authority_bytes_match(ref, *bytes)) return authority_trust("authority_cache_object_corrupt");
  return std::move(*bytes);
}

std::optional<cme::DecodedArtifact> authority_cache_lookup_object(const fs::path& root, const cme::ObjectRef& ref) {
  auto bytes = authority_cache_read_object(root, ref);
  // Missing, unreadable and damaged objects all count as a plain miss.
  if (!bytes) return std::nullopt;
  return cme::DecodedArtifact{ref, std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

fs::path authority_cache_temp_path(const fs::path& target) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The temporary file sits next to its target, so the later rename stays within one folder.
  // Process id 812 at nanosecond 5 gives "tmp-812-5"; the "tmp-" prefix is what the prune looks
  // for.
  return target.parent_path() /
         ("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : static_cast<long long>(ns)));
}

AuthorityCacheResult<void> authority_cache_write_temp(const AuthorityCache& cache, const fs::path& path,
                                                      std::string_view bytes) {
  Result<void> written =
      cache.temp_writer ? cache.temp_writer(path, bytes) : write_new_private_file(path, bytes, /*sync=*/true);
  if (!written) {
    (void)remove_private_name(path);  // a writer that left a partial file behind
    return authority_io(written.error().message);
  }
  return {};
}

AuthorityCacheResult<void> authority_cache_install_object(AuthorityCache& cache, const cme::ObjectRef& ref,
                                                          std::string_view bytes) {
  // Checked before the disk is touched, so bytes that do not fit their reference are not stored
  // under its hash.
  if (!authority_bytes_match(ref, bytes)) return authority_trust("authority_cache_object_identity_mismatch");
  auto target = authority_cache_object_path(cache.root(), ref);
  if (!target) return authority_trust("authority_cache_object_identity_mismatch");
  std::error_code ec;
  if (fs::exists(*target, ec)) {
    auto existing = authority_cache_read_object(cache.root(), ref);
    // An intact copy is already there, so installing the same object again writes nothing.
    if (existing) return {};
    // A damaged file is replaced by the verified bytes below; a file that
    // cannot be read at all is reported.
    if (existing.error().kind != AuthorityCacheError::Kind::kTrust) return std::unexpected(existing.error());
  }
  const fs::path temp = authority_cache_temp_path(*target);
  if (auto st = authority_cache_write_temp(cache, temp, bytes); !st) return st;
  if (auto moved = rename_private_name(temp, *target); !moved) {
    const std::string reason = moved.error().message;
    (void)remove_private_name(temp);
    // The rename failed but the target exists, perhaps put there by another writer. It is accepted
    // only if its bytes match the reference.
    if (fs::exists(*target, ec)) {
      auto raced = authority_cache_read_object(cache.root(), ref);
      if (!raced) return std::unexpected(raced.error());
      return {};
    }
    return authority_io(reason);
  }
  (void)sync_directory(target->parent_path());
  return {};
}

// The output is also the yardstick for loading: if it changes for the same pointer, files already
// on disk are refused as authority_cache_pointer_invalid.
std::string write_cache_pointer(const CachePointer& pointer) {
  cme::JsonValue object = cme::JsonValue::object();
  object.set("schema", pointer.schema);
  object.set("manifest", cme::write_object_ref(pointer.manifest));
  cme::JsonValue list = cme::JsonValue::array();
  for (const auto& ref : pointer.artifacts) list.push_back(cme::write_object_ref(ref));
  object.set("artifacts", std::move(list));
  return cme::write_canonical_json(object);
}

cme::Result<CachePointer> read_cache_pointer(std::string_view bytes) {
  auto doc = cme::JsonDocument::parse(bytes, cme::JsonSource::kDocument);
  if (!doc) return std::unexpected(doc.error());
  return cme::codec::read_with(kCachePointerTable, doc->root());
}

AuthorityCacheResult<SharedAuthority> authority_cache_load_pointer(AuthorityCache& cache, std::string_view name) {
  auto bytes = read_data_file(cache.root() / std::string(name));
  if (!bytes) return authority_io(bytes.error().message);
  auto pointer = read_cache_pointer(*bytes);
  if (!pointer)
    return std::unexpected(authority_error(AuthorityCacheError::Kind::kJson,
                                           pointer.error().detail.empty() ? pointer.error().code : pointer.error().detail));
  if (pointer->schema != kCachePointerSchema) return authority_trust("authority_cache_pointer_invalid");
  // Only the canonical form is accepted: a pointer with extra blanks or reordered keys is refused
  // even though it parses.
  if (write_cache_pointer(*pointer) != *bytes) return authority_trust("authority_cache_pointer_invalid");
  auto manifest = authority_cache_read_object(cache.root(), pointer->manifest);
  if (!manifest) return std::unexpected(manifest.error());
  std::vector<std::string> objects;
  objects.reserve(pointer->artifacts.size());
  // Every object is read and checked even when the remembered load will be used, so damage on disk
  // still shows up as an error.
  for (const auto& ref : pointer->artifacts) {
    auto object = authority_cache_read_object(cache.root(), ref);
    if (!object) return std::unexpected(object.error());
    objects.push_back(std::move(*object));
  }
  // The bytes match their references, so equal references mean equal bytes.
  if (SharedAuthority same = cache.verified_load_of(*pointer)) return same;
  std::vector<cme::DecodedArtifact> artifacts;
  artifacts.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i)
    artifacts.push_back(cme::DecodedArtifact{pointer->artifacts[i],
                                             std::vector<std::uint8_t>(objects[i].begin(), objects[i].end())});
  // Every object was just matched against its reference: not hashed again.
  auto verified = cme::verify_market_manifest_of_checked_artifacts(*manifest, artifacts, cache.keys());
  if (!verified)
    return std::unexpected(authority_error(AuthorityCacheError::Kind::kCore, cme::render_authority_error(verified.error())));
  auto authority = std::make_shared<const cme::ResolvedAuthorityIndex>(std::move(*verified));
  // Reached after verification has succeeded, so a failed load does not displace the remembered
  // one.
  cache.remember_verified_load(*pointer, authority);
  return authority;
}

namespace {

AuthorityCacheResult<void> authority_replace_pointer(AuthorityCache& cache, const fs::path& target,
                                                     std::string_view bytes) {
  const fs::path temp = authority_cache_temp_path(target);
  // The new bytes are complete in a temporary file before the pointer is replaced, so a failed
  // write leaves the old pointer untouched.
  if (auto st = authority_cache_write_temp(cache, temp, bytes); !st) return st;
  if (auto replaced = durable_replace(temp, target); !replaced) {
    (void)remove_private_name(temp);
    return authority_io(replaced.error().message);
  }
  return {};
}

}  // namespace

// Saves the current pointer as previous before replacing it. With A current and Z previous,
// installing B passes through A and A to B and A, so a stop between the two steps still leaves
// current.json naming A. If current.json cannot be read, previous.json is left as it is.
AuthorityCacheResult<void> authority_cache_rotate_pointer(AuthorityCache& cache, std::string_view pointer_bytes) {
  if (auto current = read_data_file(cache.root() / "current.json")) {
    if (auto st = authority_replace_pointer(cache, cache.root() / "previous.json", *current); !st) return st;
  }
  return authority_replace_pointer(cache, cache.root() / "current.json", pointer_bytes);
}

void authority_cache_prune(AuthorityCache& cache) { authority_cache_prune_at(cache, fs::file_time_type::clock::now()); }

void authority_cache_prune_at(AuthorityCache& cache, fs::file_time_type now) {
  // Collects the hashes both pointers name. A pointer that cannot be read or parsed adds nothing,
  // so its objects are not protected by it.
  std::set<std::string, std::less<>> keep;
  for (const char* name : {"current.json", "previous.json"}) {
    auto bytes = read_data_file(cache.root() / name);
    if (!bytes) continue;
    auto pointer = read_cache_pointer(*bytes);
    if (!pointer) continue;
    keep.insert(pointer->manifest.sha256);
    for (const auto& ref : pointer->artifacts) keep.insert(ref.sha256);
  }
  // The hour of grace protects temporary files that are still being written: one changed 30
  // minutes ago stays, one changed 61 minutes ago goes.
  const auto stale_before = now - std::chrono::hours(1);
  // The listing refuses a folder that is a link, so nothing outside the cache is removed.
  auto sweep = [&](const fs::path& dir, bool objects) -> bool {
    auto entries = list_private_folder(dir);
    if (!entries) return false;
    for (const FolderEntry& entry : *entries) {
      if (!entry.info.regular()) continue;
      const std::string& name = entry.name;
      bool remove = false;
      // Only names as long as a SHA-256 in hex are candidates; other files in the folder are left
      // alone.
      if (objects && name.size() == 64 && !keep.contains(name)) remove = true;
      // Overrides the result above, so for a temporary file its age alone decides, whatever the
      // length of its name.
      if (name.starts_with("tmp-")) remove = entry.info.modified < stale_before;
      if (remove && !remove_private_name(dir / name)) return false;
    }
    return true;
  };
  // The root is swept for old temporary files only, and just when the objects sweep ran to its end
  // without a failure.
  if (sweep(cache.objects_dir(), true)) sweep(cache.root(), false);
}

AuthorityCacheResult<void> authority_cache_create_dirs(const AuthorityCache& cache) {
  if (auto st = create_private_dirs(cache.objects_dir()); !st) return authority_io(st.error().message);
  return {};
}

AuthorityCacheResult<void> authority_cache_install_generation(AuthorityCache& cache, std::string_view manifest,
                                                              const std::vector<cme::DecodedArtifact>& artifacts,
                                                              SharedAuthority authority) {
  if (auto st = authority_cache_create_dirs(cache); !st) return st;
  // Size and hash come from the bytes themselves, so the manifest is stored and checked like any
  // artifact.
  cme::ObjectRef manifest_ref{std::string(kCachedManifestKey), manifest.size(), cme::sha256_hex(manifest)};
  if (auto st = authority_cache_install_object(cache, manifest_ref, manifest); !st) return st;
  CachePointer pointer{std::string(kCachePointerSchema), manifest_ref, {}};
  for (const auto& a : artifacts) {
    if (auto st = authority_cache_install_object(cache, a.reference, authority_cache_bytes_view(a.bytes)); !st)
      return st;
    pointer.artifacts.push_back(a.reference);
  }
  // Sorting by key makes the pointer independent of the order the artifacts arrive in, so the same
  // set gives the same bytes and can match the remembered load.
  std::sort(pointer.artifacts.begin(), pointer.artifacts.end(),
            [](const cme::ObjectRef& a, const cme::ObjectRef& b) { return a.key < b.key; });
  // The pointer comes after every object it names; a failure before this point leaves the old
  // generation in force.
  if (auto st = authority_cache_rotate_pointer(cache, write_cache_pointer(pointer)); !st) return st;
  // Readers see the new authority only once it is on disk. The prune must follow the rotation,
  // since it reads the pointers to learn what to keep; its failures do not fail the install.
  cache.set_installed(std::move(authority));
  authority_cache_prune(cache);
  return {};
}

AuthorityCacheResult<SharedAuthority> load_cached_futures_authority(AuthorityCache& cache) {
  // Without keys nothing could be verified, so this ends before the lock or the disk is touched.
  if (cache.keys().empty())
    return std::unexpected(AuthorityCacheError{AuthorityCacheError::Kind::kUnavailable, {}});
  auto lock = cache.cache_lock().lock();
  if (!lock) return authority_io("cache_lock_poisoned");
  auto loaded = authority_cache_load_pointer(cache, "current.json");
  // Any failure of the current pointer leads here. If both fail, the caller gets the error of
  // previous.json.
  if (!loaded) loaded = authority_cache_load_pointer(cache, "previous.json");
  if (!loaded) return std::unexpected(loaded.error());
  cache.set_installed(*loaded);
  return *loaded;
}

}  // namespace orv::remote
