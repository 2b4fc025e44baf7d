#include "backend/cloud_sync/pending_sync.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "backend/account/account_relay.hpp"
#include "backend/account/account_session.hpp"
#include "backend/cloud_sync/account_state_files.hpp"
#include "backend/cloud_sync/sync_json_probe.hpp"
#include "backend/cloud_sync/sync_relay.hpp"
#include "backend/core/state.hpp"
#include "platform/async_mutex.hpp"
#include "platform/json_compact.hpp"
#include "platform/json_document.hpp"
#include "platform/json_pretty.hpp"
#include "platform/kept_file_id.hpp"
#include "platform/private_names.hpp"

namespace orv::cloud_sync {
namespace {

constexpr std::size_t kPendingRecordLimit = 536'870'912;
constexpr std::size_t kPendingClearLimit = 4096;
constexpr uint64_t kPendingMaxVersion = 9'007'199'254'740'991;  // 2^53 - 1
// Records nest at most as deep as the stores' documents: a record is written
// and compared through recursive value code, which a deeper one would overflow.
constexpr std::size_t kRecordMaxDepth = kJsonDocumentMaxDepth;

// The process's outbox lock, taken before sync.lock: a waiting request holds
// no thread, and requests are served in arrival order.
AsyncMutex& pending_sync_outbox_mutex() {
  static AsyncMutex* mutex = new AsyncMutex();
  return *mutex;
}

http::Response pending_sync_coded(unsigned status, std::string_view code) {
  return account::account_json_reply(status, {{"s", "error"}, {"code", std::string(code)}});
}

bool pending_profile_id_valid(std::string_view id) {
  if (id.size() < 5 || id.size() > 124 || !id.starts_with("usr_")) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// --- record checks, on the members read by the probe ---------------------------

enum PendingProbe : std::size_t {
  kPpSchema, kPpProfile, kPpBucket, kPpEnvelope, kPpBaseVersion, kPpBaseline, kPpBaselineVersion,
  kPpBaselineProfile, kPpBaselineBucket, kPpBaselineEnvelope, kPpBaselineMissing, kPpRevision,
  kPpExpectedRevision, kPpCount
};
constexpr std::array<std::string_view, kPpCount> kPendingPaths = {
    "/schema_version",      "/profile_id",        "/bucket",           "/envelope",
    "/base_version",        "/baseline",          "/baseline/version", "/baseline/profile_id",
    "/baseline/bucket",     "/baseline/envelope", "/baseline_missing", "/revision",
    "/expected_revision"};

enum BaselineProbe : std::size_t { kBpSchema, kBpProfile, kBpBucket, kBpVersion, kBpEnvelope, kBpCount };
constexpr std::array<std::string_view, kBpCount> kBaselinePaths = {"/schema_version", "/profile_id", "/bucket",
                                                                   "/version", "/envelope"};

using PendingMembers = std::vector<JsonProbeValue>;

bool validate_pending_record(const PendingMembers& m, std::string_view profile, std::string_view bucket) {
  if (!(m[kPpSchema].is_unsigned() && m[kPpSchema].number == 1) || !m[kPpProfile].is_text(profile) ||
      !m[kPpBucket].is_text(bucket) || !m[kPpEnvelope].is_object()) {
    return false;
  }
  if (!m[kPpBaseVersion].is_unsigned() || m[kPpBaseVersion].number > kPendingMaxVersion) return false;
  const uint64_t base = m[kPpBaseVersion].number;
  const JsonProbeValue& baseline = m[kPpBaseline];
  if (baseline.kind == JsonProbeValue::Kind::kNull) {
    if (base == 0) return true;
    return m[kPpBaselineMissing].kind == JsonProbeValue::Kind::kBool && m[kPpBaselineMissing].flag;
  }
  if (!baseline.is_object() || base == 0) return false;
  return m[kPpBaselineVersion].is_unsigned() && m[kPpBaselineVersion].number == base &&
         m[kPpBaselineProfile].is_text(profile) && m[kPpBaselineBucket].is_text(bucket) &&
         m[kPpBaselineEnvelope].is_object();
}

bool validate_baseline_record(const PendingMembers& m, std::string_view profile, std::string_view bucket) {
  return m[kBpSchema].is_unsigned() && m[kBpSchema].number == 1 && m[kBpProfile].is_text(profile) &&
         m[kBpBucket].is_text(bucket) && m[kBpVersion].is_unsigned() && m[kBpVersion].number >= 1 &&
         m[kBpVersion].number <= kPendingMaxVersion && m[kBpEnvelope].is_object();
}

// --- the records this process wrote --------------------------------------------
//
// After a verified write the members of the stored record are known (the
// body's, with the new revision), so a later read of the same file takes them
// instead of probing its bytes again; the bytes are still read, and checked as
// before. A kept entry counts only while the file is the one written: same
// device, inode, size, modification and change times before and after the
// read. A write whose time the file clock had not yet passed is compared by
// content once, so a rewrite in the same clock tick is never taken for ours.
// Anything else probes the bytes as before.

struct KeptRecord {
  KeptFileId id;
  PendingMembers members;
  std::optional<std::string> compare_text;  // written before the file clock moved on
};

// Kept records by file path; one per profile and bucket in use, a few dozen
// at most (each a handful of short members).
constexpr std::size_t kKeptRecordsMax = 64;
struct KeptRecords {
  std::mutex mutex;
  std::map<std::string, KeptRecord> by_path;
};

KeptRecords& kept_records() {
  static KeptRecords* kept = new KeptRecords();
  return *kept;
}

void forget_kept_record(const std::filesystem::path& path) {
  KeptRecords& kept = kept_records();
  std::lock_guard lock(kept.mutex);
  kept.by_path.erase(path.string());
}

// Keeps `members` for the file at `path`, whose identity `id` was taken, and
// `passed` checked, before the read that showed it holds `text`.
void keep_record(const std::filesystem::path& path, const KeptFileId& id, bool passed, std::string_view text,
                 PendingMembers members) {
  KeptRecord record{id, std::move(members), std::nullopt};
  if (!passed) record.compare_text.emplace(text);
  KeptRecords& kept = kept_records();
  std::lock_guard lock(kept.mutex);
  if (kept.by_path.size() >= kKeptRecordsMax && !kept.by_path.contains(path.string())) {
    kept.by_path.erase(kept.by_path.begin());
  }
  kept.by_path.insert_or_assign(path.string(), std::move(record));
}

// The kept members of the file at `path` when it was `before` ahead of the
// read that gave `bytes`, is still so, and is the file this process wrote.
bool recall_record(const std::filesystem::path& path, const std::optional<KeptFileId>& before,
                   std::string_view bytes, PendingMembers& members) {
  if (!before || static_cast<std::size_t>(before->size) != bytes.size()) return false;
  KeptRecords& kept = kept_records();
  std::lock_guard lock(kept.mutex);
  auto it = kept.by_path.find(path.string());
  if (it == kept.by_path.end() || !(it->second.id == *before) || kept_file_id(path) != before) return false;
  KeptRecord& record = it->second;
  if (record.compare_text) {
    if (*record.compare_text != bytes) {
      kept.by_path.erase(it);
      return false;
    }
    if (kept_file_time_passed(record.id)) record.compare_text.reset();
  }
  members = record.members;
  return true;
}

// A stored record: absent, its bytes and members, or a failed read (a guarded
// read failure, not JSON, or not a valid record).
struct PendingStored {
  bool failed = false;
  std::optional<std::string> bytes;
  PendingMembers members;
};

PendingStored read_pending_record(const std::filesystem::path& path, std::string_view profile,
                                  std::string_view bucket) {
  PendingStored out;
  const auto before = kept_file_id(path);
  auto read = read_account_state_file(path, "pending_sync", false);
  if (!read) return {true};
  if (!*read) return out;
  out.bytes = std::move(**read);
  const bool probed = recall_record(path, before, *out.bytes, out.members) ||
                      probe_json_members(*out.bytes, kPendingPaths, out.members, kRecordMaxDepth);
  out.failed = !probed || !validate_pending_record(out.members, profile, bucket) ||
               !out.members[kPpRevision].is_string();
  return out;
}

PendingStored read_baseline_record(const std::filesystem::path& path, std::string_view profile,
                                   std::string_view bucket) {
  PendingStored out;
  const auto before = kept_file_id(path);
  auto read = read_account_state_file(path, "sync_baseline", true);
  if (!read) return {true};
  if (!*read) return out;
  out.bytes = std::move(**read);
  const bool probed = recall_record(path, before, *out.bytes, out.members) ||
                      probe_json_members(*out.bytes, kBaselinePaths, out.members, kRecordMaxDepth);
  out.failed = !probed || !validate_baseline_record(out.members, profile, bucket);
  return out;
}

// A stored record's text for a reply, "null" when absent or unreadable.
std::string_view pending_text_or_null(const PendingStored& stored) {
  return !stored.failed && stored.bytes ? std::string_view(*stored.bytes) : std::string_view("null");
}

// The written bytes read back through the guarded read; when they match,
// `members` (the written record's) are kept for the file.
bool pending_read_back_matches(const std::filesystem::path& path, std::string_view written, bool bounded,
                               PendingMembers members) {
  const auto id = kept_file_id(path);
  const bool passed = id && kept_file_time_passed(*id);
  auto read = read_account_state_file(path, bounded ? "sync_baseline" : "pending_sync", bounded);
  if (!read || !*read || **read != written) return false;
  if (id) keep_record(path, *id, passed, written, std::move(members));
  return true;
}

std::string pending_new_revision() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out(24, 'A');
  for (char& c : out) c = kChars[pick(rng)];
  return out;
}

// The edit that turns a pending record body into its stored form: any
// expected_revision left out, the new revision set.
class PendingRevisionEdit {
 public:
  explicit PendingRevisionEdit(const std::string& revision)
      : revision_json_(nlohmann::json(revision).dump()), add_{{{"revision", revision_json_}}} {}
  PendingRevisionEdit(const PendingRevisionEdit&) = delete;
  PendingRevisionEdit& operator=(const PendingRevisionEdit&) = delete;
  JsonTopLevelEdit edit() const { return {{}, kDrop, add_}; }

