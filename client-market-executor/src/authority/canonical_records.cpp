/*
 * Turns the typed authority records into one canonical JSON string, appending to a caller's buffer
 * and never clearing it. Larger records are built from smaller ones: the resolved index calls the
 * instrument writer, which calls the coverage and stable writers, down to history objects, strings
 * and integers. Member order is fixed by the order of the statements, so a new member must go in
 * at its sorted place and not at the end. Maps with free names go through append_named_map, which
 * picks the order at run time with the two name helpers defined here. No state is kept between
 * calls.
 */
#include "authority/canonical_records.hpp"

#include <charconv>

#include "json_value.hpp"

namespace cme::canonical {

namespace {

// The longest 64-bit texts, 18446744073709551615 and -9223372036854775808, take 20 characters, so
// the 24-byte buffer always suffices and the result code needs no check.
template <class N>
void append_int(std::string& out, N n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  // to_chars writes no terminating null, so the end of the number comes from r.ptr.
  out.append(buf, r.ptr);
}

// Writes `"name":` (the name is a plain member name of a record).
void key(std::string& out, std::string_view name, bool first = false) {
  // Only the first member of an object goes without a comma. Most writers put the opening brace
  // and first name in one literal instead, so they can leave `first` at its default.
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

// A present but empty string is written as two quotation marks, which keeps it distinct from an
// absent one, written as null.
void write_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v) append_string(out, *v);
  else out += "null";
}

// Tests presence and not value, so a stored 0 is written as 0 and only an absent number becomes
// null.
template <class N>
void write_optional_int(std::string& out, const std::optional<N>& v) {
  if (v) append_int(out, *v);
  else out += "null";
}

// Writes the members without the braces; the caller must put them around the call.
void append_coverage(std::string& out, const HotPackCoverage& c) {
  key(out, "first_trading_date", true);
  append_int(out, c.first_trading_date);
  key(out, "last_trading_date");
  append_int(out, c.last_trading_date);
  key(out, "rows");
  append_int(out, c.rows);
  key(out, "t_max");
  append_int(out, c.t_max);
  key(out, "t_min");
  append_int(out, c.t_min);
}

}  // namespace

void append_string(std::string& out, std::string_view s) { append_json_string(out, s); }

// The closing quotation mark is byte 0x22, so a name that is a prefix of another stays first
// unless the longer one goes on with a lower byte. Raw order puts "a" before "a!", but with the
// closing marks the "!" (0x21) comes first and the two swap. Control bytes move as well, since
// their escapes begin with a backslash. An empty list gives false.
bool names_need_escaped_order(const std::vector<std::string_view>& names) {
  for (std::string_view n : names) {
    for (char c : n) {
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the `u < '#'`
      // test; the cast keeps them high.
      auto u = static_cast<unsigned char>(c);
      if (u < '#' || c == '\\') return true;
    }
  }
  return false;
}

// Drops the opening quotation mark, which all names share and which cannot affect the order, and
// keeps the closing one as the end marker: ab becomes ab followed by one quotation mark.
std::string escaped_name(std::string_view name) {
  std::string out;
  append_string(out, name);
  return out.substr(1);
}

void append_object_ref(std::string& out, const ObjectRef& r) {
  out += "{\"bytes\":";
  append_int(out, r.bytes);
  key(out, "key");
  append_string(out, r.key);
  key(out, "sha256");
  append_string(out, r.sha256);
  out += '}';
}

// The order of the references is part of the text: the same references listed in another order
// give different bytes, and so a different digest.
void append_object_refs(std::string& out, const std::vector<ObjectRef>& refs) {
  out += '[';
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i) out += ',';
    append_object_ref(out, refs[i]);
  }
  out += ']';
}

void append_envelope(std::string& out, const SignatureEnvelope& e) {
  out += "{\"algorithm\":";
  append_string(out, e.algorithm);
  key(out, "key_id");
  append_string(out, e.key_id);
  key(out, "signature_base64url");
  append_string(out, e.signature_base64url);
  out += '}';
}

