/*
 * Keeps a queue of first-install events in the app data folder and delivers it to the account
 * service in the background. A recorded event is checked, stamped with the install's identity and
 * appended to the outbox file; a flush task then posts the batch and removes what was accepted.
 * The outbox file is the shared state: it is read afresh under one process-wide mutex, which is
 * let go while the request runs. A second mutex guards the set of outboxes that have a running
 * task; where both are held, the outbox mutex is taken first.
 */
#include "backend/diagnostics/first_install.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/core/durable_file.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/diagnostics/package_upload.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_document.hpp"
#include "platform/json_text.hpp"
#include "platform/private_files.hpp"
#include "platform/task_clock.hpp"

namespace orv::diagnostics {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Checked when an event is recorded, not when the outbox is read back, so an event already queued
// under a name since removed from this list would still be sent.
constexpr std::array<std::string_view, 4> kStages = {"first_process_started", "local_backend_ready",
                                                     "main_chart_history_ok", "tdx_selection_finished"};
constexpr std::array<std::string_view, 5> kRetryClasses = {"retryable", "permanent", "server_failure",
                                                           "client_safe_failure", "unknown"};

// The outbox lock: a plain mutex with a broken flag that a holder leaving by
// an exception sets for good.
struct FirstInstallLock {
  std::mutex mutex;
  std::atomic<bool> broken{false};
};
FirstInstallLock& first_install_lock() {
  static FirstInstallLock lock;
  return lock;
}

// Holds the outbox mutex for its scope. The number of exceptions in flight is compared with the
// number at construction, so a guard made during an unwinding that began earlier does not set the
// flag by itself. The destructor's body runs before lock_ is released, so the next holder already
// sees the flag.
class FirstInstallGuard {
 public:
  FirstInstallGuard() : lock_(first_install_lock().mutex), exceptions_(std::uncaught_exceptions()) {}
  ~FirstInstallGuard() {
    if (std::uncaught_exceptions() > exceptions_) first_install_lock().broken.store(true);
  }
  bool broken() const { return first_install_lock().broken.load(); }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Paths of the outboxes that have a flush task; a path in the set keeps a second task from being
// started for the same file.
struct FlushRegistry {
  std::mutex mutex;
  std::set<std::string> paths;
};
FlushRegistry& flush_registry() {
  static FlushRegistry r;
  return r;
}

// Looked up on each call, so a clock put into the options takes effect at the next use, even for a
// task that is already running.
TaskClock& first_install_clock() {
  TaskClock* c = first_install_options().clock;
  return c != nullptr ? *c : system_task_clock();
}

std::string first_install_arch() {
  utsname u{};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
  return "unknown";
}

Json first_install_optional(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Absent optional values are written as null, not left out. The result is a plain Json, which
// sorts its members by name, so the order of assignment here does not survive.
Json first_install_event_json(const QueuedEvent& e, bool with_queued_at) {
  nlohmann::ordered_json o;
  if (with_queued_at) o["queued_at"] = e.queued_at;
  o["event_id"] = e.event_id;
  o["first_install_id"] = e.first_install_id;
  o["stage"] = e.stage;
  o["stable_error_code"] = first_install_optional(e.stable_error_code);
  o["http_status"] = e.http_status ? Json(*e.http_status) : Json();
  o["retry_class"] = first_install_optional(e.retry_class);
  o["attempt"] = e.attempt;
  o["elapsed_ms"] = e.elapsed_ms;
  o["platform"] = e.platform;
  o["arch"] = e.arch;
  o["app_version"] = e.app_version;
  return Json::parse(o.dump());
}

void first_install_keep_aside(const fs::path& path) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  (void)keep_damaged_file_aside(path, ms.count());
}

// The file's text, or none. A file there that cannot be read is first kept
// aside (keep_damaged_file_aside), so that the write that follows loses nothing.
std::optional<std::string> first_install_read(const fs::path& path) {
  auto text = read_data_file(path);
  if (!text && text.error().code != "not_found") first_install_keep_aside(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Accepts whole numbers from 0 to `max`; 3.0 and -1 are refused. `out` is already overwritten when
// a number is above `max`, so it may be used only after a true result.
bool first_install_u64(const Json& v, uint64_t max, uint64_t& out) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    out = v.get<uint64_t>();
    return out <= max;
  }
  return false;
}

// Strict reader for one outbox entry: an unknown member, a missing required one or a wrong type
// gives none, and the caller then rejects the whole file.
std::optional<QueuedEvent> first_install_parse_event(const Json& o) {
  // Must list each member that write_first_install_outbox writes. A field added there but not here
  // would make the next read treat the service's own file as damaged and return an empty queue.
  static const std::set<std::string> kKnown = {"queued_at", "event_id", "first_install_id", "stage",
                                               "stable_error_code", "http_status", "retry_class", "attempt",
                                               "elapsed_ms", "platform", "arch", "app_version"};
  if (!o.is_object()) return std::nullopt;
  for (auto& [k, v] : o.items())
    if (!kKnown.contains(k)) return std::nullopt;
  QueuedEvent e;
  uint64_t n = 0;
  auto str = [&](const char* k, std::string& out) {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // A missing member and a null both count as "no value" and succeed; only a value of another type
  // fails.
  auto opt_str = [&](const char* k, std::optional<std::string>& out) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, uint64_t max, uint64_t& out) {
    auto it = o.find(k);
    return it != o.end() && first_install_u64(*it, max, out);
  };
  // `n` takes the attempt number because the helper fills a 64-bit value. The UINT32_MAX limit
  // makes the narrowing below lossless, and `n` is free again for http_status.
  if (!num("queued_at", UINT64_MAX, e.queued_at) || !str("event_id", e.event_id) ||
      !str("first_install_id", e.first_install_id) || !str("stage", e.stage) ||
      !opt_str("stable_error_code", e.stable_error_code) || !opt_str("retry_class", e.retry_class) ||
      !num("attempt", UINT32_MAX, n) || !num("elapsed_ms", UINT64_MAX, e.elapsed_ms) ||
      !str("platform", e.platform) || !str("arch", e.arch) || !str("app_version", e.app_version))
    return std::nullopt;
  e.attempt = static_cast<uint32_t>(n);
  if (auto it = o.find("http_status"); it != o.end() && !it->is_null()) {
    if (!first_install_u64(*it, 65535, n)) return std::nullopt;
    e.http_status = static_cast<uint16_t>(n);
  }
  return e;
}

// Writes `text` to a sibling "<name>.tmp.<pid>.<random>" and renames it over
// `target` (flushing the file and the folder unless `flush` is kLater); the
// temporary file is removed on failure. What holds the name and may not be
// replaced is moved aside first (<stem>.corrupt-<ms>.json).
Result<void> first_install_replace(const fs::path& target, const std::string& text, FirstInstallFlush flush) {
  const bool flushed = flush == FirstInstallFlush::kNow;
  std::error_code ec;
  if (auto made = create_private_dirs(target.parent_path()); !made)
    return std::unexpected(Error{"io_error", made.error().message});
  (void)remove_stale_temporaries(target.parent_path(), target.filename().string() + ".tmp.{pid}.{n}");
  uint64_t rnd = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&rnd), sizeof rnd);
  // The temporary file lies in the target's own folder, since a rename cannot cross file systems.
  // The process id and the random number keep two writers from sharing a name.
  const fs::path tmp = target.parent_path() /
                       (target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rnd));
  // An empty result means success. The text of a first failure is dropped; what the caller sees is
  // the error of the move or of the second attempt.
  if (!replace_through_temp(tmp, target, text, {}, flushed)) return {};
  // What holds the name and may not be replaced (a link, a folder, a file of
  // another user or one others may write) moves aside under a kept name; the
  // file is then written anew (these files are rebuilt, never followed).
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (auto moved = move_name_aside(target, now_ms)) return std::unexpected(Error{"io_error", *moved});
  if (auto e = replace_through_temp(tmp, target, text, {}, flushed)) return std::unexpected(Error{"io_error", *e});
  return {};
}

