// The gate before any object of a futures descriptor plan is downloaded: the
// plan must answer exactly the request (instrument, resolution, period), have
// the agreed shape, delivery and back-adjustment block, carry a sound no-trade
// authority when it authorises placeholder filling, and name only objects
// whose signed URLs lie on the history CDN. A product binding in the plan is
// registered in the engine's catalog-binding store on success.
#pragma once

#include <optional>
#include <string_view>

#include "backend/remote_history/descriptor_plan.hpp"
#include "platform/error.hpp"

namespace orv::market_transport {

inline constexpr std::size_t kMaxDescriptorPackages = 64;
inline constexpr std::size_t kMaxNoTradePoints = 200000;

// The plan period of a chart resolution ("1" -> "1m", ..., "1D" -> "1d"),
// exact and case-sensitive; none for any other text.
std::optional<std::string_view> descriptor_period_label(std::string_view resolution);

// Success or the first failure, in this order: "descriptor_resolution_unsupported",
// "descriptor_plan_invalid", "descriptor_hot_pack_invalid", "descriptor_ordinary_invalid",
// "descriptor_no_trade_authority_missing" / "descriptor_no_trade_authority_invalid",
// the object check's text, "descriptor_product_binding_identity_mismatch", a
// catalog_binding_* text. Only a passing plan with a binding touches the store.
Result<void> check_descriptor_plan(const remote::DescriptorPlan& plan, std::string_view canonical,
                                   std::string_view resolution);

}  // namespace orv::market_transport
