// Fuzz target of the request bodies of the routes: the JSON readers the
// routes share (and the one-level reader of the shell's page messages) and
// each route family's body reader. The first byte picks the
// reader. Properties: compact text reads back as the value it came from and
// compacts to itself; the layout body reader and the generic object reader
// agree on value and refusal; a body the unique-member reader takes reads the
// same through the generic reader.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/account/account_relay.hpp"
#include "backend/backtest/signal_text_edit.hpp"
#include "backend/cloud_sync/sync_json_probe.hpp"
#include "backend/diagnostics/client_log.hpp"
#include "backend/diagnostics/feedback_package.hpp"
#include "backend/diagnostics/package_requests.hpp"
#include "backend/futures/futures_handoff_requests.hpp"
#include "backend/futures/futures_realtime_derive.hpp"
#include "backend/indicators/pine_proxy.hpp"
#include "backend/market_transport/transport_bodies.hpp"
#include "backend/routes/history_shadow.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "backend/workspace/chart_layout.hpp"
#include "backend/workspace/workspace_records.hpp"
#include "platform/json_compact.hpp"
#include "platform/json_document.hpp"
#include "platform/json_members.hpp"
#include "platform/json_pretty.hpp"
#include "platform/json_text.hpp"
#include "support/fuzz_input.hpp"