// Takes both mutexes in the same order as the end of the flush task, so the two cannot block each
// other. Neither may be held by the caller, because std::mutex is not recursive.
void first_install_unregister(const std::string& path) {
  std::unique_lock<std::mutex> outbox(first_install_lock().mutex);
  std::lock_guard<std::mutex> registry(flush_registry().mutex);
  flush_registry().paths.erase(path);
}

// Repeats passes until the outbox is empty or five passes in a row have failed. The arguments are
// taken by value because the coroutine outlives the call that spawned it.
Task<void> first_install_flush_task(fs::path app_data, std::string base_url, std::string outbox_path) {
  unsigned failures = 0;
  for (;;) {
    const bool ok = co_await first_install_flush_pass(app_data, base_url);
    if (!ok) {
      // The waits are 1, 2, 4 and 8 seconds, 15 in total, and the fifth failure ends the task.
      // Undelivered events stay in the file, and with the path unregistered the next recorded
      // stage can start a new task.
      if (++failures >= 5) {
        first_install_unregister(outbox_path);
        co_return;
      }
      co_await first_install_clock().sleep_for(std::chrono::seconds(1u << (failures - 1)));
      continue;
    }
    failures = 0;
    {
      // Finding the outbox empty and unregistering must happen under one hold of the outbox mutex.
      // Otherwise an event written between the two steps would find the path still registered,
      // start no task and be left behind by this one.
      std::unique_lock<std::mutex> outbox(first_install_lock().mutex);
      if (read_first_install_outbox(app_data).empty()) {
        std::lock_guard<std::mutex> registry(flush_registry().mutex);
        flush_registry().paths.erase(outbox_path);
        co_return;
      }
    }
    // Both locks are released before this await: a mutex has to be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    co_await sleep_for_ms(0);
  }
}

