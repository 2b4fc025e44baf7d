/*
 * Admits or refuses a futures descriptor plan for one request. `check_descriptor_plan` turns the
 * resolution into a period label, then takes the plan through shape, delivery, no-trade authority,
 * the objects one by one and last the product binding, returning at the first failure. The order
 * matters: the delivery branch relies on the shape check having admitted just two delivery values,
 * and the binding goes to the shared store only after the other steps have passed.
 */
#include "backend/market_transport/descriptor_plan_check.hpp"

#include <algorithm>

#include "authority/rule_stores.hpp"
#include "backend/remote_history/descriptor_checks.hpp"
#include "backend/remote_history/history_cdn_client.hpp"

namespace orv::market_transport {
namespace {

// Upper-case digits fail, so a digest has one accepted spelling; an empty text fails on its
// length.
bool plan_check_lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The placeholder source contract a resolution admits; none for "1D".
std::optional<std::string_view> plan_check_no_trade_contract(std::string_view resolution) {
  if (resolution == "1") return "tdx_lc1_sparse_vol0_placeholder_v1";
  // These four resolutions share one contract, while "1D" falls through to none, which
  // `plan_check_no_trade_authority` turns into a refusal.
  if (resolution == "5" || resolution == "15" || resolution == "30" || resolution == "60")
    return "tdx_lc5_sparse_vol0_placeholder_v1";
  return std::nullopt;
}

// One conjunction, so each mismatch ends in the same "descriptor_plan_invalid". An empty package
// list passes here; 64 packages pass and 65 fail.
bool plan_check_shape(const remote::DescriptorPlan& p, std::string_view canonical, std::string_view resolution,
                      std::string_view period) {
  return p.mode == "cdn_descriptors" && p.adapter_id == "futures-cdn-history-v1" &&
         p.window_contract == "orv_countback_lower_bound_v2" && p.canonical_id == canonical && p.period == period &&
         p.resolution == resolution && p.format == "arrow-ipc-zstd" && !p.history_profile_id.empty() &&
         plan_check_lower_hex64(p.history_rule_sha256) && !p.history_calendar_version.empty() &&
         remote::parse_trading_date_number(p.history_next_open_trading_date).has_value() &&
         (p.history_price_mode == "unadjusted" || p.history_price_mode == "back_adjusted") &&
         remote::check_back_adjustment_offsets(p).has_value() &&
         (p.delivery == "ordinary" || p.delivery == "hot_pack") && p.packages.size() <= kMaxDescriptorPackages;
}

bool plan_check_no_trade_authority(const remote::DescriptorPlan& p, std::string_view resolution) {
  auto contract = plan_check_no_trade_contract(resolution);
  if (!contract) return false;  // a daily plan may not authorise filling
  const auto& points = p.no_trade_expected_points;
  // The authority has to repeat the plan's own generation, manifest digest and resolution, so one
  // issued for different data does not carry over.
  if (p.no_trade_fill_generation != p.generation || p.no_trade_fill_manifest_sha256 != p.manifest_sha256 ||
      p.no_trade_fill_source_contract != *contract || p.no_trade_fill_resolution != resolution ||
      points.empty() || points.size() > kMaxNoTradePoints || remote::any_invalid_trading_date(points))
    return false;
  // Times must rise strictly: 100, 200 passes, while 100, 100 fails.
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (points[i].t <= points[i - 1].t) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> descriptor_period_label(std::string_view resolution) {
  if (resolution == "1") return "1m";
  if (resolution == "5") return "5m";
  if (resolution == "15") return "15m";
  if (resolution == "30") return "30m";
  if (resolution == "60") return "60m";
  if (resolution == "1D") return "1d";
  return std::nullopt;
}

Result<void> check_descriptor_plan(const remote::DescriptorPlan& plan, std::string_view canonical,
                                   std::string_view resolution) {
  auto period = descriptor_period_label(resolution);
  if (!period) return remote::remote_fail("descriptor_resolution_unsupported");
  if (!plan_check_shape(plan, canonical, resolution, *period)) return remote::remote_fail("descriptor_plan_invalid");
  if (plan.delivery == "hot_pack") {
    // The size test comes first so that `front()` is not called on an empty list, which the shape
    // check lets through.
    if (plan.packages.size() != 1 || plan.packages.front().kind != "hot_pack")
      return remote::remote_fail("descriptor_hot_pack_invalid");
  } else if (remote::any_non_ordinary_object(plan.packages)) {
    return remote::remote_fail("descriptor_ordinary_invalid");
  }
  if (!plan.no_trade_fill_authorized) {
    // Points without the flag are refused rather than ignored.
    if (!plan.no_trade_expected_points.empty()) return remote::remote_fail("descriptor_no_trade_authority_missing");
  } else if (!plan_check_no_trade_authority(plan, resolution)) {
    return remote::remote_fail("descriptor_no_trade_authority_invalid");
  }
  const std::string cdn_host = remote::history_cdn_host();
  for (const auto& object : plan.packages) {
    if (auto checked = remote::descriptor_object_check(object, *period, cdn_host); !checked) return checked;
  }
  if (!plan.history_product_binding) return {};
  const remote::ProductBinding& binding = *plan.history_product_binding;
  if (binding.canonical != canonical || binding.profile != plan.history_profile_id)
    return remote::remote_fail("descriptor_product_binding_identity_mismatch");
  // Runs last because it registers the binding: a plan refused above leaves the store as it was.
  // The error's code, not its message, becomes the failure text.
  if (auto bound = cme::bind_catalog_profile(canonical, binding.profile, binding.effective_from); !bound)
    return remote::remote_fail(bound.error().code);
  return {};
}

}  // namespace orv::market_transport
