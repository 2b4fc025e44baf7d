// The first-install funnel: the install identity
// (<data>/first_install_identity.json), the outbox of stage events waiting
// for delivery (<data>/first_install_outbox.json), the recording of a stage
// and the flush task that delivers the outbox to the account service.
//
// Every read-modify-write of the two files holds one process-wide lock, which
// stays broken once a holder failed half-way. At most one flush task runs per
// outbox file; it sends the whole outbox per pass, waits 1, 2, 4, 8 s after
// consecutive failed passes and gives up at the fifth.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/runtime_env.hpp"
#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv {
class TaskClock;
}

namespace orv::diagnostics {

inline constexpr uint64_t kOutboxMaxAgeSecs = 604'800;
inline constexpr size_t kOutboxMaxEvents = 100;

struct LocalFirstInstallEvent {
  std::string stage;
  std::optional<std::string> stable_error_code;
  std::optional<uint16_t> http_status;
  std::optional<std::string> retry_class;
  std::optional<uint32_t> attempt;
};

struct InstallIdentity {
  uint32_t schema_version = 1;
  std::string first_install_id;
  uint64_t started_at = 0;
};

struct QueuedEvent {
  uint64_t queued_at = 0;
  std::string event_id;
  std::string first_install_id;
  std::string stage;
  std::optional<std::string> stable_error_code;
  std::optional<uint16_t> http_status;
  std::optional<std::string> retry_class;
  uint32_t attempt = 1;
  uint64_t elapsed_ms = 0;
  std::string platform;
  std::string arch;
  std::string app_version;
};

// Time and limits of the funnel; tests install a manual clock and short
// limits. `clock` null: the system's.
struct FirstInstallOptions {
  TaskClock* clock = nullptr;
  std::chrono::milliseconds request_limit{5000};
};
FirstInstallOptions& first_install_options();

// When a recording's files reach the disk: kNow flushes each written file and
// its folder before the write returns; kLater renames them into place
// unflushed, for flush_first_install_files to make durable afterwards.
enum class FirstInstallFlush { kNow, kLater };

// "<prefix>-" and 32 characters drawn uniformly from A-Z a-z 0-9 (OpenSSL's
// generator).
std::string random_prefixed_id(std::string_view prefix);

// Drops events older than 7 days (a future queued_at counts as age 0), then
// keeps the newest 100.
void prune_outbox(std::vector<QueuedEvent>& events, uint64_t now);

// The outbox, or an empty list when the file is missing or invalid (a
// missing, mistyped or unknown member anywhere).
std::vector<QueuedEvent> read_first_install_outbox(const std::filesystem::path& app_data_dir);
// Replaces the outbox through a temporary sibling renamed over it.
Result<void> write_first_install_outbox(const std::filesystem::path& app_data_dir,
                                        const std::vector<QueuedEvent>& events,
                                        FirstInstallFlush flush = FirstInstallFlush::kNow);
// One delivery pass of the outbox under <app_data>: posts every queued event
// to <base_url>/auth/first-install/events and drops those the service took (a
// 2xx; the reply's body is not read). True when the pass succeeded.
Task<bool> first_install_flush_pass(std::filesystem::path app_data, std::string base_url);

// The valid identity, else a new one written in its place.
Result<InstallIdentity> load_or_create_install_identity(const std::filesystem::path& app_data_dir, uint64_t now,
                                                        FirstInstallFlush flush = FirstInstallFlush::kNow);

// Checks the stage (first_install_stage_not_allowed) and fields
// (first_install_event_field_not_allowed), takes the lock
// (first_install_outbox_lock_poisoned), loads or creates the identity,
// appends the event (first_process_started only within 60 s of the
// identity's creation), writes the outbox and starts its flush task on the
// calling thread's runtime. File work runs on the calling thread; with
// kLater the files written are not flushed (flush_first_install_files).
Result<void> record_first_install_stage(AppState& state, std::string_view base_url,
                                        const LocalFirstInstallEvent& event,
                                        FirstInstallFlush flush = FirstInstallFlush::kNow);

// Flushes the identity and the outbox under `app_data_dir` (those that exist;
// a name that is no regular file of this user is refused, never waited on)
// and then the folder. Returns the first failure.
Result<void> flush_first_install_files(const std::filesystem::path& app_data_dir);

// Reads a request body as LocalFirstInstallEvent: an object with `stage`
// (string) and optional `stable_error_code`, `http_status` (0-65535),
// `retry_class`, `attempt` (0-4294967295), null meaning absent; no other
// member, none twice. Refusals are the framework's 422 (400 for bad JSON).
std::expected<LocalFirstInstallEvent, http::Response> read_first_install_event(std::string_view body);

// Whether a flush task is registered for the outbox path.
bool first_install_flush_running(const std::filesystem::path& outbox_path);

// The delivery body {"events":[...]} of a batch (queued_at left out).
nlohmann::json first_install_delivery_body(const std::vector<QueuedEvent>& events);

// For tests: marks the outbox lock as left by a failed holder.
void poison_first_install_lock_for_test();

}  // namespace orv::diagnostics