void start_first_install_flush(const fs::path& app_data, std::string_view base_url, const fs::path& outbox) {
  {
    // If the path is already present, its task reads the outbox again before it ends and so finds
    // the new event. The block closes before the code below, as first_install_unregister locks
    // this mutex itself.
    std::lock_guard<std::mutex> registry(flush_registry().mutex);
    if (!flush_registry().paths.insert(outbox.string()).second) return;
  }
  AsyncRuntime* runtime = AsyncRuntime::current();
  if (runtime == nullptr) {
    // Without a runtime nothing is spawned, so the entry is taken back; left in place, it would
    // stop later calls from starting a task.
    first_install_unregister(outbox.string());
    return;
  }
  runtime->spawn(first_install_flush_task(app_data, std::string(base_url), outbox.string()));
}

}  // namespace

// One delivery attempt: copy the queue under the lock, post it without the lock, then remove the
// posted events under the lock again. True means that the queue was empty or that the posted
// events are gone from the file; a broken lock, a failed write or a status outside 200 to 299
// gives false.
Task<bool> first_install_flush_pass(fs::path app_data, std::string base_url) {
  std::vector<QueuedEvent> batch;
  {
    FirstInstallGuard guard;
    if (guard.broken()) co_return false;
    batch = read_first_install_outbox(app_data);
    prune_outbox(batch, first_install_clock().wall_secs());
    // The pruned list is saved before sending, so expired events disappear even when the request
    // then fails.
    if (!write_first_install_outbox(app_data, batch)) co_return false;
  }
  if (batch.empty()) co_return true;
  net::ClientBuilder builder = proxied_client_builder();
  builder.total_timeout = first_install_options().request_limit;
  builder.follow_redirects = false;  // a 3xx fails the pass, never a GET elsewhere read as delivery
  auto client = builder.build();
  if (!client) co_return false;
  net::HttpRequest request;
  request.method = "POST";
  request.url = auth_service_url(base_url, "/auth/first-install/events");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = first_install_delivery_body(batch).dump();
  // Only the status is read: the reply's body is dropped as it arrives.
  Result<int> status = std::unexpected(Error{"request_failed", ""});
  // The lambda writes to locals of this coroutine by reference, which holds because they live in
  // its frame until the await is over. `status` starts out as an error, so a send that never ran
  // cannot pass for a delivery.
  co_await run_outbound([&]() noexcept { status = net::send_and_drop(**client, std::move(request)); });
  if (!status || *status < 200 || *status > 299) co_return false;
  std::set<std::string> sent;
  for (const auto& e : batch) sent.insert(e.event_id);
  FirstInstallGuard guard;
  if (guard.broken()) co_return false;
  // The file is read again because events may have been added during the request: with A and B
  // posted and C recorded meanwhile, only C remains. If this write fails, A and B are posted again
  // later with the same event ids.
  auto current = read_first_install_outbox(app_data);
  std::erase_if(current, [&](const QueuedEvent& e) { return sent.contains(e.event_id); });
  co_return write_first_install_outbox(app_data, current).has_value();
}