 private:
  static constexpr std::string_view kDrop[] = {"expected_revision", "revision"};
  std::string revision_json_;
  std::array<std::pair<std::string_view, std::string_view>, 1> add_;
};

// Appends to `out` the compact text of a checked record body, members in byte
// order, with `edit` applied: the bytes the generic writer gives for the
// parsed value. Straight from the bytes; a body whose member order would take
// that pass too many moves goes through the pretty writer (which orders the
// members without moving text), its white space left out, and the edit is
// applied to that ordered text. Work and memory stay a small factor of the
// body. False, `out` unchanged, for a text neither pass takes.
bool canonical_record_text(std::string_view body, const JsonTopLevelEdit& edit, std::string& out) {
  out.reserve(out.size() + body.size() + 64);
  if (compact_json_text(body, out, edit, SIZE_MAX)) return true;
  std::string ordered;
  ordered.reserve(body.size());
  bool in_string = false;
  bool escaped = false;
  const bool written = write_pretty_json_text(
      body,
      [&](std::string_view piece) {
        std::size_t run = 0;  // start of the bytes kept since the last white space
        for (std::size_t i = 0; i < piece.size(); ++i) {
          const char c = piece[i];
          if (in_string) {
            if (escaped) {
              escaped = false;
            } else if (c == '\\') {
              escaped = true;
            } else if (c == '"') {
              in_string = false;
            }
          } else if (c == ' ' || c == '\n') {
            ordered.append(piece.substr(run, i - run));
            run = i + 1;
          } else if (c == '"') {
            in_string = true;
          }
        }
        ordered.append(piece.substr(run));
        return true;
      },
      kRecordMaxDepth);
  if (!written) return false;
  if (edit.keep.empty() && edit.drop.empty() && edit.add.empty()) {
    out.append(ordered);
    return true;
  }
  // Only the top-level object is rewritten now: its members are in order.
  return compact_json_text(ordered, out, edit, SIZE_MAX);
}

// The stored form of a checked record body: compact, members in byte order;
// with `revision`, any expected_revision left out and the new revision set.
std::string pending_record_text(std::string_view body, const std::optional<std::string>& revision) {
  std::optional<PendingRevisionEdit> revision_edit;
  JsonTopLevelEdit edit;
  if (revision) edit = revision_edit.emplace(*revision).edit();
  std::string text;
  if (canonical_record_text(body, edit, text)) return text;
  // No checked body comes here; the generic value is the last resort.
  nlohmann::json record = nlohmann::json::parse(body, nullptr, false);
  if (revision) {
    record.erase("expected_revision");
    record["revision"] = *revision;
  }
  return record.dump();
}

bool number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The end of the quoted string starting at `at`.
std::size_t string_token_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Whether two texts in the stored form hold equal values as the generic value
// compares them. Both have their members in the same order, so they are walked
// side by side: strings, names and the rest byte for byte (the form writes
// each string one way), numbers by value across kinds (1 equals 1.0).
bool canonical_texts_equal(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char x = a[i];
    const char y = b[j];
    const bool x_number = x == '-' || (x >= '0' && x <= '9');
    const bool y_number = y == '-' || (y >= '0' && y <= '9');
    if (x_number && y_number) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && number_byte(a[ie])) ++ie;
      while (je < b.size() && number_byte(b[je])) ++je;
      const std::string_view tx = a.substr(i, ie - i);
      const std::string_view ty = b.substr(j, je - j);
      if (tx != ty && nlohmann::json::parse(tx, nullptr, false) != nlohmann::json::parse(ty, nullptr, false)) {
        return false;
      }
      i = ie;
      j = je;
      continue;
    }
    if (x != y) return false;
    if (x == '"') {
      const std::size_t ie = string_token_end(a, i);
      const std::size_t je = string_token_end(b, j);
      if (a.substr(i, ie - i) != b.substr(j, je - j)) return false;
      i = ie;
      j = je;
      continue;
    }
    ++i;
    ++j;
  }
  return i == a.size() && j == b.size();
}

