/*
 * Moves native storage from one owner to another in two steps and screens requests while that
 * happens. A prepare validates the owners, secures a backup of the old profile and writes the
 * transition record; a commit is accepted only with that record's token and replaces it. The gate
 * first asks profile_write_check whether a store write is to be applied, then compares a
 * transition header with the record, then runs the next handler and marks the store as edited if
 * it succeeded. The record, its backups and the adoption records are files shared by these paths,
 * so every step that changes them runs under the native-storage lock.
 */
#include "backend/workspace/profile_transitions.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "backend/core/background_logging.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "backend/workspace/storage_route_guard.hpp"
#include "backend/workspace/workspace_session_store.hpp"
#include "platform/private_names.hpp"

namespace orv::workspace {
namespace {

// Only these keys are subject to adoption checks and edit marks. They are compared whole, so a
// longer path that merely begins with one of them does not count.
constexpr std::array<std::string_view, 8> kTransitionStoreKeys = {
    "/user/notes",
    "/user/watchlist",
    "/workspace/layouts",
    "/user_state/custom_indicators",
    "/user_state/signal_batches_sync",
    "/user_state/watch_pools",
    "/user_state/chart_layout",
    "/user_state/orv_save_load",
};

std::unexpected<std::string> tr_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The result points into the object, so it is valid only while that member is neither changed nor
// destroyed. A missing member and one that is not a string both give null.
const std::string* tr_text(const NsJson& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A missing or non-string member never matches, whatever text is wanted, so callers need no
// separate presence check.
bool tr_text_is(const NsJson& object, std::string_view name, std::string_view want) {
  const std::string* t = tr_text(object, name);
  return t && *t == want;
}

bool transition_token_matches(std::string_view token, const NsJson& record) { return tr_text_is(record, "token", token); }

// True when another transition is still open: with a stored prepared record of token "t1", a
// request for "t2" is told to wait, while a repeat for "t1" is let through. A prepared record
// without a string token also counts as another one.
bool prepared_with_other_token(std::string_view token, const NsJson& record) {
  return tr_text_is(record, "phase", "prepared") && !tr_text_is(record, "token", token);
}

// Values are strings or null, and a key may have up to 1024 bytes: 1024 passes, 1025 fails. An
// empty projection passes. The caller checks first that the value is an object.
bool is_storage_projection(const NsJson& projection) {
  for (auto it = projection.begin(); it != projection.end(); ++it) {
    if (it.key().size() > 1024 || !(it->is_string() || it->is_null())) return false;
  }
  return true;
}

// Reads a JSON file: found with a value, absent, or a failure text.
struct TrRead {
  bool found = false;
  NsJson value;
};
std::expected<TrRead, std::string> tr_read(const std::filesystem::path& path) {
  TrRead r;
  auto got = read_optional_json_file(path, r.value);
  if (got.error) return std::unexpected(*got.error);
  r.found = got.found;
  return r;
}

// The stored record for the steps under the native-storage lock that go on
// without one (a prepare, a commit, the profile write check): a record that
// cannot be read (a link, a pipe, another user's file, damaged or too large)
// or is not an object, which no accepted request leaves, is kept aside and
// counts as none, so that it never blocks the stores' writes. Only a failed
// keep is a failure.
std::expected<TrRead, std::string> tr_read_record_or_keep_aside(const std::filesystem::path& data) {
  const auto path = transition_record_path(data);
  auto read = tr_read(path);
  // Absence is a normal result here and is returned as it is; only a read failure or a value that
  // is not an object goes on to be moved aside.
  if (read && (!read->found || read->value.is_object())) return read;
  std::filesystem::path kept;
  // The millisecond time is handed over for the kept file. If keeping fails, the error is
  // returned, so the caller stops before it can write over the unread record.
  if (auto e = keep_damaged_file_aside(path, static_cast<int64_t>(wall_unix_ns() / 1'000'000), &kept)) {
    return std::unexpected(*e);
  }
  std::fprintf(stderr, "[native_storage] unreadable transition record kept as %s: %s\n", kept.c_str(),
               read ? "not an object" : read.error().c_str());
  return TrRead{};
}

// Any failure of stat counts as absent, not only a missing file.
bool tr_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// stat follows links, so a link to a directory counts as a directory.
bool tr_is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pair of the last logged refusal, only ever tried.
struct RetiredWriteNotice {
  std::mutex mu;
  std::filesystem::path data_dir;
  std::string token;
  bool set = false;
};
// Allocated once and never destroyed, so a request that is still running during process exit can
// use it.
RetiredWriteNotice& tr_notice() {
  static auto* notice = new RetiredWriteNotice();
  return *notice;
}

// Remembers only the last pair of data directory and token: refusals for tokens A, A, B, A log
// three lines, not four.
void tr_log_retired_write(const AppState& state, std::string_view key, std::string_view token) {
  auto& n = tr_notice();
  // Logging must not hold up a request, so when another thread has the mutex this notice is
  // dropped instead of waited for.
  std::unique_lock lock(n.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (n.set && n.data_dir == state.runtime.app_data_dir && n.token == token) return;
  n.set = true;
  n.data_dir = state.runtime.app_data_dir;
  n.token = std::string(token);
  submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, "client_events.log",
                     NsJson{{"level", "warn"},
                            {"source", "storage.native_profile_write_retired"},
                            {"message", "retired profile write ignored"},
                            {"fields", {{"target", std::string(key)}}}});
}

bool tr_is_store_key(std::string_view key) {
  for (auto k : kTransitionStoreKeys)
    if (k == key) return true;
  return false;
}

bool tr_writes(std::string_view m) { return m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH"; }

// The committed owner of a record, when it passes the owner rule.
std::optional<std::string> tr_committed_owner(const NsJson& record) {
  if (!tr_text_is(record, "phase", "committed")) return std::nullopt;
  const std::string* owner = tr_text(record, "owner");
  if (!owner || !is_storage_owner(*owner)) return std::nullopt;
  return *owner;
}

}  // namespace

// An empty value passes. DEL and all bytes from 0x80 up fail, so UTF-8 text beyond ASCII is
// refused.
bool is_usable_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Reads without the lock and leaves a damaged record in place, returning the error; an absent
// record is reported as null.
NsOutcome get_transition(AppState& state) {
  auto record = tr_read(transition_record_path(state.runtime.app_data_dir));
  if (!record) return std::unexpected(record.error());
  return NsJson{{"transition", record->found ? std::move(record->value) : NsJson()}};
}

NsOutcome get_transition_backup(AppState& state) {
  // The lock covers both reads because a prepare running between them could replace the record and
  // remove the backup that the first token names.
  return with_native_storage_lock([&]() -> NsOutcome {
    const auto& data = state.runtime.app_data_dir;
    auto record = tr_read(transition_record_path(data));
    if (!record) return std::unexpected(record.error());
    if (!record->found) return tr_fail("transition_missing");
    const std::string* token = tr_text(record->value, "token");
    // The token comes from a file and becomes part of a path, so its form is checked before the
    // path is built.
    if (!token || !is_transition_token(*token)) return tr_fail("invalid_transition");
    auto backup = tr_read(transition_backup_path(data, *token));
    if (!backup) return std::unexpected(backup.error());
    if (!backup->found) return tr_fail("transition_backup_missing");
    return NsJson{{"snapshot", std::move(backup->value)}};
  });
}

// Handles prepare, commit and recover in one locked step, so the record that was checked is still
// the one being replaced. Checks that can refuse a request come before the record is written, and
// a refused request leaves the stored record as it was.
NsOutcome post_transition(AppState& state, NsJson body) {
  return with_native_storage_lock([&]() -> NsOutcome {
    const auto& data = state.runtime.app_data_dir;
    auto read = tr_read_record_or_keep_aside(data);
    if (!read) return std::unexpected(read.error());
    const NsJson* stored = read->found ? &read->value : nullptr;

    // Recover is rewritten into a prepare that takes over the open transition. With a stored
    // record of token "t1" moving A to B, a recover with token "t2" becomes a prepare of "t2" from
    // A to B with resume_token "t1". With no record, or one that is not prepared, it just reports
    // what is stored and writes nothing.
    if (tr_text_is(body, "phase", "recover")) {
      if (!stored) return NsJson{{"transition", nullptr}};
      if (!tr_text_is(*stored, "phase", "prepared")) return NsJson{{"transition", *stored}};
      // A member missing from the record becomes null, which the string checks below then treat as
      // absent.
      auto member = [&](const char* name) { return stored->contains(name) ? (*stored)[name] : NsJson(); };
      body["phase"] = "prepared";
      body["owner"] = member("owner");
      body["after"] = member("after");
      body["resume_token"] = member("token");
    }
    // These pointers refer into the body, so the rewriting for recover has to be finished before
    // they are taken, and the body must not change afterwards.
    const std::string* token = tr_text(body, "token");
    if (!token || !is_transition_token(*token)) return tr_fail("invalid_transition");
    const std::string* owner = tr_text(body, "owner");
    if (!owner || !is_storage_owner(*owner)) return tr_fail("invalid_profile_id");
    const std::string* phase = tr_text(body, "phase");
    if (!phase || (*phase != "committed" && *phase != "prepared")) return tr_fail("invalid_transition_phase");

    if (*phase == "prepared") {
      const std::string* after = tr_text(body, "after");
      if (!after || !is_storage_owner(*after)) return tr_fail("invalid_profile_id");
      if (!storage_owner_admitted(state, *owner, stored) || !storage_owner_admitted(state, *after, stored)) {
        return tr_fail(kOwnerNotAdmitted);
      }
      const std::string* resume = tr_text(body, "resume_token");
      // A resume token allows an open transition to be replaced, but only the one it names.
      // Without it, a different prepared token blocks the request; a committed record does not.
      if (resume) {
        if (!stored || !transition_token_matches(*resume, *stored)) return tr_fail("profile_transition_superseded");
      } else if (stored && prepared_with_other_token(*token, *stored)) {
        return tr_fail("profile_transition_in_progress");
      }
      const auto backup = transition_backup_path(data, *token);
      // A backup already there for this token is reused, so a repeated prepare keeps the snapshot
      // taken the first time rather than a later state of the profile.
      if (!tr_exists(backup)) {
        if (auto e = create_state_folders(native_storage_dir(data))) return std::unexpected(*e);
        std::filesystem::path source;
        if (resume) {
          if (!is_transition_token(*resume)) return tr_fail("invalid_transition");
          // A resumed transition copies the backup of the one it replaces, since that holds the
          // profile as it was when the move began.
          source = transition_backup_path(data, *resume);
        } else {
          source = profile_snapshot_path(data, *owner);
        }
        if (auto e = link_or_copy_once(source, backup)) return std::unexpected(*e);
      }
      // The backup is read back even when it was reused, to make sure it belongs to the owner
      // being left before the record starts to point to it.
      auto copy = tr_read(backup);
      if (!copy) return std::unexpected(copy.error());
      if (!copy->found || !tr_text_is(copy->value, "profile_id", *owner)) {
        return tr_fail("profile_transition_owner_mismatch");
      }
      auto adopt = body.find("adopt_anonymous");
      // Adoption is begun only for a move away from the anonymous owner, and not on a resume. It
      // comes before the record is written, so if it fails the stored transition stays unchanged.
      if (adopt != body.end() && *adopt == true && *owner == "anonymous" && !resume) {
        auto begun = begin_adoption(data, *after, backup);
        if (!begun) return std::unexpected(begun.error());
      }
    } else {
      if (!storage_owner_admitted(state, *owner, stored)) return tr_fail(kOwnerNotAdmitted);
      // A commit must carry the token of the stored record, so a page whose transition was
      // replaced by another cannot finish it. Repeating a commit with the same token is accepted
      // and writes the record again.
      if (!stored || !transition_token_matches(*token, *stored)) return tr_fail("profile_transition_superseded");
      auto projection = body.find("projection");
      if (projection == body.end() || !projection->is_object() || !is_storage_projection(*projection)) {
        return tr_fail("invalid_storage_projection");
      }
    }
    // The request body itself becomes the record. It replaces the old one whole, so members of the
    // prepare that the commit does not send again are gone.
    if (auto e = write_native_storage_json(transition_record_path(data), body)) return std::unexpected(*e);
    if (stored) {
      const std::string* old = tr_text(*stored, "token");
      // The old backup goes only after the new record is on disk, so a failed write still leaves a
      // record with its backup. When the token is unchanged, as in a commit, the backup stays. A
      // failed removal merely leaves a file behind.
      if (old && *old != *token && is_transition_token(*old)) {
        (void)remove_private_name(transition_backup_path(data, *old));
      }
    }
    return NsJson{{"ok", true}, {"transition", body}};
  });
}

// Decides under the lock but does not change adoption records; the mark is set later by
// mark_edited_target, after the write has succeeded. The default decision means apply the write
// and mark nothing.
std::expected<ProfileWriteDecision, std::string> profile_write_check(AppState& state, std::string_view key,
                                                                     const std::optional<std::string>& adoption_owner,
                                                                     bool transition_header) {
  ProfileWriteDecision decision;
  auto out = with_native_storage_lock([&]() -> NsOutcome {
    const auto& data = state.runtime.app_data_dir;
    // Writes bound to a transition are judged by the gate's own token comparison, so they get the
    // default decision even if they also carry an adoption owner.
    if (transition_header) return NsJson();
    // Without an adoptions directory no adoption can be pending, so ordinary writes skip reading
    // the record.
    if (!adoption_owner && !tr_is_dir(native_storage_dir(data) / "adoptions")) return NsJson();
    auto record = tr_read_record_or_keep_aside(data);
    if (!record) return std::unexpected(record.error());
    std::optional<std::string> committed =
        record->found ? tr_committed_owner(record->value) : std::optional<std::string>();
    if (!adoption_owner) {
      if (!committed) return NsJson();
      auto adoption = tr_read(adoption_record_path(data, *committed));
      if (!adoption) return std::unexpected(adoption.error());
      if (!adoption->found) return NsJson();
      const NsJson& a = adoption->value;
      bool marked = false;
      if (a.is_object()) {
        auto targets = a.find("edited_targets");
        if (targets != a.end() && targets->is_object()) {
          auto mark = targets->find(std::string(key));
          marked = mark != targets->end() && *mark == true;
        }
      }
      // The owner is returned only for the first edit of a store. Once its mark is true, later
      // writes need no further update of the adoption record.
      if (tr_text_is(a, "phase", "pending") && !marked) decision.edited_target_owner = *committed;
      return NsJson();
    }
    const std::string& holder = *adoption_owner;
    if (!is_storage_owner(holder)) return tr_fail("invalid_profile_id");
    auto adoption = tr_read(adoption_record_path(data, holder));
    if (!adoption) return std::unexpected(adoption.error());
    if (!adoption->found) return tr_fail("adoption_missing");
    // An adoption write is held back unless its owner is the committed one and the adoption is
    // still pending. If A is committed, a write for B is acknowledged but not applied.
    decision.kept = true;
    if (committed && *committed == holder && tr_text_is(adoption->value, "phase", "pending")) {
      decision.kept = false;
      const NsJson& a = adoption->value;
      auto targets = a.find("edited_targets");
      if (targets != a.end() && targets->is_object()) {
        auto mark = targets->find(std::string(key));
        // Within a pending adoption the mark decides for each store: with "/user/notes" marked
        // true, a write of notes is kept back, while one of "/user/watchlist", which has no mark,
        // is applied.
        if (mark != targets->end() && mark->is_boolean()) decision.kept = mark->get<bool>();
      }
    }
    return NsJson();
  });
  if (!out) return std::unexpected(out.error());
  return decision;
}

// Reads the adoption record afresh, because the lock was free while the store write ran.
std::expected<void, std::string> mark_edited_target(AppState& state, std::string_view owner, std::string_view key) {
  auto out = with_native_storage_lock([&]() -> NsOutcome {
    const auto path = adoption_record_path(state.runtime.app_data_dir, owner);
    auto adoption = tr_read(path);
    if (!adoption) return std::unexpected(adoption.error());
    if (!adoption->found) return tr_fail("adoption_missing");
    NsJson& a = adoption->value;
    // An adoption that ended in the meantime needs no mark, so this counts as success. A record
    // that has disappeared is a failure.
    if (!tr_text_is(a, "phase", "pending")) return NsJson();
    auto targets = a.find("edited_targets");
    if (targets != a.end() && targets->is_object()) {
      auto mark = targets->find(std::string(key));
      // The mark is already set, for example by a parallel write, so the file is not written
      // again.
      if (mark != targets->end() && *mark == true) return NsJson();
    }
    if (targets == a.end() || !targets->is_object()) a["edited_targets"] = NsJson::object();
    a["edited_targets"][std::string(key)] = true;
    if (auto e = write_native_storage_json(path, a)) return std::unexpected(*e);
    return NsJson();
  });
  if (!out) return std::unexpected(out.error());
  return {};
}

// The caller holds the lock of this storage key for the whole call, so no other write of the same
// store comes between the decision, the handler and the mark.
Task<http::Response> profile_transition_gate(const AppStateHandle& state, const std::string& key, http::Request& req,
                                             const http::Handler& next) {
  std::optional<std::string> edited_owner;
  if (tr_writes(req.method) && tr_is_store_key(key)) {
    std::optional<std::string> adoption_owner;
    if (const std::string* v = req.headers.find("x-ov-native-adoption"); v && is_usable_header_value(*v)) {
      adoption_owner = *v;
    }
    const bool header = req.headers.contains("x-ov-profile-transition");
    auto decision = co_await native_storage_blocking<ProfileWriteDecision>(
        [&] { return profile_write_check(*state, key, adoption_owner, header); });
    if (!decision) co_return native_storage_failure_reply(decision.error());
    // The reply is a success so that the page takes its adoption write as done, while the handler
    // is not run and the user's own edit stays.
    if (decision->kept) {
      http::Response res;
      res.body = R"({"kept_profile_edit":true,"s":"ok"})";
      res.headers.set("content-type", "application/json");
      co_return res;
    }
    edited_owner = decision->edited_target_owner;
  }
  // This comparison applies to every method and key, not only to writes of the listed stores.
  if (const std::string* v = req.headers.find("x-ov-profile-transition"); v && is_usable_header_value(*v)) {
    const std::string header = *v;
    auto record = co_await native_storage_blocking<TrRead>([&] { return tr_read(transition_record_path(state->runtime.app_data_dir)); });
    // A missing or unreadable record refuses the request just as a wrong token or a committed
    // phase does.
    bool pass = record && record->found && tr_text_is(record->value, "phase", "prepared") &&
                tr_text_is(record->value, "token", header);
    if (!pass) {
      const std::string* token = record && record->found ? tr_text(record->value, "token") : nullptr;
      tr_log_retired_write(*state, key, token ? *token : std::string());
      http::Response res;
      res.status = 409;
      res.body = R"({"code":"profile_transition_superseded"})";
      res.headers.set("content-type", "application/json");
      co_return res;
    }
  }
  http::Response res = co_await next(req);
  // A write that failed is no edit, so only statuses 200 to 299 lead to a mark.
  if (res.status >= 200 && res.status <= 299 && edited_owner) {
    auto marked = co_await native_storage_blocking<bool>([&]() -> std::expected<bool, std::string> {
      auto m = mark_edited_target(*state, *edited_owner, key);
      if (!m) return std::unexpected(m.error());
      return true;
    });
    // The handler's reply is replaced by a failure although the store was written, because without
    // the mark a later adoption write could overwrite this edit unnoticed.
    if (!marked) co_return native_storage_failure_reply(marked.error());
  }
  co_return res;
}

// Waits for the mutex, unlike the logging path, so the reset is certain to take effect. The data
// directory may stay, as it is ignored until a notice is set again.
void reset_retired_write_notice_for_test() {
  auto& n = tr_notice();
  std::lock_guard lock(n.mu);
  n.set = false;
  n.token.clear();
}

}  // namespace orv::workspace