FirstInstallOptions& first_install_options() {
  static FirstInstallOptions options;
  return options;
}

// Gives the prefix, a dash and 32 letters or digits. The 33 counts the dash: for "event" the loop
// runs until the text has 5 + 33 = 38 characters.
std::string random_prefixed_id(std::string_view prefix) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(prefix);
  out.push_back('-');
  while (out.size() < prefix.size() + 33) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof buf) != 1) continue;
    for (unsigned char b : buf) {
      // 248 = 4 * 62: values above are dropped so that every character is equally likely.
      if (b >= 248 || out.size() == prefix.size() + 33) continue;
      out.push_back(kChars[b % 62]);
    }
  }
  return out;
}

// An event queued "in the future", after the clock was set back, has age 0; a plain unsigned
// subtraction would wrap and drop it as ancient. Beyond the count limit the front goes first,
// which is the oldest, as new events are appended at the end.
void prune_outbox(std::vector<QueuedEvent>& events, uint64_t now) {
  std::erase_if(events, [&](const QueuedEvent& e) { return (now > e.queued_at ? now - e.queued_at : 0) > kOutboxMaxAgeSecs; });
  if (events.size() > kOutboxMaxEvents) events.erase(events.begin(), events.end() - kOutboxMaxEvents);
}

// All or nothing: one entry that does not parse rejects the whole file, which is kept aside, and
// the queue starts empty. A missing file is simply an empty queue. Callers hold the outbox mutex,
// since a read may also set the file aside.
std::vector<QueuedEvent> read_first_install_outbox(const fs::path& app_data_dir) {
  const fs::path path = app_data_dir / "first_install_outbox.json";
  auto text = first_install_read(path);
  if (!text) return {};
  // The depth cap keeps a damaged file from taking the stack, and the start with it.
  const Json doc = parse_json_or_discarded(*text);
  std::vector<QueuedEvent> out;
  if (doc.is_array()) {
    for (const Json& e : doc) {
      auto parsed = first_install_parse_event(e);
      if (!parsed) break;
      out.push_back(std::move(*parsed));
    }
    // The loop stops at the first bad entry, so equal sizes mean that each one parsed. An empty
    // array passes as well.
    if (out.size() == doc.size()) return out;
  }
  first_install_keep_aside(path);
  return {};
}

// Replaces the whole file with `events`, so a caller reads, changes and writes under one hold of
// the outbox mutex; otherwise it could overwrite an event added in between.
Result<void> write_first_install_outbox(const fs::path& app_data_dir, const std::vector<QueuedEvent>& events,
                                        FirstInstallFlush flush) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& e : events) {
    nlohmann::ordered_json o;
    o["queued_at"] = e.queued_at;
    o["event_id"] = e.event_id;
    o["first_install_id"] = e.first_install_id;
    o["stage"] = e.stage;
    o["stable_error_code"] = e.stable_error_code ? nlohmann::ordered_json(*e.stable_error_code) : nullptr;
    o["http_status"] = e.http_status ? nlohmann::ordered_json(*e.http_status) : nullptr;
    o["retry_class"] = e.retry_class ? nlohmann::ordered_json(*e.retry_class) : nullptr;
    o["attempt"] = e.attempt;
    o["elapsed_ms"] = e.elapsed_ms;
    o["platform"] = e.platform;
    o["arch"] = e.arch;
    o["app_version"] = e.app_version;
    doc.push_back(std::move(o));
  }
  return first_install_replace(app_data_dir / "first_install_outbox.json", doc.dump(2), flush);
}