// Whether two checked records are equal as JSON values, compared through
// their stored forms rather than two generic values.
bool records_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string a_text;
  std::string b_text;
  if (canonical_record_text(a, {}, a_text) && canonical_record_text(b, {}, b_text)) {
    return canonical_texts_equal(a_text, b_text);
  }
  // No checked record comes here; the generic values are the last resort.
  return nlohmann::json::parse(a, nullptr, false) == nlohmann::json::parse(b, nullptr, false);
}

// What a request brings to the locked part.
struct PendingJob {
  PendingSyncRoute route;
  std::string profile, bucket;
  bool current_only = false;
  std::string record;                // PUT pending, PUT baseline: the body as received
  PendingMembers members;            // PUT pending, PUT baseline: the body's probed members
  std::string revision;              // PUT pending: the revision the record will carry
  std::optional<std::string> text;   // PUT pending: its stored form, when written in the body's check
  std::optional<std::string> expected_revision;  // PUT pending; none: null
  std::string clear_revision;        // DELETE pending
  uint64_t baseline_version = 0;     // PUT baseline
};

bool pending_route_is_baseline(PendingSyncRoute r) {
  return r == PendingSyncRoute::kGetBaseline || r == PendingSyncRoute::kPutBaseline ||
         r == PendingSyncRoute::kDeleteBaseline;
}

