/*
 * Shared steps of the user data stores: finding a file, reading it leniently or strictly, judging
 * a body, writing a document and turning the outcome into a reply. Writes take one of two paths.
 * Bucket writes pass through write_user_state_bucket_text, which finds out for itself whether the
 * old file must be kept aside; write_store_document relies on its caller's `damaged` flag, for
 * which read_store_file gives the matching state. Both check size and depth before touching the
 * disk and set an old file aside before replacing it. The state kept between calls is a
 * mutex-guarded map of the bucket files this process wrote last.
 */
#include "backend/user_data/user_state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "backend/cloud_sync/sync_json_probe.hpp"
#include "backend/core/durable_file.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/json_document.hpp"
#include "platform/kept_file_id.hpp"
#include "platform/private_files.hpp"

namespace orv::user_data {

// The clock pointer and the function inside it may each be empty; either gap leads to the wall
// clock.
uint64_t store_now_ns(const AppState& state) {
  if (state.store_clock && state.store_clock->unix_ns) return state.store_clock->unix_ns();
  return wall_unix_ns();
}

// Rounds down: 1,999,999 ns gives 1 ms.
int64_t store_now_ms(const AppState& state) { return ns_to_ms(store_now_ns(state)); }

std::string_view trim_unicode(std::string_view text) { return market::trim_white_space(text); }

// Steps from lead byte to lead byte without looking at the continuation bytes, so the text has to
// be valid UTF-8. For "aéb" and n = 2 the steps are 1 and 2 bytes, and the result is the first 3
// bytes, "aé".
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
  }
  // A last character cut short can carry i past the end; the whole text is returned then.
  return text.substr(0, i < text.size() ? i : text.size());
}