Result<InstallIdentity> load_or_create_install_identity(const fs::path& app_data_dir, uint64_t now,
                                                        FirstInstallFlush flush) {
  const fs::path path = app_data_dir / "first_install_identity.json";
  if (auto text = first_install_read(path)) {
    const Json doc = parse_json_or_discarded(*text);
    uint64_t version = 0, started = 0;
    // Exactly these three members, version 1 and a non-empty id are accepted. Anything else is
    // kept aside and a new identity is made, which also restarts the install's age at `now`.
    if (doc.is_object() && doc.size() == 3 && doc.contains("schema_version") && doc.contains("first_install_id") &&
        doc.contains("started_at") && first_install_u64(doc["schema_version"], UINT32_MAX, version) &&
        version == 1 && doc["first_install_id"].is_string() &&
        !doc["first_install_id"].get_ref<const std::string&>().empty() &&
        first_install_u64(doc["started_at"], UINT64_MAX, started))
      return InstallIdentity{1, doc["first_install_id"].get<std::string>(), started};
    first_install_keep_aside(path);
  }
  InstallIdentity id{1, random_prefixed_id("install"), now};
  nlohmann::ordered_json doc;
  doc["schema_version"] = id.schema_version;
  doc["first_install_id"] = id.first_install_id;
  doc["started_at"] = id.started_at;
  if (auto written = first_install_replace(path, doc.dump(2), flush); !written)
    return std::unexpected(written.error());
  return id;
}

// Checks the event, queues it under the lock and then makes sure that a flush task is running.
// Success means that the event is in the file or was deliberately skipped, not that it was
// delivered.
Result<void> record_first_install_stage(AppState& state, std::string_view base_url, const LocalFirstInstallEvent& event,
                                        FirstInstallFlush flush) {
  if (std::find(kStages.begin(), kStages.end(), event.stage) == kStages.end())
    return std::unexpected(Error{"first_install_stage_not_allowed", "first_install_stage_not_allowed"});
  // The 64 limits bytes, not characters. The two fields share one error code, so the caller cannot
  // tell which was refused.
  if ((event.stable_error_code && event.stable_error_code->size() > 64) ||
      (event.retry_class &&
       std::find(kRetryClasses.begin(), kRetryClasses.end(), *event.retry_class) == kRetryClasses.end()))
    return std::unexpected(Error{"first_install_event_field_not_allowed", "first_install_event_field_not_allowed"});
  const fs::path& data = state.runtime.app_data_dir;
  {
    FirstInstallGuard guard;
    if (guard.broken())
      return std::unexpected(Error{"first_install_outbox_lock_poisoned", "first_install_outbox_lock_poisoned"});
    const uint64_t now = first_install_clock().wall_secs();
    auto identity = load_or_create_install_identity(data, now, flush);
    if (!identity) return std::unexpected(identity.error());
    // A clock set back to before started_at gives age 0 instead of a huge wrapped number.
    const uint64_t age = now > identity->started_at ? now - identity->started_at : 0;
    // The first start is queued only while the identity is at most 60 seconds old: at age 60 it
    // still is, and a restart at 61 is skipped without an error. The other stages have no such
    // limit.
    if (!(event.stage == "first_process_started" && age > 60)) {
      auto events = read_first_install_outbox(data);
      prune_outbox(events, now);
      QueuedEvent e;
      e.queued_at = now;
      e.event_id = random_prefixed_id("event");
      e.first_install_id = identity->first_install_id;
      e.stage = event.stage;
      e.stable_error_code = event.stable_error_code;
      e.http_status = event.http_status;
      e.retry_class = event.retry_class;
      e.attempt = event.attempt.value_or(1);
      // Seconds become milliseconds, held at UINT64_MAX where the product would overflow; age 12
      // gives 12000.
      e.elapsed_ms = age > UINT64_MAX / 1000 ? UINT64_MAX : age * 1000;
      e.platform = "linux";
      e.arch = first_install_arch();
      e.app_version = state.runtime.app_version;
      events.push_back(std::move(e));
      // The new event can push the list one above the limit, so it is pruned again, which drops
      // the oldest and keeps the new one.
      prune_outbox(events, now);
      if (auto written = write_first_install_outbox(data, events, flush); !written) return written;
    }
  }
  // Runs after the guard's scope has ended: without a runtime the start unregisters the path,
  // which locks the outbox mutex again and would deadlock under the guard. It also runs after a
  // skipped event, so older queued events get another try.
  start_first_install_flush(data, base_url, data / "first_install_outbox.json");
  return {};
}

