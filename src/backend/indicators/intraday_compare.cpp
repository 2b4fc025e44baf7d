/*
 * Reduces intraday payloads to a fixed set of keys, turns JSON into text and hashes text, and
 * finds where two documents first differ. The functions keep no state and a caller can chain them:
 * canonical form, then bytes, then hash, with the difference walk to explain a mismatch.
 */
#include "backend/indicators/intraday_compare.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>

namespace orv::indicators {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 17> kCanonicalDayKeys = {
    "s",          "symbol",         "name",           "exchange",         "date",
    "prev_close", "open",           "latest_price",   "avg_price",        "high",
    "low",        "auction_volume", "auction_amount", "closing_auction_volume",
    "closing_auction_amount",       "auction",        "closing_auction"};
constexpr std::array<std::string_view, 11> kCanonicalPointKeys = {
    "ts", "time", "phase", "price", "avg_price", "volume", "amount", "open", "high", "low", "has_data"};

std::string intraday_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// An absent key stays absent instead of becoming null, so a missing member and a null one remain
// different. Entries of `points` that are not objects are dropped, which closes up the list; a
// `points` that is not an array is left out.
json canonical_intraday_payload(const json& payload) {
  json out = json::object();
  if (!payload.is_object()) return out;
  for (auto key : kCanonicalDayKeys) {
    auto it = payload.find(key);
    if (it != payload.end()) out[std::string(key)] = *it;
  }
  auto points = payload.find("points");
  if (points != payload.end() && points->is_array()) {
    json list = json::array();
    for (const auto& p : *points)
      if (auto c = canonical_intraday_point(p)) list.push_back(std::move(*c));
    out["points"] = std::move(list);
  }
  return out;
}

std::optional<json> canonical_intraday_point(const json& point) {
  if (!point.is_object()) return std::nullopt;
  json out = json::object();
  for (auto key : kCanonicalPointKeys) {
    auto it = point.find(key);
    if (it != point.end()) out[std::string(key)] = *it;
  }
  return out;
}

std::string stable_json_bytes(const json& value) {
  try {
    // The default dump throws on a string that is not valid UTF-8.
    return value.dump();
  } catch (const json::exception&) {
    return {};
  }
}

std::string stable_hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The unsigned char keeps bytes from 0x80 up from being sign-extended into the high bits. The
  // product is meant to wrap modulo 2^64, and empty input returns the starting value,
  // cbf29ce484222325.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Walks depth first and stops at the first mismatch. Values of different types, such as an array
// against an object, fall through to the plain value comparison at the end.
std::optional<std::string> first_json_diff(const json& left, const json& right, const std::string& path) {
  if (left.is_array() && right.is_array()) {
    // Comparing lengths first lets the loop index both arrays with one counter.
    if (left.size() != right.size())
      return path + ":len " + std::to_string(left.size()) + "!=" + std::to_string(right.size());
    for (std::size_t i = 0; i < left.size(); ++i)
      if (auto d = first_json_diff(left[i], right[i], path + "[" + std::to_string(i) + "]")) return d;
    return std::nullopt;
  }
  if (left.is_object() && right.is_object()) {
    // The sorted union makes the answer independent of which side holds a key: {"a":1,"c":1}
    // against {"b":1,"c":1} reports key a, from either side.
    std::set<std::string> keys;
    for (auto it = left.begin(); it != left.end(); ++it) keys.insert(it.key());
    for (auto it = right.begin(); it != right.end(); ++it) keys.insert(it.key());
    for (const auto& key : keys) {
      auto l = left.find(key);
      auto r = right.find(key);
      if (l == left.end() || r == right.end()) return path + ":key " + key;
      if (auto d = first_json_diff(*l, *r, path + "." + key)) return d;
    }
    return std::nullopt;
  }
  // An integer never equals a float here (0 against 0.0 is a difference).
  if (left == right && left.is_number_float() == right.is_number_float()) return std::nullopt;
  return path + ":value " + intraday_compact(left) + "!=" + intraday_compact(right);
}

}  // namespace orv::indicators
