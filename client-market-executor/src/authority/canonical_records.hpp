// Canonical text of the signed futures authority records, written straight
// from the typed records (no value tree in between): the bytes that
// signatures, "is this artifact canonical" checks and content identities are
// computed over.
//
// The rules are those of canonical_json.hpp: no white space, object members in
// the byte order of their escaped names (closing quotation mark included),
// arrays in their own order, every declared member written (absent optional
// members as null), integers in plain decimal. Record members are written in
// their fixed sorted order; free-named maps (instruments, periods) in map
// order, or by escaped name when a name holds a byte that changes the order.
// The writers cannot fail on these records.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority_index_records.hpp"
#include "history_object.hpp"
#include "manifest_records.hpp"
#include "signed_document.hpp"

namespace cme::canonical {

// Appends `s` as a canonical JSON string.
void append_string(std::string& out, std::string_view s);
void append_object_ref(std::string& out, const ObjectRef& ref);
void append_object_refs(std::string& out, const std::vector<ObjectRef>& refs);
void append_envelope(std::string& out, const SignatureEnvelope& envelope);
void append_history_object(std::string& out, const HistoryObject& object);
void append_object_map(std::string& out, const SealedObjectMap& objects);
void append_hot_pack(std::string& out, const std::optional<HotPackObject>& pack);
void append_stable_instrument(std::string& out, const StableInstrument& instrument);
void append_stable_instruments(std::string& out, const std::map<std::string, StableInstrument>& instruments);
void append_source_compatibility(std::string& out, const SourceCompatibility& edge);
void append_source_compatibility_list(std::string& out, const std::vector<SourceCompatibility>& edges);
void append_active_coverage(std::string& out, const ActiveCoverage& coverage);
void append_coverage_entry(std::string& out, const CoverageEntry& entry);
void append_resolved_instrument(std::string& out, const ResolvedInstrument& instrument);
void append_resolved_index(std::string& out, const ResolvedAuthorityIndex& index);

// Appends a free-named map as a canonical object; `append_value(out, value)`
// writes each value.
template <class T, class F>
void append_named_map(std::string& out, const std::map<std::string, T>& map, F&& append_value);

// True when some name would sort differently by its escaped text than by its
// raw bytes (it holds a byte below '#' or a backslash).
bool names_need_escaped_order(const std::vector<std::string_view>& names);
// The escaped form of each name with its closing quotation mark.
std::string escaped_name(std::string_view name);

template <class T, class F>
void append_named_map(std::string& out, const std::map<std::string, T>& map, F&& append_value) {
  std::vector<std::string_view> names;
  names.reserve(map.size());
  for (const auto& [k, v] : map) names.push_back(k);
  out += '{';
  bool first = true;
  auto write = [&](std::string_view name, const T& value) {
    if (!first) out += ',';
    first = false;
    append_string(out, name);
    out += ':';
    append_value(out, value);
  };
  if (!names_need_escaped_order(names)) {
    for (const auto& [k, v] : map) write(k, v);
  } else {
    std::vector<std::pair<std::string, const std::pair<const std::string, T>*>> sorted;
    for (const auto& e : map) sorted.emplace_back(escaped_name(e.first), &e);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [esc, e] : sorted) write(e->first, e->second);
  }
  out += '}';
}

}  // namespace cme::canonical