// Here "sha256" follows "segment" and "t_max" precedes "t_min", by plain byte comparison. The
// trading month is written as null when absent, so the object has the same eleven members in every
// case.
void append_history_object(std::string& out, const HistoryObject& o) {
  out += "{\"bytes\":";
  append_int(out, o.bytes);
  key(out, "first_trading_date");
  append_int(out, o.first_trading_date);
  key(out, "key");
  append_string(out, o.key);
  key(out, "last_trading_date");
  append_int(out, o.last_trading_date);
  key(out, "period");
  append_string(out, o.period);
  key(out, "rows");
  append_int(out, o.rows);
  key(out, "segment");
  append_string(out, o.segment);
  key(out, "sha256");
  append_string(out, o.sha256);
  key(out, "t_max");
  append_int(out, o.t_max);
  key(out, "t_min");
  append_int(out, o.t_min);
  key(out, "trading_month");
  write_optional_text(out, o.trading_month);
  out += '}';
}

// Serves both the sealed and the current objects. Periods are put in canonical name order, but the
// list inside a period stays as given, and an empty list is written as [].
void append_object_map(std::string& out, const SealedObjectMap& objects) {
  append_named_map(out, objects, [](std::string& o, const std::vector<HistoryObject>& list) {
    o += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) o += ',';
      append_history_object(o, list[i]);
    }
    o += ']';
  });
}

// The caller has already written the member name, so an absent pack must still append a value,
// null, or the text would not be valid JSON.
void append_hot_pack(std::string& out, const std::optional<HotPackObject>& pack) {
  if (!pack) {
    out += "null";
    return;
  }
  const HotPackObject& p = *pack;
  out += "{\"bytes\":";
  append_int(out, p.bytes);
  key(out, "coverage_by_period");
  append_named_map(out, p.coverage_by_period, [](std::string& o, const std::optional<HotPackCoverage>& c) {
    // A period without coverage keeps its name with a null value, so it stays distinct from a
    // period missing from the map.
    if (!c) {
      o += "null";
      return;
    }
    o += '{';
    append_coverage(o, *c);
    o += '}';
  });
  key(out, "key");
  append_string(out, p.key);
  key(out, "limit_per_period");
  append_int(out, p.limit_per_period);
  // "rows" goes before "rows_by_period" because its closing quotation mark (0x22) is lower than
  // the underscore (0x5F).
  key(out, "rows");
  append_int(out, p.rows);
  key(out, "rows_by_period");
  append_named_map(out, p.rows_by_period, [](std::string& o, std::uint64_t n) { append_int(o, n); });
  key(out, "sha256");
  append_string(out, p.sha256);
  out += '}';
}

void append_stable_instrument(std::string& out, const StableInstrument& s) {
  out += "{\"canonical\":";
  append_string(out, s.canonical);
  key(out, "first_trading_date");
  write_optional_text(out, s.first_trading_date);
  key(out, "revision");
  append_int(out, s.revision);
  key(out, "sealed_objects");
  append_object_map(out, s.sealed_objects);
  key(out, "source_start_reason");
  append_string(out, s.source_start_reason);
  key(out, "source_start_ts");
  write_optional_int(out, s.source_start_ts);
  key(out, "terminal_reason");
  write_optional_text(out, s.terminal_reason);
  key(out, "terminal_source_end_ts");
  write_optional_int(out, s.terminal_source_end_ts);
  key(out, "terminal_trading_date");
  write_optional_text(out, s.terminal_trading_date);
  out += '}';
}

// Each record is written under its map key and again holds its own `canonical` member; the two are
// not compared here.
void append_stable_instruments(std::string& out, const std::map<std::string, StableInstrument>& instruments) {
  append_named_map(out, instruments, [](std::string& o, const StableInstrument& s) { append_stable_instrument(o, s); });
}

// Member order differs from the field order of the struct, which starts with the edge id;
// "edge_id", "engine_abi" and "eo_source_contract" are told apart by their second letter.
void append_source_compatibility(std::string& out, const SourceCompatibility& e) {
  out += "{\"calendar_sha256\":";
  append_string(out, e.calendar_sha256);
  key(out, "edge_id");
  append_string(out, e.edge_id);
  key(out, "engine_abi");
  append_string(out, e.engine_abi);
  key(out, "eo_source_contract");
  append_string(out, e.eo_source_contract);
  key(out, "handoff_source_contract");
  append_string(out, e.handoff_source_contract);
  key(out, "live_source_contract");
  append_string(out, e.live_source_contract);
  key(out, "market_profile_sha256");
  append_string(out, e.market_profile_sha256);
  key(out, "open_interest_contract");
  append_string(out, e.open_interest_contract);
  key(out, "price_mode");
  append_string(out, e.price_mode);
  key(out, "price_tick_contract");
  append_string(out, e.price_tick_contract);
  key(out, "rule_sha256");
  append_string(out, e.rule_sha256);
  key(out, "volume_contract");
  append_string(out, e.volume_contract);
  out += '}';
}

