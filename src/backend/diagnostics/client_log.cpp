#include "backend/diagnostics/client_log.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/diagnostics/diagnostics_reply.hpp"
#include "backend/core/log_redaction.hpp"
#include "platform/time_format.hpp"

namespace orv::diagnostics {

using Json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 13> kUiSignals = {
    "page.hide",
    "boot_error",
    "page.visibility",
    "diag.session.start",
    "diag.freeze.raf_stalled",
    "diag.freeze.raf_recovered",
    "diag.freeze.iframe_recovered",
    "replay.step_back_reset_failed",
    "chart.data_reset.widget_failed",
    "diag.freeze.iframe_unresponsive",
    "diag.freeze.wheel_without_chart_move",
    "diag.freeze.iframe_probe_attach_failed",
    "ui.native_bottom_widgetbar_mount_failed",
};

constexpr std::array<std::string_view, 12> kCrashEventAreas = {
    "page", "sync", "diag", "input", "paper", "chart", "layout", "replay", "workspace", "pine_worker",
    "saved_layout", "remote_indicator"};

const Json* client_log_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool client_log_is_u64(const Json* v) { return v != nullptr && (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)); }

Json client_log_u64_or_null(const Json* v) { return client_log_is_u64(v) ? Json(v->get<uint64_t>()) : Json(); }

Json client_log_i64_or_null(const Json* v) {
  if (v == nullptr) return nullptr;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->get<uint64_t>());
  return nullptr;
}

Json client_log_bool_or_null(const Json* v) { return v != nullptr && v->is_boolean() ? *v : Json(); }

bool client_log_chars_ok(std::string_view s, size_t min, size_t max, std::string_view extra) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

const std::string* client_log_string(const Json& object, std::string_view name) {
  const Json* v = client_log_member(object, name);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string client_log_ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool client_log_is_ui_signal(std::string_view source) {
  for (auto s : kUiSignals)
    if (s == source) return true;
  return false;
}

Json client_log_ui_signal(const Json& record) {
  const Json& details = record["details"];
  const Json* sample = details.is_object() ? client_log_member(details, "sample") : nullptr;
  const Json empty = Json::object();
  const Json& s = sample != nullptr ? *sample : empty;
  Json out = Json::object();
  out["ts"] = record["ts"];
  out["eventEpochMs"] = client_log_i64_or_null(&record["eventEpochMs"]);
  out["event"] = record["source"];
  out["host_pid"] = static_cast<int64_t>(::getpid());
  const std::string& session = record["sessionId"].get_ref<const std::string&>();
  out["sessionId"] = session.size() >= 5 && session.starts_with("sess_") && client_log_chars_ok(session, 5, 48, "_")
                         ? Json(session)
                         : Json();
  const std::string& vis = record["visibilityState"].get_ref<const std::string&>();
  out["visibility"] = vis == "visible" || vis == "hidden" ? Json(vis) : Json();
  out["hidden"] = client_log_bool_or_null(client_log_member(s, "hidden"));
  out["focused"] = client_log_bool_or_null(client_log_member(s, "hasFocus"));
  out["raf_fps"] = client_log_u64_or_null(client_log_member(s, "rafFps"));
  out["raf_gap_ms"] = client_log_u64_or_null(client_log_member(s, "rafGapMs"));
  const Json* age = client_log_member(s, "probeReplyAgeMs");
  Json age_i = client_log_i64_or_null(age);
  out["iframe_reply_age_ms"] = !age_i.is_null() && age_i.get<int64_t>() >= 0 ? age_i : Json();
  out["iframe_wheel_events"] = client_log_u64_or_null(client_log_member(s, "ifrWheel"));
  return out;
}

// A checked crash trace, or nothing when any rule fails.
std::optional<Json> client_log_crash_trace(const Json& body) {
  const std::string* session = client_log_string(body, "session");
  if (session == nullptr || !client_log_chars_ok(*session, 1, 36, "-")) return std::nullopt;
  const Json* events = client_log_member(body, "events");
  if (events == nullptr || !events->is_array() || events->empty() || events->size() > 16) return std::nullopt;
  Json accepted = Json::array();
  for (const Json& e : *events) {
    if (!e.is_object()) return std::nullopt;
    const std::string* name = client_log_string(e, "event");
    if (name == nullptr || !client_log_chars_ok(*name, 1, 70, "_.")) return std::nullopt;
    const std::string_view area = std::string_view(*name).substr(0, name->find('.'));
    bool known = false;
    for (auto a : kCrashEventAreas) known = known || a == area;
    if (!known) return std::nullopt;
    const Json* ts = client_log_member(e, "timestamp");
    const Json* seq = client_log_member(e, "seq");
    if (!client_log_is_u64(ts) || !client_log_is_u64(seq)) return std::nullopt;
    Json ev = Json::object();
    ev["event"] = *name;
    ev["eventEpochMs"] = ts->get<uint64_t>();
    ev["seq"] = seq->get<uint64_t>();
    ev["hidden"] = client_log_bool_or_null(client_log_member(e, "hidden"));
    ev["replay"] = client_log_bool_or_null(client_log_member(e, "replay"));
    const std::string* symbol = client_log_string(e, "symbol");
    ev["symbol"] = symbol != nullptr && client_log_chars_ok(*symbol, 1, 64, ":_!-./") ? Json(*symbol) : Json();
    const std::string* interval = client_log_string(e, "interval");
    ev["interval"] = interval != nullptr && client_log_chars_ok(*interval, 1, 12, "") ? Json(*interval) : Json();
    for (const char* k : {"operation", "cursor", "count", "input", "rendered", "durationMs", "length", "status", "version"}) {
      const Json* v = client_log_member(e, k);
      if (client_log_is_u64(v)) ev[k] = v->get<uint64_t>();
    }
    for (const char* k : {"bucket", "stage", "target"}) {
      const std::string* v = client_log_string(e, k);
      if (v != nullptr && client_log_chars_ok(*v, 1, 40, "_")) ev[k] = *v;
    }
    accepted.push_back(std::move(ev));
  }
  const std::string* role = client_log_string(body, "role");
  Json out = Json::object();
  out["ts"] = rfc3339_utc_now();
  out["eventEpochMs"] = accepted.back()["eventEpochMs"];
  out["host_pid"] = static_cast<int64_t>(::getpid());
  out["session"] = *session;
  out["role"] = role != nullptr && (*role == "workspace" || *role == "frame" || *role == "main") ? Json(*role) : Json();
  out["lost"] = client_log_u64_or_null(client_log_member(body, "lost"));
  out["events"] = std::move(accepted);
  return out;
}

// The record as it is stored: the log redaction of the whole record
// (secret-named members, robot and webhook addresses, bearer credentials,
// passwords, API keys, URL signatures and the run's local token masked),
// members in name order as before. Nothing when it cannot be had (a dumped
// object always reads back; never seen).
std::optional<Json> client_log_redacted(Json record, std::string_view token) {
  Json out = redact_json_value(std::move(record), token);
  if (!out.is_object()) return std::nullopt;
  return out;
}

}  // namespace

