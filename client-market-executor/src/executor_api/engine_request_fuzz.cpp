// Fuzz target of the engine's request entry and of the signed documents the
// engine reads. The first byte picks the reader; for the request entry it also
// picks one of the operations and the object or positional form, and the rest
// is the record, so that every operation's reader meets the bytes. Properties:
// every reply of the entry is one JSON object with `ok`; what the base64
// decoders take encodes back to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "authority/active_overlay.hpp"
#include "authority/coverage_catalog.hpp"
#include "authority/futures_manifest.hpp"
#include "authority/web_authority.hpp"
#include "back_adjustment/back_adjustment_authority.hpp"
#include "base64.hpp"
#include "derive/rule_assets.hpp"
#include "executor_api/executor_api.hpp"
#include "hk_history/hk_rules.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "market_requests.hpp"
#include "support/fuzz_input.hpp"

namespace {

using orv::fuzz::require;

// The request text: the operation's name put in front of the record's
// members, as a member of an object or as the first element of an array.
std::string request_text(std::string_view name, bool positional, std::string_view record) {
  std::string out;
  const char open = positional ? '[' : '{';
  if (record.empty() || record.front() != open) return std::string(record);
  out.push_back(open);
  if (positional) {
    out += "\"" + std::string(name) + "\"";
  } else {
    out += "\"operation\":\"" + std::string(name) + "\"";
  }
  std::string_view members = record.substr(1);
  std::size_t lead = members.find_first_not_of(" \t\r\n");
  if (lead != std::string_view::npos && members[lead] != (positional ? ']' : '}')) out.push_back(',');
  out += members;
  return out;
}

void check_entry(orv::fuzz::FuzzInput& in) {
  const auto names = cme::executor_operation_names();
  const std::uint8_t pick = in.byte();
  const std::string text = request_text(names[pick % names.size()], (pick & 0x80) != 0, in.rest());
  const std::string reply = cme::execute_request_json(text);
  auto doc = cme::JsonDocument::parse(reply);
  require(doc.has_value() && doc->root().is_object());
  require(reply.starts_with("{\"error\":") || reply.starts_with("{\"ok\":true,"));
}

void check_signed(orv::fuzz::FuzzInput& in) {
  const std::uint8_t which = in.byte();
  const std::string_view canonical = in.field();
  const std::string_view text = in.rest();
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument);
  if (!doc) return;
  cme::JsonRef root = doc->root();
  switch (which % 3) {
    case 0: (void)cme::parse_signed_web_authority(root); break;
    case 1: (void)cme::parse_signed_market_manifest(root); break;
    case 2: {
      const cme::JsonValue value = cme::read_back_adjustment_document(root);
      (void)cme::read_back_adjustment_authority(value, canonical, 20240105);
      break;
    }
  }
}

void check_base64(std::string_view text) {
  if (auto standard = cme::decode_base64_standard(text))
    require(cme::encode_base64_standard(*standard) == text);
  if (auto url = cme::decode_base64url_nopad(text)) require(cme::encode_base64url_nopad(*url) == text);
}

// The owning readers of the three operations that the entry reads through
// their view forms.
void check_owning_readers(std::string_view text) {
  auto doc = cme::JsonDocument::parse(text);
  if (!doc) return;
  cme::JsonRef root = doc->root();
  const std::size_t skip = root.is_array() ? 1 : 0;
  (void)cme::read_hk_server_history_request(root, skip);
  (void)cme::read_hk_archive_payload_request(root, skip);
  (void)cme::read_watch_pool_members_request(root, skip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv::fuzz::FuzzInput in(data, size);
  const std::uint8_t pick = in.byte();
  switch (pick % 9) {
    case 0: check_entry(in); break;
    case 1: (void)cme::execute_request_json(in.rest()); break;
    case 2: check_signed(in); break;
    case 3: {
      std::string_view key = in.field();
      (void)cme::decode_active_overlay(in.rest_bytes(), key);
      break;
    }
    case 4: {
      std::string_view key = in.field();
      (void)cme::decode_coverage_catalog(in.rest_bytes(), key);
      break;
    }
    case 5: (void)cme::read_hk_rules(in.rest()); break;
    case 6: (void)cme::parse_rule_asset(in.rest()); break;
    case 7: check_base64(in.rest()); break;
    case 8: check_owning_readers(in.rest()); break;
  }
  return 0;
}