// Different inputs can give the same id: "A b" and "ab" both become "ab".
std::string sanitize_store_id(std::string_view text, std::size_t max) {
  std::string out;
  for (char c : trim_unicode(text)) {
    // The cap counts characters kept, not characters read, so dropped ones do not use it up.
    if (out.size() >= max) break;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

// The pointer leads into `object` itself, so it is good only while that value lives and the member
// is not removed. A value that is not an object simply has no members here.
const Json* find_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view name) {
  const Json* v = find_member(object, name);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// `out` is overwritten even when the body is refused: after kBodyNotObject it holds the array or
// scalar that was parsed. Look at the returned text before using it.
std::string parse_json_object_body(std::string_view body, Json& out) {
  if (!parse_json_document(body, out).empty()) return std::string(kBodyNotJson);
  if (!out.is_object()) return std::string(kBodyNotObject);
  return {};
}

// Judges in a fixed order: syntax and depth first, then the root's type, then the member. A broken
// body is therefore reported as bad JSON even when its member is wrong too.
std::string_view object_member_refusal(std::string_view body, std::string_view member, std::string_view refusal) {
  const std::string path = "/" + std::string(member);
  // The view points into `path`, so that string has to outlive the probe.
  const std::string_view paths[] = {path};
  std::vector<cloud_sync::JsonProbeValue> found;
  if (!cloud_sync::probe_json_members(body, paths, found, kJsonDocumentMaxDepth)) return kBodyNotJson;
  // The probe took the body as one JSON text (no byte-order mark): its value
  // starts after the blanks.
  const auto at = body.find_first_not_of(" \t\r\n");
  // Without this test a root such as [1] would be blamed on the missing member instead of on the
  // root.
  if (at == std::string_view::npos || body[at] != '{') return kBodyNotObject;
  // One path was asked for, so its result is the first entry.
  return found[0].is_object() ? std::string_view() : refusal;
}

// If the body cannot be serialised, the caller's status is dropped and the reply becomes a 500
// with the writer's message.
http::Response store_json_reply(unsigned status, const Json& body, std::string_view header, std::string_view value) {
  http::Response res;
  res.status = status;
  std::string e = dump_json_document(body, res.body);
  if (!e.empty()) {
    res.status = 500;
    // Clears whatever the failed dump may have left, so that no partial JSON can go out.
    res.body.clear();
    Json err = {{"error", e}, {"s", "error"}};
    // With the replace handler, invalid UTF-8 in the message is substituted; the default handler
    // would throw here, inside the error path.
    res.body = err.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  res.headers.set("content-type", "application/json");
  // Set after the content type, so a caller without an engine header can pass "content-type"
  // itself and merely set the same value twice, as sync_read_failed_response does.
  res.headers.set(header, std::string(value));
  return res;
}

namespace {

// `body` as the reply, with invalid UTF-8 in its texts replaced.
http::Response store_error_body_reply(unsigned status, const Json& body, std::string_view header,
                                      std::string_view value) {
  http::Response res;
  res.status = status;
  res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  res.headers.set("content-type", "application/json");
  res.headers.set(header, std::string(value));
  return res;
}

}  // namespace

// The message may carry system or parser text, so it goes through the dump that replaces invalid
// UTF-8.
http::Response store_error_reply(unsigned status, std::string_view message, std::string_view header,
                                 std::string_view value) {
  return store_error_body_reply(status, Json{{"error", std::string(message)}, {"s", "error"}}, header, value);
}

http::Response store_failure_reply(std::string_view code, std::string_view message, std::string_view header,
                                   std::string_view value) {
  const Json body = {{"code", std::string(code)}, {"error", std::string(message)}, {"s", "error"}};
  return store_error_body_reply(500, body, header, value);
}

// `kept_as` also chooses the message, so the text and the member cannot disagree.
Json damaged_store_notice(std::string_view code, const std::filesystem::path* kept_as) {
  Json notice = {{"code", std::string(code)}};
  // Just the file name is given out; the folder's path stays out of the reply.
  if (kept_as) notice["kept_as"] = kept_as->filename().string();
  notice["message"] = std::string(kept_as ? kDamagedStoreMoved : kDamagedStoreLeft);
  return notice;
}

http::Response store_error_response(unsigned status, std::string_view message) {
  return store_error_reply(status, message, kUserStateEngineHeader, kInprocJsonStore);
}

http::Response& set_user_state_engine_header(http::Response& res) {
  res.headers.set(kUserStateEngineHeader, std::string(kInprocJsonStore));
  return res;
}

// The comparison is exact, so "true" or "01" is treated as an ordinary read.
bool is_sync_read(const http::Request& req) {
  const std::string* v = req.headers.find("x-orvanta-sync-read");
  return v != nullptr && *v == "1";
}

// The target path is returned on every way out, whether or not a file is there, so callers must
// still handle a missing file. The call can create that file as a side effect, so a request that
// is going to be refused should be refused before it.
std::filesystem::path user_state_file_path(const RuntimeEnv& env, std::string_view name) {
  std::filesystem::path target = env.app_data_dir / "user_state" / std::string(name);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && ::stat(target.c_str(), &st) == 0) return target;
  std::filesystem::path legacy = env.resource_dir / "runtime" / "user_state" / std::string(name);
  // stat follows links, so a legacy link to a regular file qualifies, while a folder does not.
  if (::stat(legacy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return target;
  if (create_state_folders(target.parent_path())) return target;
  // A legacy file that is unreadable or over the cap is not copied, and the store then looks empty
  // to the caller.
  auto bytes = read_resource_file(legacy, kStateFileReadCap);
  if (!bytes) return target;
  // The copy goes through a temporary file so that a reader never sees half of it;
  // a target that appeared meanwhile is left alone.
  remove_stale_state_temporaries(target.parent_path(), "legacy_copy");
  auto temp = sibling_temp_path(target.parent_path(), "legacy_copy", wall_unix_ns());
  (void)durable_create_through_temp(temp, target, *bytes);  // the temporary goes on every way out
  return target;
}

// `errno_out` is written on failure only; callers in this file start it at 0.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* errno_out, std::uint64_t max_bytes) {
  auto bytes = read_data_file(path, max_bytes);
  if (bytes) return std::move(*bytes);
  if (errno_out) *errno_out = file_read_errno(bytes.error());
  return std::nullopt;
}

// Lets callers tell a missing file from an unreadable one by comparing with ENOENT, whichever form
// the error came in.
int file_read_errno(const Error& error) {
  if (error.code == "file_not_regular") return EINVAL;
  if (error.code == "file_untrusted") return EPERM;
  if (error.code == "file_too_large") return EFBIG;
  if (error.code == "not_found") return ENOENT;
  if (error.code == "symlink_refused") return ELOOP;
  // The remaining codes are the system's own: the number is in its text.
  const auto at = error.message.rfind("(os error ");
  // The marker is 10 characters long, so the offset lands on the digits: "(os error 13)" gives 13,
  // and atoi stops at the bracket. The last match is used, since earlier text in the message could
  // contain the same words. Without a marker the answer is EIO.
  return at == std::string::npos ? EIO : std::atoi(error.message.c_str() + at + 10);
}

// Missing, unreadable and malformed files all give the same empty result. Where the difference
// matters before a write, use read_store_file.
std::optional<Json> read_json_file_lenient(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  Json v;
  if (!parse_json_document(*bytes, v).empty()) return std::nullopt;
  return v;
}

StoreFileRead read_store_file(const std::filesystem::path& path, std::string_view list_key) {
  StoreFileRead r;
  int err = 0;
  auto bytes = read_whole_file(path, &err);
  if (!bytes) {
    // ENOENT alone means Missing. Other failures, such as a refused link or a file over the cap,
    // count as Damaged, so that a writer does not take the store for a new one.
    r.state = err == ENOENT ? StoreFileRead::State::Missing : StoreFileRead::State::Damaged;
    return r;
  }
  // Recorded before the content is judged, so a damaged file reports its length too.
  r.bytes = bytes->size();
  // Looks at r.doc, so it may run only after the parse; the short-circuit in the condition below
  // keeps that order.
  const auto shaped = [&] {
    if (!r.doc.is_object()) return false;
    const Json* list = list_key.empty() ? nullptr : find_member(r.doc, list_key);
    return list_key.empty() || (list != nullptr && list->is_array());
  };
  if (!parse_json_document(*bytes, r.doc).empty() || !shaped()) {
    // Drops a value of the wrong shape, so that `doc` is null unless the state is Object.
    r.doc = Json();
    r.state = StoreFileRead::State::Damaged;
    return r;
  }
  r.state = StoreFileRead::State::Object;
  return r;
}


// `temp_name` is a bare file name: it is joined to the target's own folder. An empty result means
// the write succeeded, and a text is the failure.
std::optional<std::string> write_store_bytes(const std::filesystem::path& path, std::string_view bytes,
                                             const std::string& temp_name, std::string_view no_parent) {
  auto parent = state_file_parent(path);
  if (!parent) return std::string(no_parent);
  if (auto e = create_state_folders(*parent)) return e;
  return replace_through_temp(*parent / temp_name, path, bytes);
}

std::string serialize_store(const Json& doc, std::string& out) { return dump_json_document(doc, out); }

namespace {

// What a bucket file holds when it is whole: the member each bucket's strict
// read demands (a bucket not named here only has to be a JSON object).
bool bucket_file_shaped(std::string_view bucket, const Json& doc) {
  // Only the outer kind of one member is tested. For signal_batches_sync, {"snapshot":null} is
  // whole, but {"snapshot":5} and {} are not.
  static constexpr struct {
    std::string_view bucket, member;
    bool (*ok)(const Json&);
  } kShapes[] = {
      {"orv_save_load", "store", [](const Json& v) { return v.is_object(); }},
      {"chart_layout", "state", [](const Json& v) { return v.is_object() || v.is_null(); }},
      {"signal_batches_sync", "snapshot", [](const Json& v) { return v.is_object() || v.is_null(); }},
      {"custom_indicators", "indicators", [](const Json& v) { return v.is_array(); }},
  };
  if (!doc.is_object()) return false;
  for (const auto& shape : kShapes) {
    if (shape.bucket != bucket) continue;
    const Json* member = find_member(doc, shape.member);
    return member != nullptr && shape.ok(*member);
  }
  // A bucket without a row passes with any object, so a new bucket that needs its member checked
  // needs a row in the table.
  return true;
}

// The identity of the bucket files this process wrote last: a file that still
// has it was written whole by us and need not be read again before a write.
std::mutex g_own_files_mutex;
// Keyed by the path text as given, without normalising it. A path spelled differently just finds
// no entry, which costs one more read before the write. Access it under the mutex above.
std::map<std::string, KeptFileId> g_own_files;

}  // namespace

// Records whatever file is at the path at this moment, so call it straight after a successful
// write. The identity is read before the lock is taken, which keeps file access out of the locked
// section.
void remember_own_bucket_file(const std::filesystem::path& path) {
  auto stamp = kept_file_id(path);
  std::lock_guard lock(g_own_files_mutex);
  if (stamp) g_own_files[path.string()] = *stamp;
  else g_own_files.erase(path.string());
}

// An empty result means the write may go ahead, either because nothing needed keeping or because
// the copy was made. A text means the old file could not be kept, and the caller must not replace
// it.
std::optional<std::string> keep_unreadable_bucket_file(const std::filesystem::path& path, std::string_view bucket,
                                                       int64_t now_ms) {
  struct stat st {};
  // lstat looks at the entry itself, so a link that points nowhere still counts as something
  // there.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The quick way out: an unchanged identity saves reading and parsing a file that may be very
  // large. Any mismatch falls through to the full check.
  if (auto stamp = kept_file_id(path)) {
    std::lock_guard lock(g_own_files_mutex);
    auto it = g_own_files.find(path.string());
    if (it != g_own_files.end() && it->second == *stamp) return std::nullopt;
  }
  int err = 0;
  auto bytes = read_whole_file(path, &err);
  // The file went away between lstat and the read, so there is nothing left to keep.
  if (!bytes && err == ENOENT) return std::nullopt;
  Json doc;
  // All three have to hold. A file that cannot be read at all therefore goes aside just like one
  // with bad JSON or the wrong member.
  if (bytes && parse_json_document(*bytes, doc).empty() && bucket_file_shaped(bucket, doc)) return std::nullopt;
  return keep_damaged_file_aside(path, now_ms);
}

// A document that cannot be serialised is reported as an Io failure, before anything on disk is
// touched.
std::optional<StateFileWriteError> write_user_state_bucket(const std::filesystem::path& path, const Json& doc,
                                                           std::string_view bucket, std::size_t limit,
                                                           uint64_t now_ns, std::size_t size_hint) {
  std::string text;
  // Room for modest growth over the hinted size, so that a large text is not copied again and
  // again as it grows. A hint of 80,000 reserves 80,000 + 10,000 + 4,096 = 94,096 bytes.
  if (size_hint > 0) text.reserve(size_hint + size_hint / 8 + 4096);
  std::string e = serialize_store(doc, text);
  if (!e.empty()) return StateFileWriteError{StateFileWriteError::Kind::Io, e};
  return write_user_state_bucket_text(path, text, bucket, limit, now_ns);
}

// The order matters: both refusals come before the old file is examined, so a refused document
// leaves the disk as it was.
std::optional<StateFileWriteError> write_user_state_bucket_text(const std::filesystem::path& path,
                                                                const std::string& text, std::string_view bucket,
                                                                std::size_t limit, uint64_t now_ns) {
  // The limit is in bytes and inclusive: a text of exactly `limit` bytes is accepted.
  if (text.size() > limit) {
    // Any bucket not named here gets the last text, the one about indicator definitions, so a new
    // bucket needs its own branch.
    std::string_view refusal = bucket == "chart_layout"          ? "图表状态过大，已拒绝保存"
                               : bucket == "orv_save_load"       ? "图表模板过大，已拒绝保存"
                               : bucket == "signal_batches_sync" ? "信号同步快照过大，已拒绝保存"
                                                                 : "指标定义过大，已拒绝保存";
    return StateFileWriteError{StateFileWriteError::Kind::TooLarge, std::string(refusal)};
  }
  // The cleaning before a write may nest a document deeper than the body
  // was; what the bucket's reader would refuse is never written.
  if (!json_fits_depth(text, 0)) return StateFileWriteError{StateFileWriteError::Kind::TooDeep, std::string(kBodyNotJson)};
  // If the copy cannot be made the write is given up, since going on would destroy the only copy
  // of the old bytes.
  if (auto kept = keep_unreadable_bucket_file(path, bucket, ns_to_ms(now_ns))) {
    return StateFileWriteError{StateFileWriteError::Kind::Io, *kept};
  }
  auto written = write_state_file_atomically(path, text, bucket, now_ns);
  // An empty result is success. After a failure the file at the path may still be the old one, so
  // it must not be recorded as ours.
  if (!written) remember_own_bucket_file(path);
  return written;
}

// Floats, booleans, null and containers all give the fallback, even a float with a whole value
// such as 1.0.
int64_t json_i64_or(const Json* value, int64_t fallback) {
  if (value == nullptr) return fallback;
  // Has to come before the integer test, because the library counts unsigned values as integers
  // too. 9223372036854775808 is one above the signed maximum and gives the fallback instead of
  // wrapping to a negative number.
  if (value->is_number_unsigned()) {
    auto u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? fallback : static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    std::string_view t = s;
    bool negative = false;
    // Takes off one sign at most. "+17" gives 17, while "+", "--5" and " 17" end in the fallback.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return fallback;
    for (char c : t)
      if (c < '0' || c > '9') return fallback;
    // Parse with the sign so that the most negative value fits.
    std::string digits = negative ? "-" + std::string(t) : std::string(t);
    int64_t out = 0;
    // from_chars does not accept a leading plus, which is why the text was rebuilt without it. A
    // value out of range, such as "9223372036854775808", sets ec and gives the fallback.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || p != digits.data() + digits.size()) return fallback;
    return out;
  }
  return fallback;
}

// Callers should look at `missing` and `error` before `doc`. Unlike read_store_file, this leaves
// the parsed value in `doc` when the shape is wrong.
StrictStoreRead read_store_object(const std::filesystem::path& path, std::string_view key,
                                  const std::function<bool(const Json&)>& item_ok) {
  StrictStoreRead r;
  int err = 0;
  auto bytes = read_whole_file(path, &err);
  if (!bytes) {
    // An absent file is not an error: `missing` is set and `error` stays empty.
    if (err == ENOENT) {
      r.missing = true;
    } else {
      r.error = io_error_text(err);
    }
    return r;
  }
  std::string e = parse_json_document(*bytes, r.doc);
  if (!e.empty()) {
    r.error = std::move(e);
    return r;
  }
  if (!r.doc.is_object()) {
    r.error = "expected object";
    return r;
  }
  const Json* item = find_member(r.doc, key);
  // `item_ok` runs only on a member that exists, so it need not handle absence. For the key
  // "store" the failure text is "invalid store".
  if (item == nullptr || !item_ok(*item)) r.error = "invalid " + std::string(key);
  return r;
}

// The failure text goes to standard error alone; the reply carries the bucket, a code and a fixed
// message.
http::Response sync_read_failed_response(std::string_view bucket, const std::expected<Json, std::string>& outcome) {
  if (outcome) return store_json_reply(200, *outcome, "content-type", "application/json");
  std::string line = "[account-sync] local snapshot read failed: bucket=" + std::string(bucket) +
                     ", error=" + debug_quoted(outcome.error()) + "\n";
  // The line is built first and written in one call, so that output from other threads does not
  // land in the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  Json body = {{"bucket", std::string(bucket)},
               {"code", "local_sync_read_failed"},
               {"message", "本机资料无法完整读取，该项云同步暂缓；原文件未改动"},
               {"s", "error"}};
  return store_json_reply(500, body, "content-type", "application/json");
}

// Used as a write task's reply, the "s" value "error" is what makes store_write_reply answer 404.
Json store_error_object(std::string_view message) {
  return Json{{"error", std::string(message)}, {"s", "error"}};
}

// Failures arrive on two levels: an unexpected value means the task itself failed, while
// Kind::Failed means it ran and storage refused. Both become 500, told apart by their code.
http::Response store_write_reply(const std::expected<StoreWriteOutcome, std::string>& outcome,
                                 std::string_view too_large, std::string_view failed_prefix,
                                 std::string_view header) {
  if (!outcome) {
    return store_failure_reply(kStoreTaskFailed, std::string(failed_prefix) + outcome.error(), header,
                               kInprocJsonStore);
  }
  switch (outcome->kind) {
    case StoreWriteOutcome::Kind::TooLarge: return store_error_reply(413, too_large, header, kInprocJsonStore);
    case StoreWriteOutcome::Kind::TooDeep: return store_error_reply(400, kBodyNotJson, header, kInprocJsonStore);
    case StoreWriteOutcome::Kind::Failed:
      return store_failure_reply(outcome->code, std::string(failed_prefix) + outcome->text, header, kInprocJsonStore);
    case StoreWriteOutcome::Kind::Reply: break;
  }
  // A reply that is not an object, or has no text under "s", counts as success and goes out with
  // 200.
  const std::string* s = string_member(outcome->reply, "s");
  unsigned status = s != nullptr && *s == "error" ? 404 : 200;
  return store_json_reply(status, outcome->reply, header, kInprocJsonStore);
}

// Serialises and checks everything before touching the folder. `damaged` is the caller's finding
// from its own read and is not checked again here.
StoreWriteOutcome write_store_document(const std::filesystem::path& path, const Json& doc, std::size_t limit,
                                       bool damaged, std::string_view stem, std::string_view no_parent,
                                       uint64_t now_ns, std::atomic<uint64_t>* counter,
                                       std::size_t size_hint) {
  std::string text;
  // The new document is about as long as the one it was built from.
  if (size_hint > 0) text.reserve(size_hint + size_hint / 8 + 4096);
  std::string e = serialize_store(doc, text);
  if (!e.empty()) return StoreWriteOutcome::failed(kStoreWriteFailed, e);
  if (text.size() > limit) return StoreWriteOutcome::too_large();
  // The record sits deeper in the file than in the body that brought it.
  if (!json_fits_depth(text, 0)) return StoreWriteOutcome::too_deep();
  auto parent = state_file_parent(path);
  if (!parent) return StoreWriteOutcome::failed(kStoreWriteFailed, std::string(no_parent));
  if (damaged) {
    // Must come before the write, which would otherwise replace the bytes meant to be kept. A
    // failure here ends the write with a code of its own.
    if (auto kept = keep_damaged_file_aside(path, ns_to_ms(now_ns))) {
      return StoreWriteOutcome::failed(kStoreSetAsideFailed, *kept);
    }
  }
  std::string temp_name;
  if (counter != nullptr) {
    remove_stale_state_temporaries(*parent, stem);
    // The helper gets an empty folder and only the file name is used, because write_store_bytes
    // adds the folder itself.
    temp_name = temp_path_with_counter({}, stem, now_ns, *counter).filename().string();
  } else {
    (void)remove_stale_temporaries(*parent, std::string(stem) + ".{pid}.{n}.tmp");
    // For stem "x", process 42 and time 5 this gives x.42.5.tmp. With no counter, the time alone
    // separates two writes of one stem in this process, so they must not overlap with the same
    // now_ns.
    temp_name = std::string(stem) + "." + std::to_string(::getpid()) + "." + std::to_string(now_ns) + ".tmp";
  }
  if (auto w = write_store_bytes(path, text, temp_name, no_parent)) {
    return StoreWriteOutcome::failed(kStoreWriteFailed, *w);
  }
  // Success carries a null reply, which would go out as a plain 200 with the body null unless the
  // caller supplies its own object.
  return StoreWriteOutcome::of(Json());
}

}  // namespace orv::user_data