namespace {

using nlohmann::json;
using orv::fuzz::require;

void check_generic_readers(std::string_view text) {
  json doc;
  (void)orv::parse_json_document(text, doc);
  json generic;
  const orv::JsonParse g = orv::parse_json_text(text, generic);
  json unique;
  const orv::JsonParse u = orv::parse_json_unique_members(text, unique);
  if (u.ok) {
    require(g.ok);
    require(unique == generic);
  }
  // Read one level deep, an object gives the members the generic reader
  // gives (the last of a repeated name counts).
  if (g.ok && generic.is_object()) {
    const auto members = orv::json_object_members(text);
    require(members.has_value());
    json read = json::object();
    for (const orv::JsonMemberText& m : *members) {
      json value;
      require(orv::parse_json_text(m.value, value).ok);
      read[m.name] = std::move(value);
    }
    require(read == generic);
  }
  // The lone-surrogate rewrite keeps the length, and leaves a text the
  // generic reader takes (which has none) as it was.
  std::string rewritten(text);
  const std::size_t replaced = orv::json_replace_lone_surrogates(rewritten);
  require(rewritten.size() == text.size());
  if (g.ok) require(replaced == 0 && rewritten == text);
}

void check_compact(std::string_view text) {
  std::string out;
  if (!orv::compact_json_text(text, out)) return;
  json from_input, from_compact;
  require(orv::parse_json_text(text, from_input).ok);
  require(orv::parse_json_text(out, from_compact).ok);
  require(from_input == from_compact);
  std::string again;
  require(orv::compact_json_text(out, again));
  require(again == out);
}

// The pretty writer gives what the generic tree's indented dump gives.
void check_pretty(std::string_view text) {
  std::string out;
  const bool written = orv::write_pretty_json_text(text, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  json generic;
  const bool parsed = orv::parse_json_document(text, generic).empty();
  // The writer refuses a NUL anywhere, where the generic reader stops at one.
  if (text.find('\0') == std::string_view::npos) require(written == parsed);
  if (written) require(parsed && out == generic.dump(2));
}

void check_probe(orv::fuzz::FuzzInput& in) {
  std::vector<std::string_view> paths;
  for (int i = 0; i < 3; ++i) paths.push_back(in.field());
  std::vector<orv::cloud_sync::JsonProbeValue> out;
  std::string_view bytes = in.rest();
  (void)orv::cloud_sync::probe_json_members(bytes, paths, out, orv::kJsonDocumentMaxDepth);
}

void check_object_body(std::string_view body) {
  json generic;
  const std::string generic_error = orv::user_data::parse_json_object_body(body, generic);
  json layout;
  const std::string layout_error = orv::workspace::read_layout_body(std::string(body), layout);
  require(generic_error == layout_error);
  if (generic_error.empty()) require(generic == layout);
}

void check_workspace(std::uint8_t which, std::string_view text) {
  switch (which % 4) {
    case 0: (void)orv::workspace::parse_workspace_store(std::string(text)); break;
    case 1: (void)orv::workspace::parse_workspace_mutation(std::string(text)); break;
    case 2: (void)orv::workspace::parse_save_state(std::string(text)); break;
    case 3: (void)orv::workspace::parse_cloud_workspace_profile(std::string(text)); break;
  }
}

void check_futures(std::string_view body) {
  namespace fut = orv::futures;
  // The handoff routes' depth, so that day bodies deeper than their own cap reach the readers.
  auto doc = fut::parse_futures_body(std::string(body), fut::kHandoffRequestMaxDepth);
  if (doc) {
    auto root = (*doc)->root();
    (void)fut::read_handoff_merge_request(root);
    (void)fut::read_handoff_validation_request(root);
    (void)fut::read_futures_realtime_request(root);
    (void)fut::read_live_identity(root);
    (void)fut::read_handoff_wire(root);
  }
  (void)fut::futures_realtime_derive_reply(std::string(body));
}

void check_transport(std::uint8_t which, std::string_view body) {
  namespace mt = orv::market_transport;
  switch (which % 4) {
    case 0: (void)mt::read_connectivity_request(body); break;
    case 1: (void)mt::read_probe_request(body); break;
    case 2: (void)mt::read_cancel_request(body); break;
    case 3: (void)mt::read_stream_ticket_request(body); break;
  }
}

void check_trade_update(orv::fuzz::FuzzInput& in) {
  std::string_view trade_id = in.field();
  json body;
  if (!orv::parse_json_text(in.field(), body).ok) body = json::object();
  std::string_view text = in.rest();
  try {
    (void)orv::backtest::prepare_trade_update(text, trade_id, body, 1700000000);
  } catch (const std::exception&) {
    // The caller takes the whole-file road on a library exception.
  }
}

void check_uploads(std::uint8_t which, std::string_view body) {
  namespace diag = orv::diagnostics;
  switch (which % 3) {
    case 0: (void)diag::read_diagnostics_upload_request(body); break;
    case 1: (void)diag::read_feedback_upload_request(body); break;
    case 2: (void)diag::decode_base64_strict(body); break;
  }
}

void check_client_error(std::string_view body) {
  json value;
  if (!orv::parse_json_text(body, value).ok) return;
  (void)orv::diagnostics::normalize_client_error(value);
}

void check_pine(std::uint8_t which, std::string_view body) {
  namespace ind = orv::indicators;
  orv::http::Request request;
  request.method = "POST";
  request.target = "/";
  request.headers.add("content-type", "application/json");
  switch (which % 3) {
    case 0: (void)ind::read_pine_request<ind::PineCompileRequest>(request, body); break;
    case 1: (void)ind::read_pine_request<ind::ChartLinkCompileRequest>(request, body); break;
    case 2: (void)ind::read_pine_request<ind::EditorPickCompileRequest>(request, body); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv::fuzz::FuzzInput in(data, size);
  const std::uint8_t pick = in.byte();
  switch (pick % 13) {
    case 0: check_generic_readers(in.rest()); break;
    case 1: {
      const std::string_view text = in.rest();
      check_compact(text);
      check_pretty(text);
      break;
    }
    case 2: check_probe(in); break;
    case 3: check_object_body(in.rest()); break;
    case 4: check_workspace(in.byte(), in.rest()); break;
    case 5: check_futures(in.rest()); break;
    case 6: check_transport(in.byte(), in.rest()); break;
    case 7: (void)orv::parse_shadow_baseline_body(std::string(in.rest())); break;
    case 8: check_trade_update(in); break;
    case 9: check_uploads(in.byte(), in.rest()); break;
    case 10: check_client_error(in.rest()); break;
    case 11: check_pine(in.byte(), in.rest()); break;
    case 12: (void)orv::account::parse_account_json_body(in.rest()); break;
  }
  return 0;
}