http::Response pending_get(const std::filesystem::path& data, const PendingJob& job) {
  const auto [current, previous] = pending_file_paths(data, job.profile, job.bucket);
  PendingStored stored = read_pending_record(current, job.profile, job.bucket);
  if (stored.failed) return pending_sync_coded(500, "pending_sync_read_failed");
  PendingStored recovery = read_pending_record(previous, job.profile, job.bucket);
  http::Response reply;
  reply.headers.set("content-type", "application/json");
  reply.headers.set("cache-control", "no-store");
  std::string& body = reply.body;
  body.append(R"({"pending":)").append(pending_text_or_null(stored));
  if (!job.current_only) body.append(R"(,"recovery":)").append(pending_text_or_null(recovery));
  if (recovery.failed) body.append(R"(,"recovery_error":"pending_sync_recovery_read_failed")");
  body.append(R"(,"s":"ok"})");
  return reply;
}

http::Response pending_put(const std::filesystem::path& data, const PendingJob& job) {
  const auto [current, previous] = pending_file_paths(data, job.profile, job.bucket);
  PendingStored stored = read_pending_record(current, job.profile, job.bucket);
  if (stored.failed) return pending_sync_coded(500, "pending_sync_read_failed");
  const bool matches = stored.bytes ? job.expected_revision && *job.expected_revision == stored.members[kPpRevision].text
                                    : !job.expected_revision;
  if (!matches) return pending_sync_coded(409, "pending_sync_revision_conflict");
  const std::string& revision = job.revision;
  std::string parsed_text;
  const std::string& text = job.text ? *job.text : (parsed_text = pending_record_text(job.record, revision));
  if (text.size() > kPendingRecordLimit) return pending_sync_coded(413, "pending_sync_too_large");
  // The stored file is already the record's compact form.
  if (stored.bytes && !write_account_state_file(previous, *stored.bytes)) {
    return pending_sync_coded(500, "pending_sync_backup_failed");
  }
  forget_kept_record(current);
  if (!write_account_state_file(current, text)) return pending_sync_coded(500, "pending_sync_write_failed");
  // The stored record's members: the body's, its revision replaced.
  PendingMembers written = job.members;
  written[kPpRevision] = JsonProbeValue{JsonProbeValue::Kind::kString, revision};
  written[kPpExpectedRevision] = JsonProbeValue{};
  if (!pending_read_back_matches(current, text, false, std::move(written))) {
    return pending_sync_coded(500, "pending_sync_verify_failed");
  }
  return account::account_json_reply(200, {{"s", "ok"}, {"revision", revision}});
}

