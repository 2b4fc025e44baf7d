// Fuzz target of the strict reader: any bytes must parse or fail cleanly, and
// whatever parses must survive every record reader, the writers, and a round
// trip through the generic and canonical writers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "canonical_json.hpp"
#include "decoded_history_object.hpp"
#include "history_plan_record.hpp"
#include "json_reader.hpp"
#include "manifest_records.hpp"
#include "realtime_wire_bar.hpp"
#include "signed_document.hpp"
#include "source_row.hpp"
#include "source_session_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (cme::JsonSource source : {cme::JsonSource::kRequest, cme::JsonSource::kDocument}) {
    auto doc = cme::JsonDocument::parse(text, source);
    if (!doc) continue;
    cme::JsonRef root = doc->root();
    (void)cme::read_source_rows(root);
    (void)cme::read_back_adjustment_request(root);
    (void)cme::read_realtime_derivation_request(root);
    (void)cme::read_realtime_wire_bars(root);
    (void)cme::read_history_plan(root);
    (void)cme::read_planned_history_objects(root);
    (void)cme::read_decoded_history_object(root);
    (void)cme::read_stable_instrument(root);
    (void)cme::read_source_compatibility(root);
    (void)cme::read_futures_native_daily(root);
    (void)cme::read_artifacts(root);
    (void)cme::parse_signature_envelope(root);
    cme::JsonValue value = cme::to_json_value(root);
    std::string generic = cme::write_json(value);
    std::string canonical = cme::write_canonical_json(value);
    // Both writers' texts read back to the same canonical text.
    for (const std::string& t : {generic, canonical}) {
      auto again = cme::JsonDocument::parse(t);
      if (!again) __builtin_trap();
      if (cme::write_canonical_json(cme::to_json_value(again->root())) != canonical) __builtin_trap();
    }
    (void)cme::sha256_hex(canonical);
  }
  return 0;
}