// Checks the form of the request body only; whether the stage and the retry class are allowed
// names is decided in record_first_install_stage.
std::expected<LocalFirstInstallEvent, http::Response> read_first_install_event(std::string_view body) {
  static constexpr std::array<std::string_view, 5> kNames = {"stage", "stable_error_code", "http_status",
                                                             "retry_class", "attempt"};
  Json doc;
  const JsonParse syntax = parse_json_text(body, doc);
  if (!syntax.ok) return std::unexpected(http::json_syntax_rejection(syntax.error));
  // The second parse looks for repeated member names. Coming after the syntax check, it lets
  // broken JSON get the syntax rejection and a repeated name the data rejection.
  const JsonParse unique = parse_json_unique_members(body, doc);
  if (!unique.ok) return std::unexpected(http::json_data_rejection(unique.error));
  if (!doc.is_object()) return std::unexpected(http::json_data_rejection("invalid type: expected struct LocalFirstInstallEvent"));
  for (auto& [k, v] : doc.items())
    if (std::find(kNames.begin(), kNames.end(), k) == kNames.end())
      return std::unexpected(http::json_data_rejection("unknown field `" + k + "`"));
  LocalFirstInstallEvent e;
  // Null counts as absent, so {"stage": null} is reported as a missing field, while a null in an
  // optional member is skipped.
  auto present = [&](const char* k) { return doc.contains(k) && !doc[k].is_null(); };
  auto bad = [](const char* k) { return std::unexpected(http::json_data_rejection(std::string("invalid value for `") + k + "`")); };
  if (!present("stage")) return std::unexpected(http::json_data_rejection("missing field `stage`"));
  if (!doc["stage"].is_string()) return bad("stage");
  e.stage = doc["stage"].get<std::string>();
  for (const char* k : {"stable_error_code", "retry_class"}) {
    if (!present(k)) continue;
    if (!doc[k].is_string()) return bad(k);
    (std::string_view(k) == "retry_class" ? e.retry_class : e.stable_error_code) = doc[k].get<std::string>();
  }
  uint64_t n = 0;
  if (present("http_status")) {
    if (!first_install_u64(doc["http_status"], 65535, n)) return bad("http_status");
    e.http_status = static_cast<uint16_t>(n);
  }
  if (present("attempt")) {
    if (!first_install_u64(doc["attempt"], UINT32_MAX, n)) return bad("attempt");
    e.attempt = static_cast<uint32_t>(n);
  }
  return e;
}

// Makes earlier writes durable, such as those made with FirstInstallFlush::kLater. A file that
// does not exist is passed over; any other error ends the call before the folder is synced.
Result<void> flush_first_install_files(const fs::path& app_data_dir) {
  FileReadRules rules;
  rules.follow_links = false;
  rules.owned_private = true;
  for (const char* name : {"first_install_identity.json", "first_install_outbox.json"}) {
    auto opened = open_checked_file(app_data_dir / name, rules);
    if (!opened) {
      if (opened.error().code == "not_found") continue;
      return std::unexpected(opened.error());
    }
    if (auto synced = sync_fd(opened->fd.get()); !synced) return synced;
  }
  // The folder is synced after the files, because a rename is an entry in the folder and syncing
  // the file alone does not secure it.
  return sync_directory(app_data_dir);
}

bool first_install_flush_running(const fs::path& outbox_path) {
  std::lock_guard<std::mutex> registry(flush_registry().mutex);
  return flush_registry().paths.contains(outbox_path.string());
}

// queued_at is left out: it serves the pruning here and is not part of what is sent.
Json first_install_delivery_body(const std::vector<QueuedEvent>& events) {
  Json list = Json::array();
  for (const auto& e : events) list.push_back(first_install_event_json(e, false));
  return {{"events", std::move(list)}};
}

// Nothing here clears the flag again, so in the same process later recordings and flush passes
// fail too.
void poison_first_install_lock_for_test() { first_install_lock().broken.store(true); }

}  // namespace orv::diagnostics
