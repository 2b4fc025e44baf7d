/*
 * Turns one JSON value into a ClientDerivationPlan through a single constexpr table that ties each
 * member name to a struct field and to the codec that reads it. Plain members use the shared text
 * and integer codecs, the four nested records borrow the remote history readers, and the base plan
 * goes through the binding reader. The public function only hands the table and the value to the
 * generic codec, so a change to the wire form is made in the table.
 */
#include "backend/market_transport/client_derivation_plan_reader.hpp"

#include "backend/remote_history/client_derivation_parts.hpp"
#include "derive/derived_edge_admission.hpp"
#include "record_codec.hpp"

namespace orv::market_transport {
namespace {

namespace drc = cme::codec;

// The nested records are only read here; their writers are never called.
template <class T>
cme::JsonValue derivation_reader_no_writer(const T&) {
  // Fills the writer slot that drc::Rec asks for; it ignores its argument, so a nested record
  // written through this table would come out as an empty JsonValue.
  return cme::JsonValue();
}

using DerivationReaderRequest =
    drc::Rec<cme::DerivationRequest, remote::read_derivation_request, derivation_reader_no_writer<cme::DerivationRequest>>;
using DerivationReaderCoverage = drc::Rec<cme::BaseDataCoverage, remote::read_base_data_coverage,
                                          derivation_reader_no_writer<cme::BaseDataCoverage>>;
using DerivationReaderIdentity =
    drc::Rec<cme::BaseIdentity, remote::read_base_identity, derivation_reader_no_writer<cme::BaseIdentity>>;
using DerivationReaderBoundary =
    drc::Rec<cme::SourceBoundary, remote::read_source_boundary, derivation_reader_no_writer<cme::SourceBoundary>>;

// The binding as admission reads it: a back-adjustment plan that repeats a member is kept as null.
struct DerivationReaderBinding {
  using type = cme::JsonValue;
  static cme::Result<type> read(cme::JsonRef v) { return cme::read_derivation_binding(v); }
  static cme::JsonValue write(const type& v) { return v; }
};

using P = cme::ClientDerivationPlan;

// Entry order matters for the positional form, where elements have no names to match by. Only
// rule_effective_through carries kDefault, so it alone may be left out.
constexpr auto kClientDerivationPlanTable = drc::table<P>(
    "struct ClientDerivationPlan", drc::kRequest, drc::field<drc::Text>("mode", &P::mode),
    drc::field<drc::Text>("adapter_id", &P::adapter_id), drc::field<drc::Text>("canonical_id", &P::canonical_id),
    drc::field<drc::Text>("resolution", &P::resolution),
    drc::field<drc::Text>("base_resolution", &P::base_resolution), drc::field<drc::Text>("kind", &P::kind),
    drc::field<drc::U16>("multiplier", &P::multiplier), drc::field<drc::Text>("profile_id", &P::profile_id),
    drc::field<drc::Text>("rule_version", &P::rule_version), drc::field<drc::Text>("rule_sha256", &P::rule_sha256),
    drc::field<drc::Text>("rule_effective_from", &P::rule_effective_from),
    drc::field<drc::Nullable<drc::Text>>("rule_effective_through", &P::rule_effective_through, drc::kDefault),
    drc::field<drc::Text>("calendar_version", &P::calendar_version),
    drc::field<drc::Text>("calendar_valid_from", &P::calendar_valid_from),
    drc::field<drc::Text>("calendar_valid_through", &P::calendar_valid_through),
    drc::field<drc::Text>("price_mode", &P::price_mode), drc::field<drc::Text>("time_label", &P::time_label),
    drc::field<DerivationReaderRequest>("request", &P::request),
    drc::field<DerivationReaderCoverage>("base_data_coverage", &P::base_data_coverage),
    drc::field<DerivationReaderIdentity>("base_identity", &P::base_identity),
    drc::field<DerivationReaderBoundary>("source_boundary", &P::source_boundary),
    drc::field<DerivationReaderBinding>("base_plan", &P::base_plan));

}  // namespace

cme::Result<cme::ClientDerivationPlan> read_client_derivation_plan(cme::JsonRef v) {
  // Checks shape, not meaning: `mode` is read as plain text and is not compared with
  // "client_derivation_v1" here.
  return drc::read_with(kClientDerivationPlanTable, v);
}

}  // namespace orv::market_transport
