/*
 * Turns a capabilities answer into the list of adjustment events a history request may use. The
 * well-formed elements are read from the JSON, cut at the pin found in the query, and, when the
 * query carries a proof, sorted and hashed for comparison with it. An empty list means that no
 * events apply, while no list at all means that the answer cannot satisfy the request.
 */
#include "backend/history/history_qfq_events.hpp"

#include <algorithm>
#include <bit>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload.hpp"
#include "canonical_json.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

// Returns null when a step is missing or its parent is not an object; a member holding JSON null
// still gives a pointer. The result points into `value` and must not outlive it.
const json* member_at(const json& value, std::initializer_list<const char*> path) {
  const json* at = &value;
  for (const char* name : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

std::vector<AshareQfqEvent> capability_qfq_events(const json& answer) {
  std::vector<AshareQfqEvent> out;
  const json* events = member_at(answer, {"detail", "qfq_events"});
  if (!events || !events->is_array()) return out;
  for (const json& e : *events) {
    if (!e.is_object()) continue;
    auto ex = e.find("ex_ts"), ratio = e.find("ratio"), adj = e.find("adjustment");
    if (ex == e.end() || ratio == e.end() || adj == e.end()) continue;
    auto ex_ts = json_i64(*ex);
    if (!ex_ts || !ratio->is_number() || !adj->is_number()) continue;
    out.push_back({*ex_ts, ratio->get<double>(), adj->get<double>()});
  }
  return out;
}

std::string qfq_event_digest(std::vector<AshareQfqEvent> events) {
  // Sorts its own copy, so the caller's order stays. Events with equal ex_ts keep their input
  // order, which therefore affects the digest.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ex_ts < b.ex_ts; });
  std::string bytes;
  for (const AshareQfqEvent& e : events) {
    put_be64(bytes, static_cast<uint64_t>(e.ex_ts));
    // Hashing the bits avoids any number formatting, and tells 0.0 from -0.0.
    put_be64(bytes, std::bit_cast<uint64_t>(e.ratio));
    put_be64(bytes, std::bit_cast<uint64_t>(e.adjustment));
  }
  return cme::sha256_hex(std::string_view(bytes));
}

std::optional<std::vector<AshareQfqEvent>> qfq_events_for_request(const HistoryQuery& query, const json& answer) {
  std::vector<AshareQfqEvent> events = capability_qfq_events(answer);
  std::optional<int64_t> pin = qfq_as_of(query);
  if (!pin) return events;
  const json* listed = member_at(answer, {"detail", "qfq_events"});
  if (!listed || !listed->is_array()) return std::nullopt;
  // Tested before the cut: a list the pin empties is a valid answer, but one with no usable event
  // from the start needs an explicit null qfq_error.
  if (!events.empty()) {
    std::erase_if(events, [&](const AshareQfqEvent& e) { return e.ex_ts > *pin; });
  } else {
    const json* error = member_at(answer, {"pytdx", "qfq_error"});
    if (!error || !error->is_null()) return std::nullopt;
  }
  std::optional<std::string> proof = query_param(query.raw_query, "qfq_event_proof");
  if (!proof) return events;
  // The returned events take the digest's order; without a proof they stay in array order.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ex_ts < b.ex_ts; });
  if (qfq_event_digest(events) != *proof) return std::nullopt;
  return events;
}

}  // namespace orv::history