http::Response pending_delete(const std::filesystem::path& data, const PendingJob& job) {
  const auto [current, previous] = pending_file_paths(data, job.profile, job.bucket);
  PendingStored stored = read_pending_record(current, job.profile, job.bucket);
  if (stored.failed) return pending_sync_coded(500, "pending_sync_read_failed");
  if (!stored.bytes || stored.members[kPpRevision].text != job.clear_revision) {
    return pending_sync_coded(409, "pending_sync_revision_conflict");
  }
  if (!write_account_state_file(previous, *stored.bytes)) return pending_sync_coded(500, "pending_sync_backup_failed");
  forget_kept_record(current);
  if (!remove_private_name(current) || !sync_pending_profile_dir(data, job.profile)) {
    return pending_sync_coded(500, "pending_sync_clear_failed");
  }
  return account::account_json_reply(200, {{"s", "ok"}, {"cleared_revision", job.clear_revision}});
}

http::Response baseline_get(const std::filesystem::path& data, const PendingJob& job) {
  PendingStored stored = read_baseline_record(baseline_file_path(data, job.profile, job.bucket), job.profile, job.bucket);
  if (stored.failed) return pending_sync_coded(500, "sync_baseline_read_failed");
  http::Response reply;
  reply.headers.set("content-type", "application/json");
  reply.body.append(R"({"baseline":)").append(pending_text_or_null(stored)).append(R"(,"s":"ok"})");
  return reply;
}

