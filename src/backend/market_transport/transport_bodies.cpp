/*
 * Turns the raw text of four request bodies into typed records, or into the HTTP answer that
 * refuses them. The connectivity, probe and cancel readers give a static field table to a shared
 * record decoder, which calls back with a field index and a value. The stream-ticket reader
 * instead collects the members of an object and looks up the names it wants. Both paths parse
 * first, so a syntax error is answered before any complaint about fields, and both stop at the
 * first failure.
 */
#include "backend/market_transport/transport_bodies.hpp"

#include <memory>
#include <set>

#include "json_reader.hpp"
#include "platform/http_extract.hpp"

namespace orv::market_transport {

namespace {

using cme::JsonRef;
using cme::JsonType;

// The members of a body object by name, refusing repeats and non-objects.
struct TransportBodyMembers {
  std::unique_ptr<cme::JsonDocument> doc;  // stable address: the members point into it
  // Keys and values here refer into `doc`, so nothing taken from them may be used after this
  // struct is gone.
  std::vector<cme::JsonMember> members;

  // A linear scan is enough, and the first match is the only one, because repeats were refused
  // while the list was built. A member holding JSON null is returned as a value; nullopt means the
  // name is absent.
  std::optional<JsonRef> find(std::string_view key) const {
    for (const auto& m : members)
      if (m.key() == key) return m.value;
    return std::nullopt;
  }
};

std::expected<TransportBodyMembers, http::Response> transport_body_members(std::string_view body) {
  auto doc = cme::JsonDocument::parse(body, cme::JsonSource::kDocument);
  if (!doc) return std::unexpected(http::json_syntax_rejection(doc.error().detail));
  TransportBodyMembers out;
  // The document moves to the heap before its root is taken. References made below then stay valid
  // when `out` itself is moved to the caller.
  out.doc = std::make_unique<cme::JsonDocument>(std::move(*doc));
  JsonRef root = out.doc->root();
  if (!root.is_object())
    return std::unexpected(http::json_data_rejection("invalid type: " + cme::describe_unexpected(root) + ", expected a map"));
  std::set<std::string_view> seen;
  for (cme::JsonMember m : root.members()) {
    // Insertion reports false for a key already seen, so {"market":"a","market":"b"} is refused at
    // its second member. This applies to names no reader asks for as well.
    if (!seen.insert(m.key()).second)
      return std::unexpected(http::json_data_rejection("duplicate field `" + std::string(m.key()) + "`"));
    out.members.push_back(m);
  }
  return out;
}

// Reads a body record, an object by member names or an array of its values
// in table order, handing each value to `on_field`; failures are the 400/422 answers.
template <class F>
std::expected<void, http::Response> transport_body_record(std::string_view body, const cme::RecordShape& shape,
                                                          F&& on_field) {
  // The document lives only for this call, so `on_field` has to copy whatever it keeps.
  auto doc = cme::JsonDocument::parse(body, cme::JsonSource::kDocument);
  if (!doc) return std::unexpected(http::json_syntax_rejection(doc.error().detail));
  auto st = cme::decode_record(doc->root(), shape, std::forward<F>(on_field));
  // The error's code stands in when it carries no detail, so the answer still says something.
  if (!st) return std::unexpected(http::json_data_rejection(st.error().detail.empty() ? st.error().code : st.error().detail));
  return {};
}

http::Response transport_body_missing(std::string_view key) {
  return http::json_data_rejection("missing field `" + std::string(key) + "`");
}

http::Response transport_body_type(JsonRef v, std::string_view expected) {
  return http::json_data_rejection("invalid type: " + cme::describe_unexpected(v) + ", expected " +
                                   std::string(expected));
}

// Absent and null get different answers: an absent member is reported as missing, while null fails
// the string test and is reported as a wrong type. An empty string passes.
std::expected<std::string, http::Response> transport_body_text(const TransportBodyMembers& m, std::string_view key) {
  auto v = m.find(key);
  if (!v) return std::unexpected(transport_body_missing(key));
  if (!v->is_string()) return std::unexpected(transport_body_type(*v, "a string"));
  return std::string(v->string_value());
}

// There are three outcomes: a rejection for a wrong type, an empty optional for absent or null,
// and the text otherwise.
std::expected<std::optional<std::string>, http::Response> transport_body_optional_text(const TransportBodyMembers& m,
                                                                                       std::string_view key) {
  auto v = m.find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(transport_body_type(*v, "a string"));
  return std::optional<std::string>(std::string(v->string_value()));
}

}  // namespace

std::expected<ConnectivityRequest, http::Response> read_connectivity_request(std::string_view body) {
  static constexpr cme::FieldSpec kFields[] = {{"service"}, {"nonce"}};
  static constexpr cme::RecordShape kShape{"struct Connectivity", kFields};
  ConnectivityRequest out;
  // The order must match kFields, because the field index picks the destination: 0 writes
  // `service`, 1 writes `nonce`.
  std::string* texts[] = {&out.service, &out.nonce};
  auto st = transport_body_record(body, kShape, [&](std::size_t f, JsonRef v) { return cme::assign(*texts[f], cme::read_text(v)); });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

std::expected<ProbeRequest, http::Response> read_probe_request(std::string_view body) {
  // `reservation` is part of the array form too, null for none.
  static constexpr cme::FieldSpec kFields[] = {{"service"}, {"route"}, {"instrument_id"}, {"nonce"},
                                               {"request_id"}, {"reservation", cme::Presence::kNullable}};
  static constexpr cme::RecordShape kShape{"struct Probe", kFields};
  ProbeRequest out;
  std::string* texts[] = {&out.service, &out.route, &out.instrument_id, &out.nonce, &out.request_id};
  auto st = transport_body_record(body, kShape, [&](std::size_t f, JsonRef v) -> cme::Status {
    // Indexes 0 to 4 are the plain texts and 5 is `reservation`. A new text field must enter both
    // tables at the same place, ahead of `reservation`, or values land in the wrong member.
    if (f < std::size(texts)) return cme::assign(*texts[f], cme::read_text(v));
    return cme::assign(out.reservation, cme::read_nullable_text(v));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

std::expected<CancelRequest, http::Response> read_cancel_request(std::string_view body) {
  static constexpr cme::FieldSpec kFields[] = {{"owner"}, {"epoch"}};
  static constexpr cme::RecordShape kShape{"struct Cancel", kFields};
  CancelRequest out;
  auto st = transport_body_record(body, kShape, [&](std::size_t f, JsonRef v) -> cme::Status {
    if (f == 0) return cme::assign(out.owner, cme::read_text(v));
    return cme::assign(out.epoch, cme::read_u64(v));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

std::expected<StreamTicketRequest, http::Response> read_stream_ticket_request(std::string_view body) {
  // An array body is refused on this path, unlike in the readers above, because the members are
  // looked up by name.
  auto m = transport_body_members(body);
  if (!m) return std::unexpected(std::move(m.error()));
  StreamTicketRequest out;
  auto market = transport_body_text(*m, "market");
  if (!market) return std::unexpected(std::move(market.error()));
  out.market = std::move(*market);
  // Each name travels with its destination, so the order here decides only which of several bad
  // members is reported.
  std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"route_id", &out.route_id}, {"service_key", &out.service_key},           {"channel", &out.channel},
      {"reason", &out.reason},     {"relay_reservation", &out.relay_reservation}, {"instrument_id", &out.instrument_id},
      {"purpose", &out.purpose}};
  for (auto& [key, slot] : texts) {
    auto v = transport_body_optional_text(*m, key);
    if (!v) return std::unexpected(std::move(v.error()));
    *slot = std::move(*v);
  }
  // Absent or null leaves the record's own initial value in place.
  if (auto v = m->find("shared_socket"); v && !v->is_null()) {
    if (v->type() != JsonType::kBool) return std::unexpected(transport_body_type(*v, "a boolean"));
    out.shared_socket = v->bool_value();
  }
  if (auto v = m->find("capabilities"); v && !v->is_null()) {
    if (!v->is_array()) return std::unexpected(transport_body_type(*v, "a sequence"));
    std::vector<std::string> list;
    for (JsonRef e : v->elements()) {
      // One bad element refuses the whole body: ["a", 1] fails at the 1.
      if (!e.is_string()) return std::unexpected(transport_body_type(e, "a string"));
      list.emplace_back(e.string_value());
    }
    out.capabilities = std::move(list);
  }
  return out;
}

}  // namespace orv::market_transport