void append_source_compatibility_list(std::string& out, const std::vector<SourceCompatibility>& edges) {
  out += '[';
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i) out += ',';
    append_source_compatibility(out, edges[i]);
  }
  out += ']';
}

void append_active_coverage(std::string& out, const ActiveCoverage& a) {
  out += "{\"canonical\":";
  append_string(out, a.canonical);
  key(out, "correction_reason");
  write_optional_text(out, a.correction_reason);
  key(out, "current_objects");
  append_object_map(out, a.current_objects);
  key(out, "dynamic_roles");
  // Roles keep their given order and are escaped like other strings; no roles gives [].
  out += '[';
  for (std::size_t i = 0; i < a.dynamic_roles.size(); ++i) {
    if (i) out += ',';
    append_string(out, a.dynamic_roles[i]);
  }
  out += ']';
  key(out, "hot_pack");
  append_hot_pack(out, a.hot_pack);
  key(out, "price_mode");
  append_string(out, a.price_mode);
  key(out, "revision");
  append_int(out, a.revision);
  key(out, "selected_first_trading_date");
  append_string(out, a.selected_first_trading_date);
  key(out, "selected_last_trading_date");
  append_string(out, a.selected_last_trading_date);
  key(out, "source_contract");
  append_string(out, a.source_contract);
  key(out, "tombstone");
  out += a.tombstone ? "true" : "false";
  out += '}';
}

void append_coverage_entry(std::string& out, const CoverageEntry& e) {
  out += "{\"canonical\":";
  append_string(out, e.canonical);
  key(out, "completeness_proof_sha256");
  append_string(out, e.completeness_proof_sha256);
  key(out, "object_refs");
  append_object_refs(out, e.object_refs);
  key(out, "price_mode");
  append_string(out, e.price_mode);
  key(out, "selected_first_trading_date");
  append_string(out, e.selected_first_trading_date);
  key(out, "selected_last_trading_date");
  append_string(out, e.selected_last_trading_date);
  key(out, "source_contract");
  append_string(out, e.source_contract);
  key(out, "stable_instrument_sha256");
  append_string(out, e.stable_instrument_sha256);
  out += '}';
}

// Nests the three views of one instrument in the order active, coverage, stable, without checking
// that they name the same instrument.
void append_resolved_instrument(std::string& out, const ResolvedInstrument& r) {
  out += "{\"active\":";
  append_active_coverage(out, r.active);
  key(out, "coverage");
  append_coverage_entry(out, r.coverage);
  key(out, "stable");
  append_stable_instrument(out, r.stable);
  out += '}';
}

// The digests, `content_sha256` among them, are copied from the record as they stand; nothing is
// hashed here. A caller that needs different digest values in the text must set them before the
// call.
void append_resolved_index(std::string& out, const ResolvedAuthorityIndex& x) {
  out += "{\"calendar_sha256\":";
  append_string(out, x.calendar_sha256);
  key(out, "content_sha256");
  append_string(out, x.content_sha256);
  key(out, "coverage_catalog_sha256");
  append_string(out, x.coverage_catalog_sha256);
  key(out, "engine_abi");
  append_string(out, x.engine_abi);
  key(out, "generation");
  append_string(out, x.generation);
  key(out, "instruments");
  append_named_map(out, x.instruments,
                   [](std::string& o, const ResolvedInstrument& r) { append_resolved_instrument(o, r); });
  key(out, "manifest_sha256");
  append_string(out, x.manifest_sha256);
  key(out, "overlay_revision");
  append_int(out, x.overlay_revision);
  key(out, "previous_manifest_sha256");
  append_string(out, x.previous_manifest_sha256);
  key(out, "release_revision");
  append_int(out, x.release_revision);
  key(out, "rule_sha256");
  append_string(out, x.rule_sha256);
  key(out, "source_compatibility");
  append_source_compatibility_list(out, x.source_compatibility);
  key(out, "stable_set_sha256");
  append_string(out, x.stable_set_sha256);
  key(out, "through_trading_date");
  append_string(out, x.through_trading_date);
  out += '}';
}

}  // namespace cme::canonical