http::Response baseline_put(const std::filesystem::path& data, const PendingJob& job) {
  const auto path = baseline_file_path(data, job.profile, job.bucket);
  PendingStored stored = read_baseline_record(path, job.profile, job.bucket);
  if (stored.failed) return pending_sync_coded(500, "sync_baseline_read_failed");
  if (stored.bytes) {
    const uint64_t old_version = stored.members[kBpVersion].number;
    if (old_version > job.baseline_version) return pending_sync_coded(409, "sync_baseline_version_conflict");
    if (old_version == job.baseline_version) {
      if (!records_equal(*stored.bytes, job.record)) {
        return pending_sync_coded(409, "sync_baseline_version_conflict");
      }
      return account::account_json_reply(200, {{"s", "ok"}, {"version", job.baseline_version}});
    }
  }
  const std::string text = pending_record_text(job.record, std::nullopt);
  if (text.size() > kPendingRecordLimit) return pending_sync_coded(413, "sync_baseline_too_large");
  forget_kept_record(path);
  if (!write_account_state_file(path, text)) return pending_sync_coded(500, "sync_baseline_write_failed");
  if (!pending_read_back_matches(path, text, true, job.members)) {
    return pending_sync_coded(500, "sync_baseline_verify_failed");
  }
  return account::account_json_reply(200, {{"s", "ok"}, {"version", job.baseline_version}});
}

http::Response baseline_delete(const std::filesystem::path& data, const PendingJob& job) {
  const auto path = baseline_file_path(data, job.profile, job.bucket);
  forget_kept_record(path);
  if (auto removed = remove_private_name(path); !removed) {
    if (removed.error().code == "not_found") return account::account_json_reply(200, {{"s", "ok"}});
    return pending_sync_coded(500, "sync_baseline_delete_failed");
  }
  if (!sync_pending_profile_dir(data, job.profile)) return pending_sync_coded(500, "sync_baseline_delete_failed");
  return account::account_json_reply(200, {{"s", "ok"}});
}

// Everything under sync.lock, on the blocking pool.
http::Response pending_sync_locked(const std::filesystem::path& data, const PendingJob& job) {
  const bool baseline = pending_route_is_baseline(job.route);
  auto lock = open_durable_state_lock(data, "sync");
  if (!lock) return pending_sync_coded(500, baseline ? "sync_baseline_lock_failed" : "pending_sync_lock_failed");
  if (!ensure_pending_profile_dirs(data, job.profile)) {
    return pending_sync_coded(500, baseline ? "sync_baseline_directory_failed" : "pending_sync_directory_failed");
  }
  switch (job.route) {
    case PendingSyncRoute::kGetPending: return pending_get(data, job);
    case PendingSyncRoute::kPutPending: return pending_put(data, job);
    case PendingSyncRoute::kDeletePending: return pending_delete(data, job);
    case PendingSyncRoute::kGetBaseline: return baseline_get(data, job);
    case PendingSyncRoute::kPutBaseline: return baseline_put(data, job);
    case PendingSyncRoute::kDeleteBaseline: return baseline_delete(data, job);
  }
  return pending_sync_coded(500, "pending_sync_read_failed");
}

