// The market router's descriptor plan records: `DescriptorPlan`, its objects
// (`ObjectDescriptor`), `ProductBinding`, `NoTradeExpectedPoint`, and the
// engine's `BackAdjustmentPlan` / `BackAdjustmentOffset` as this plan carries
// them.
//
// Every reader takes one value of the engine's strict JSON reader: an object
// by member name in any order (unknown members skipped, a repeated member and
// a missing required member reported by name), or the positional array form
// ("struct DescriptorPlan with 33 elements" when it ends before a required
// member; optional members missing at the end take their defaults). `null` is
// accepted only for the members documented as nullable. Failures are the
// reader's own (code "json_invalid", text in `detail`); values are not
// checked here (descriptor_checks.hpp does that).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"
#include "source_row.hpp"

namespace orv::remote {

struct ObjectDescriptor {
  std::string kind;  // "ordinary" or "hot_pack"
  std::string key;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t rows = 0;
  std::optional<std::string> requested_period;
  std::optional<std::uint64_t> requested_period_rows;
  std::optional<std::int64_t> expected_latest;
  std::map<std::string, std::uint64_t> rows_by_period;
};

struct ProductBinding {
  std::string canonical;
  std::string profile;
  std::string effective_from;
};

struct NoTradeExpectedPoint {
  std::int64_t t = 0;
  std::int32_t trading_date = 0;
};

struct DescriptorPlan {
  std::string mode;
  std::string adapter_id;
  std::string window_contract;
  std::string canonical_id;
  std::string period;
  std::string resolution;
  std::string delivery;
  std::string format;
  std::vector<ObjectDescriptor> packages;
  std::string generation;
  std::string manifest_sha256;
  std::string through_trading_date;
  std::vector<std::string> columns;
  std::string history_profile_id;
  std::string history_rule_sha256;
  std::string history_calendar_version;
  std::string history_next_open_trading_date;
  std::string history_price_mode;
  std::optional<ProductBinding> history_product_binding;
  std::int32_t instrument_first_trading_date = 0;
  std::int32_t instrument_last_trading_date = 0;
  std::int32_t selected_first_trading_date = 0;
  std::int32_t selected_last_trading_date = 0;
  std::string selection_empty_reason;
  bool source_start_verified = false;
  bool instrument_delisted = false;
  bool no_trade_fill_authorized = false;
  std::string no_trade_fill_generation;
  std::string no_trade_fill_manifest_sha256;
  std::string no_trade_fill_source_contract;
  std::string no_trade_fill_resolution;
  std::vector<NoTradeExpectedPoint> no_trade_expected_points;
  std::optional<cme::BackAdjustmentPlan> back_adjustment;
};

cme::Result<DescriptorPlan> read_descriptor_plan(cme::JsonRef v);
cme::Result<ObjectDescriptor> read_object_descriptor(cme::JsonRef v);
cme::Result<ProductBinding> read_product_binding(cme::JsonRef v);
cme::Result<NoTradeExpectedPoint> read_no_trade_expected_point(cme::JsonRef v);
// The plan's lenient forms of the engine's back-adjustment records.
cme::Result<cme::BackAdjustmentPlan> read_plan_back_adjustment(cme::JsonRef v);
cme::Result<cme::BackAdjustmentOffset> read_plan_back_adjustment_offset(cme::JsonRef v);

// Object forms with every member (absent optional ones as null), for tests
// and diagnostics.
cme::JsonValue write_object_descriptor(const ObjectDescriptor& d);
cme::JsonValue write_product_binding(const ProductBinding& b);
cme::JsonValue write_no_trade_expected_point(const NoTradeExpectedPoint& p);
cme::JsonValue write_plan_back_adjustment(const cme::BackAdjustmentPlan& p);
cme::JsonValue write_plan_back_adjustment_offset(const cme::BackAdjustmentOffset& o);
cme::JsonValue write_descriptor_plan(const DescriptorPlan& plan);

}  // namespace orv::remote