std::string string_member_or(const Json& object, std::string_view name, std::string_view fallback) {
  const std::string* s = client_log_string(object, name);
  return s != nullptr ? *s : std::string(fallback);
}

Json member_or_null(const Json& object, std::string_view name) {
  const Json* v = client_log_member(object, name);
  return v != nullptr ? *v : Json();
}

Json normalize_client_error(Json body) {
  Json out = Json::object();
  out["ts"] = rfc3339_utc_now();
  out["level"] = client_log_ascii_lower(string_member_or(body, "level", "error"));
  for (const char* k : {"message", "url", "stack", "symbol", "interval", "priceMode", "theme", "sessionId",
                        "requestId", "visibilityState"})
    out[k] = string_member_or(body, k, "");
  out["source"] = string_member_or(body, "source", "client");
  const Json* replay = client_log_member(body, "replayMode");
  out["replayMode"] = replay != nullptr && replay->is_boolean() && replay->get<bool>();
  out["replayTs"] = member_or_null(body, "replayTs");
  out["pageLoadMs"] = member_or_null(body, "pageLoadMs");
  out["eventEpochMs"] = member_or_null(body, "eventEpochMs");
  out["pageTimeOriginMs"] = member_or_null(body, "pageTimeOriginMs");
  out["clientLogSeq"] = member_or_null(body, "seq");
  const Json* loss = client_log_member(body, "clientLogLoss");
  if (loss == nullptr) {
    out["clientLogLoss"] = nullptr;
  } else {
    Json l = Json::object();
    for (const char* k : {"throttled", "duplicates", "failed", "suppressedTimeouts", "suppressedCancellations"})
      l[k] = client_log_u64_or_null(client_log_member(*loss, k));
    out["clientLogLoss"] = std::move(l);
  }
  // The page's details move into the record: a large body is not held twice.
  const auto details = body.find("details");  // end() when the body is no object
  out["details"] = details != body.end() ? std::move(*details) : Json();
  out["backend"] = "inproc";
  return out;
}

ClientLogReply handle_client_log(AppState& state, Json body) {
  const auto& folder = state.runtime.log_dir;
  const std::string& token = state.runtime.local_history_token;
  const std::string* source = client_log_string(body, "source");
  if (source != nullptr && *source == "macos.crash_trace") {
    auto trace = client_log_crash_trace(body);
    if (!trace) return {400, diagnostics_dump({{"s", "dropped"}})};
    const auto record = client_log_redacted(*trace, token);
    const bool queued =
        record && submit_runtime_log(crash_trace_log_writer(), folder, "macos_crash_trace.log", *record);
    return queued ? ClientLogReply{202, diagnostics_dump({{"s", "ok"}})}
                  : ClientLogReply{503, diagnostics_dump({{"s", "dropped"}})};
  }

  state.client_log_hits.fetch_add(1);
  const auto redacted = client_log_redacted(normalize_client_error(std::move(body)), token);
  if (!redacted) return client_log_dropped_reply();
  const Json& record = *redacted;
  const std::string level = record["level"].get<std::string>();
  const std::string src = record["source"].get<std::string>();
  if (client_log_is_ui_signal(src))
    (void)submit_runtime_log(host_sample_log_writer(), folder, "macos_ui_signals.log", client_log_ui_signal(record));
  const bool queued = submit_runtime_log(shared_runtime_log_writer(), folder, "client_events.log", record);
  if (src.size() >= 5 && src.starts_with("diag."))
    (void)submit_runtime_log(shared_runtime_log_writer(), folder, "kline_diagnostics.log", record);
  if (level == "warn" || level == "error")
    (void)submit_runtime_log(shared_runtime_log_writer(), folder, "client_errors.log", record);
  if (!queued) return client_log_dropped_reply();
  return {200, diagnostics_dump({{"s", "ok"}, {"delivery", "background_observation_queue"}})};
}

ClientLogReply client_log_dropped_reply() {
  return {503, diagnostics_dump({{"s", "dropped"}, {"delivery", "background_observation_queue"}})};
}

}  // namespace orv::diagnostics
