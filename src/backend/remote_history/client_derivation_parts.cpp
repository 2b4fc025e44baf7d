/*
 * Turns JSON values into five engine records by way of constant tables, each pairing a member's
 * JSON name with a value codec and its place in the record. A reader hands its table and the value
 * to dc::read_with, which gives the record or the error. The tables nest in one place: a source
 * boundary can hold a terminal tail, so its table refers to the tail's reader through a codec
 * type. Nothing is kept between calls.
 */
#include "backend/remote_history/client_derivation_parts.hpp"

#include "record_codec.hpp"

namespace orv::remote {
namespace {

namespace dc = cme::codec;

// The order of the fields is part of the format, because a record may also arrive as a positional
// array: [from, to, countback]. Moving or inserting a field changes what such an array means.
constexpr auto kDerivationRequestTable = dc::table<cme::DerivationRequest>(
    "struct DerivationRequest", dc::kRequest, dc::field<dc::I64>("from", &cme::DerivationRequest::from),
    dc::field<dc::I64>("to", &cme::DerivationRequest::to),
    dc::field<dc::I64>("countback", &cme::DerivationRequest::countback));

// Dates come in two forms here: through_trading_date is text, while the two expected dates and the
// list of no-trade dates are 32-bit numbers. The dc::kDefault mark is on the last three fields
// alone.
constexpr auto kBaseDataCoverageTable = dc::table<cme::BaseDataCoverage>(
    "struct BaseDataCoverage", dc::kRequest, dc::field<dc::I64>("from", &cme::BaseDataCoverage::from),
    dc::field<dc::Text>("through_trading_date", &cme::BaseDataCoverage::through_trading_date),
    dc::field<dc::I32>("expected_first_trading_date", &cme::BaseDataCoverage::expected_first_trading_date),
    dc::field<dc::I32>("expected_last_trading_date", &cme::BaseDataCoverage::expected_last_trading_date),
    dc::field<dc::Text>("selection_empty_reason", &cme::BaseDataCoverage::selection_empty_reason, dc::kDefault),
    dc::field<dc::List<dc::I32>>("verified_no_trade_dates", &cme::BaseDataCoverage::verified_no_trade_dates,
                                 dc::kDefault),
    dc::field<dc::Text>("no_trade_coverage_sha256", &cme::BaseDataCoverage::no_trade_coverage_sha256, dc::kDefault));

constexpr auto kBaseIdentityTable = dc::table<cme::BaseIdentity>(
    "struct BaseIdentity", dc::kRequest, dc::field<dc::Text>("generation", &cme::BaseIdentity::generation),
    dc::field<dc::Text>("manifest_sha256", &cme::BaseIdentity::manifest_sha256),
    dc::field<dc::List<dc::Text>>("columns", &cme::BaseIdentity::columns),
    dc::field<dc::Text>("row_semantics", &cme::BaseIdentity::row_semantics),
    dc::field<dc::Text>("source_contract", &cme::BaseIdentity::source_contract),
    dc::field<dc::Text>("coverage_policy", &cme::BaseIdentity::coverage_policy),
    dc::field<dc::Text>("compatibility_proof_sha256", &cme::BaseIdentity::compatibility_proof_sha256));

constexpr auto kTerminalTailTable = dc::table<cme::TerminalNoTradeTail>(
    "struct TerminalNoTradeTail", dc::kRequest,
    dc::field<dc::Text>("trading_date", &cme::TerminalNoTradeTail::trading_date),
    dc::field<dc::Text>("reason", &cme::TerminalNoTradeTail::reason),
    dc::field<dc::Text>("coverage_sha256", &cme::TerminalNoTradeTail::coverage_sha256));

// Needed because dc::Rec takes a writer beside the reader. That reader is defined further down,
// outside the unnamed namespace; its declaration in the header is what lets the codec name it
// here.
cme::JsonValue write_terminal_tail_part(const cme::TerminalNoTradeTail& t) {
  return dc::write_with(kTerminalTailTable, t);
}
using TerminalTailCodec = dc::Rec<cme::TerminalNoTradeTail, read_terminal_no_trade_tail, write_terminal_tail_part>;

// Must follow TerminalTailCodec, which the last field uses. That field alone is wrapped in
// dc::Nullable, so a boundary without a tail can carry null there, whereas null in the other seven
// is an error.
constexpr auto kSourceBoundaryTable = dc::table<cme::SourceBoundary>(
    "struct SourceBoundary", dc::kRequest, dc::field<dc::Text>("start_reason", &cme::SourceBoundary::start_reason),
    dc::field<dc::Bool>("start_verified", &cme::SourceBoundary::start_verified),
    dc::field<dc::Text>("start_trading_date", &cme::SourceBoundary::start_trading_date),
    dc::field<dc::Text>("start_coverage_sha256", &cme::SourceBoundary::start_coverage_sha256),
    dc::field<dc::Text>("terminal_reason", &cme::SourceBoundary::terminal_reason),
    dc::field<dc::Text>("terminal_trading_date", &cme::SourceBoundary::terminal_trading_date),
    dc::field<dc::Text>("terminal_coverage_sha256", &cme::SourceBoundary::terminal_coverage_sha256),
    dc::field<dc::Nullable<TerminalTailCodec>>("terminal_no_trade_tail", &cme::SourceBoundary::terminal_no_trade_tail,
                                               dc::kDefault));

}  // namespace

cme::Result<cme::DerivationRequest> read_derivation_request(cme::JsonRef v) {
  return dc::read_with(kDerivationRequestTable, v);
}
cme::Result<cme::BaseDataCoverage> read_base_data_coverage(cme::JsonRef v) {
  return dc::read_with(kBaseDataCoverageTable, v);
}
cme::Result<cme::BaseIdentity> read_base_identity(cme::JsonRef v) { return dc::read_with(kBaseIdentityTable, v); }
cme::Result<cme::SourceBoundary> read_source_boundary(cme::JsonRef v) {
  return dc::read_with(kSourceBoundaryTable, v);
}
cme::Result<cme::TerminalNoTradeTail> read_terminal_no_trade_tail(cme::JsonRef v) {
  return dc::read_with(kTerminalTailTable, v);
}

}  // namespace orv::remote
