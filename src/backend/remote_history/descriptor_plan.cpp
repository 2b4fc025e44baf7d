/*
 * Maps the plan records between JSON and structs through one constexpr table per record, used for
 * both reading and writing. A nested record is reached through a `Rec` codec that names its public
 * reader and writer: `read_descriptor_plan` walks the plan table, whose `packages` row leads to
 * `read_object_descriptor` for each element, which walks the object table in turn. The header's
 * declarations let the codecs name functions that are defined below the tables. The order of rows
 * is also the order of elements in the positional array form, so moving a row changes what an
 * array means.
 */
#include "backend/remote_history/descriptor_plan.hpp"

#include "record_codec.hpp"

namespace orv::remote {
namespace {

namespace c = cme::codec;

// The leading text names the record in the reader's messages, as in "struct DescriptorPlan with 33
// elements", so changing it changes error texts. Neither member has a default: an offset without
// its date is refused, and so is a date without its offset.
constexpr auto kDescriptorOffsetTable = c::table<cme::BackAdjustmentOffset>(
    "struct BackAdjustmentOffset", c::kRequest,
    c::field<c::I32>("effective_trading_date", &cme::BackAdjustmentOffset::effective_trading_date),
    c::field<c::F64>("offset", &cme::BackAdjustmentOffset::offset));

using DescriptorOffsetCodec =
    c::Rec<cme::BackAdjustmentOffset, read_plan_back_adjustment_offset, write_plan_back_adjustment_offset>;

// Has to follow the offset codec, which its `offsets` row names as the element type.
constexpr auto kDescriptorBackAdjustmentTable = c::table<cme::BackAdjustmentPlan>(
    "struct BackAdjustmentPlan", c::kRequest,
    c::field<c::I32>("coverage_from_trading_date", &cme::BackAdjustmentPlan::coverage_from_trading_date),
    c::field<c::Text>("authority_sha256", &cme::BackAdjustmentPlan::authority_sha256),
    c::field<c::List<DescriptorOffsetCodec>>("offsets", &cme::BackAdjustmentPlan::offsets));

// `effective_from` is kept as text, unlike the I32 dates of the back-adjustment and point records.
// The plan may omit its binding, but a binding that is present needs all three members.
constexpr auto kDescriptorBindingTable = c::table<ProductBinding>(
    "struct ProductBinding", c::kRequest, c::field<c::Text>("canonical", &ProductBinding::canonical),
    c::field<c::Text>("profile", &ProductBinding::profile),
    c::field<c::Text>("effective_from", &ProductBinding::effective_from));

// The widths match the bar columns of the same names in the Arrow objects: 64 bits for `t`, 32 for
// `trading_date`. As an array a point is `t` first, then the date.
constexpr auto kDescriptorPointTable = c::table<NoTradeExpectedPoint>(
    "struct NoTradeExpectedPoint", c::kRequest, c::field<c::I64>("t", &NoTradeExpectedPoint::t),
    c::field<c::I32>("trading_date", &NoTradeExpectedPoint::trading_date));

// The first six members are required and the last four are not, so an array may stop after `rows`.
// `Nullable` and `kDefault` settle different things: the first admits an explicit null, the second
// a missing member. Three members have both, while `rows_by_period` may be left out, giving an
// empty map, but has no null form. Nothing here ties members to `kind`, so a hot pack without
// `requested_period` still reads and is left for later steps to refuse.
constexpr auto kDescriptorObjectTable = c::table<ObjectDescriptor>(
    "struct ObjectDescriptor", c::kRequest, c::field<c::Text>("kind", &ObjectDescriptor::kind),
    c::field<c::Text>("key", &ObjectDescriptor::key), c::field<c::Text>("url", &ObjectDescriptor::url),
    c::field<c::Text>("sha256", &ObjectDescriptor::sha256), c::field<c::U64>("bytes", &ObjectDescriptor::bytes),
    c::field<c::U64>("rows", &ObjectDescriptor::rows),
    c::field<c::Nullable<c::Text>>("requested_period", &ObjectDescriptor::requested_period, c::kDefault),
    c::field<c::Nullable<c::U64>>("requested_period_rows", &ObjectDescriptor::requested_period_rows, c::kDefault),
    c::field<c::Nullable<c::I64>>("expected_latest", &ObjectDescriptor::expected_latest, c::kDefault),
    c::field<c::Map<c::U64>>("rows_by_period", &ObjectDescriptor::rows_by_period, c::kDefault));

using DescriptorObjectCodec = c::Rec<ObjectDescriptor, read_object_descriptor, write_object_descriptor>;
using DescriptorBindingCodec = c::Rec<ProductBinding, read_product_binding, write_product_binding>;
using DescriptorPointCodec =
    c::Rec<NoTradeExpectedPoint, read_no_trade_expected_point, write_no_trade_expected_point>;
using DescriptorBackAdjustmentCodec =
    c::Rec<cme::BackAdjustmentPlan, read_plan_back_adjustment, write_plan_back_adjustment>;

// The 18 members up to `history_price_mode` are required and the 15 after it have defaults, so an
// array of 18 elements reads while one of 17 is refused. A required row placed after an optional
// one would end the freedom to stop early. A new member belongs at the end with `kDefault`, so
// that 33-element arrays keep their meaning and still read. Missing dates become 0 and missing
// flags false, and the struct does not tell them from values that were sent.
constexpr auto kDescriptorPlanTable = c::table<DescriptorPlan>(
    "struct DescriptorPlan", c::kRequest, c::field<c::Text>("mode", &DescriptorPlan::mode),
    c::field<c::Text>("adapter_id", &DescriptorPlan::adapter_id),
    c::field<c::Text>("window_contract", &DescriptorPlan::window_contract),
    c::field<c::Text>("canonical_id", &DescriptorPlan::canonical_id),
    c::field<c::Text>("period", &DescriptorPlan::period), c::field<c::Text>("resolution", &DescriptorPlan::resolution),
    c::field<c::Text>("delivery", &DescriptorPlan::delivery), c::field<c::Text>("format", &DescriptorPlan::format),
    c::field<c::List<DescriptorObjectCodec>>("packages", &DescriptorPlan::packages),
    c::field<c::Text>("generation", &DescriptorPlan::generation),
    c::field<c::Text>("manifest_sha256", &DescriptorPlan::manifest_sha256),
    c::field<c::Text>("through_trading_date", &DescriptorPlan::through_trading_date),
    c::field<c::List<c::Text>>("columns", &DescriptorPlan::columns),
    c::field<c::Text>("history_profile_id", &DescriptorPlan::history_profile_id),
    c::field<c::Text>("history_rule_sha256", &DescriptorPlan::history_rule_sha256),
    c::field<c::Text>("history_calendar_version", &DescriptorPlan::history_calendar_version),
    c::field<c::Text>("history_next_open_trading_date", &DescriptorPlan::history_next_open_trading_date),
    c::field<c::Text>("history_price_mode", &DescriptorPlan::history_price_mode),
    c::field<c::Nullable<DescriptorBindingCodec>>("history_product_binding", &DescriptorPlan::history_product_binding,
                                                  c::kDefault),
    c::field<c::I32>("instrument_first_trading_date", &DescriptorPlan::instrument_first_trading_date, c::kDefault),
    c::field<c::I32>("instrument_last_trading_date", &DescriptorPlan::instrument_last_trading_date, c::kDefault),
    c::field<c::I32>("selected_first_trading_date", &DescriptorPlan::selected_first_trading_date, c::kDefault),
    c::field<c::I32>("selected_last_trading_date", &DescriptorPlan::selected_last_trading_date, c::kDefault),
    c::field<c::Text>("selection_empty_reason", &DescriptorPlan::selection_empty_reason, c::kDefault),
    c::field<c::Bool>("source_start_verified", &DescriptorPlan::source_start_verified, c::kDefault),
    c::field<c::Bool>("instrument_delisted", &DescriptorPlan::instrument_delisted, c::kDefault),
    c::field<c::Bool>("no_trade_fill_authorized", &DescriptorPlan::no_trade_fill_authorized, c::kDefault),
    c::field<c::Text>("no_trade_fill_generation", &DescriptorPlan::no_trade_fill_generation, c::kDefault),
    c::field<c::Text>("no_trade_fill_manifest_sha256", &DescriptorPlan::no_trade_fill_manifest_sha256, c::kDefault),
    c::field<c::Text>("no_trade_fill_source_contract", &DescriptorPlan::no_trade_fill_source_contract, c::kDefault),
    c::field<c::Text>("no_trade_fill_resolution", &DescriptorPlan::no_trade_fill_resolution, c::kDefault),
    c::field<c::List<DescriptorPointCodec>>("no_trade_expected_points", &DescriptorPlan::no_trade_expected_points,
                                            c::kDefault),
    c::field<c::Nullable<DescriptorBackAdjustmentCodec>>("back_adjustment", &DescriptorPlan::back_adjustment,
                                                         c::kDefault));

}  // namespace

// The readers of the nested records can also be called alone. They use the same tables as the plan
// does, so a record is read by the same rules on both routes.
cme::Result<DescriptorPlan> read_descriptor_plan(cme::JsonRef v) { return c::read_with(kDescriptorPlanTable, v); }
cme::Result<ObjectDescriptor> read_object_descriptor(cme::JsonRef v) {
  return c::read_with(kDescriptorObjectTable, v);
}
cme::Result<ProductBinding> read_product_binding(cme::JsonRef v) { return c::read_with(kDescriptorBindingTable, v); }
cme::Result<NoTradeExpectedPoint> read_no_trade_expected_point(cme::JsonRef v) {
  return c::read_with(kDescriptorPointTable, v);
}
cme::Result<cme::BackAdjustmentPlan> read_plan_back_adjustment(cme::JsonRef v) {
  return c::read_with(kDescriptorBackAdjustmentTable, v);
}
cme::Result<cme::BackAdjustmentOffset> read_plan_back_adjustment_offset(cme::JsonRef v) {
  return c::read_with(kDescriptorOffsetTable, v);
}

// Also serves as the write half of `DescriptorObjectCodec`, so a change here shows in every
// written plan that has packages.
cme::JsonValue write_object_descriptor(const ObjectDescriptor& d) { return c::write_with(kDescriptorObjectTable, d); }
cme::JsonValue write_product_binding(const ProductBinding& b) { return c::write_with(kDescriptorBindingTable, b); }
cme::JsonValue write_no_trade_expected_point(const NoTradeExpectedPoint& p) {
  return c::write_with(kDescriptorPointTable, p);
}
cme::JsonValue write_plan_back_adjustment(const cme::BackAdjustmentPlan& p) {
  return c::write_with(kDescriptorBackAdjustmentTable, p);
}
cme::JsonValue write_plan_back_adjustment_offset(const cme::BackAdjustmentOffset& o) {
  return c::write_with(kDescriptorOffsetTable, o);
}
// Writes what the struct holds, not what was read: a plan read from an 18-element array comes out
// as an object of 33 members, with the defaults filled in for the 15 that were missing.
cme::JsonValue write_descriptor_plan(const DescriptorPlan& plan) { return c::write_with(kDescriptorPlanTable, plan); }

}  // namespace orv::remote