// The route's own body checks; fills the job or gives the refusal.
std::optional<http::Response> pending_body_checks(PendingJob& job, std::string& body) {
  PendingMembers m;
  switch (job.route) {
    case PendingSyncRoute::kPutPending: {
      if (body.size() > kPendingRecordLimit) return pending_sync_coded(413, "pending_sync_too_large");
      // The body is probed and its stored form written in one pass; a body
      // that pass refuses is probed alone, and written later the parsed way.
      job.revision = pending_new_revision();
      std::string text;
      text.reserve(body.size() + 64);
      const bool written =
          probe_json_members_compacting(body, kPendingPaths, m, text, PendingRevisionEdit(job.revision).edit(),
                                        kRecordMaxDepth);
      if (!(written || probe_json_members(body, kPendingPaths, m, kRecordMaxDepth)) ||
          !validate_pending_record(m, job.profile, job.bucket)) {
        return pending_sync_coded(400, "invalid_pending_sync_record");
      }
      const JsonProbeValue& expected = m[kPpExpectedRevision];
      if (expected.is_string() && !expected.text.empty()) {
        job.expected_revision = expected.text;
      } else if (expected.kind != JsonProbeValue::Kind::kNull) {
        return pending_sync_coded(400, "invalid_expected_revision");
      }
      if (written) {
        job.text = std::move(text);
      } else {
        job.record = std::move(body);
      }
      job.members = std::move(m);
      return std::nullopt;
    }
    case PendingSyncRoute::kDeletePending: {
      if (body.size() > kPendingClearLimit) return pending_sync_coded(413, "pending_sync_clear_too_large");
      auto value = parse_json_or_discarded(body);
      auto revision = value.is_object() ? value.find("revision") : value.end();
      if (!value.is_object() || revision == value.end() || !revision->is_string() ||
          revision->get_ref<const std::string&>().empty()) {
        return pending_sync_coded(400, "invalid_pending_sync_clear");
      }
      job.clear_revision = revision->get<std::string>();
      return std::nullopt;
    }
    case PendingSyncRoute::kPutBaseline: {
      if (body.size() > kPendingRecordLimit) return pending_sync_coded(413, "sync_baseline_too_large");
      if (!probe_json_members(body, kBaselinePaths, m, kRecordMaxDepth) ||
          !validate_baseline_record(m, job.profile, job.bucket)) {
        return pending_sync_coded(400, "invalid_sync_baseline");
      }
      job.baseline_version = m[kBpVersion].number;
      job.record = std::move(body);
      job.members = std::move(m);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Task<http::Response> pending_sync_request(AppState& state, PendingSyncRoute route, std::string profile,
                                          std::string bucket, std::string body, bool current_only) {
  if (!is_sync_bucket(bucket) || !pending_profile_id_valid(profile)) {
    co_return pending_sync_coded(400, "invalid_pending_sync_path");
  }
  auto identity = account::account_session_identity(state);
  if (!identity) co_return pending_sync_coded(401, "login_required");
  if (identity->account_id != profile) co_return pending_sync_coded(403, "pending_sync_profile_mismatch");
  PendingJob job{route, std::move(profile), std::move(bucket), current_only};
  std::optional<http::Response> refused;
  if (route == PendingSyncRoute::kPutPending || route == PendingSyncRoute::kPutBaseline) {
    // A record body (up to 512 MiB) is read, and a pending record's stored
    // form written, on the blocking pool, as the rest of the record work is.
    co_await run_blocking([&] { refused = pending_body_checks(job, body); });
  } else {
    refused = pending_body_checks(job, body);
  }
  if (refused) co_return std::move(*refused);
  body = std::string();

  AsyncLockGuard outbox = co_await pending_sync_outbox_mutex().lock();
  http::Response reply;
  const std::filesystem::path data = state.runtime.app_data_dir;
  co_await run_blocking([&] { reply = pending_sync_locked(data, job); });
  co_return reply;
}

http::Response pending_sync_read(const std::filesystem::path& data_dir, PendingSyncRoute route, std::string profile,
                                 std::string bucket, bool current_only) {
  PendingJob job{route, std::move(profile), std::move(bucket), current_only};
  return pending_sync_locked(data_dir, job);
}

}  // namespace orv::cloud_sync
