// Checks of one object descriptor and its signed URL, of a plan's
// back-adjustment block, and the small predicates and trading-date parser
// that the plan check and the client_v2 path share. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "backend/remote_history/descriptor_plan.hpp"
#include "platform/error.hpp"

namespace orv::remote {

inline constexpr std::size_t kMaxBackAdjustmentOffsets = 4096;

// In order: "descriptor_object_invalid" (bytes 1..64 MiB, rows > 0, 64 hex
// digits of either case, a key of plain segments), for a hot pack
// "descriptor_hot_pack_period_invalid", "descriptor_url_invalid",
// "descriptor_url_scope_invalid" (https, the history CDN host `cdn_host`, no
// user, password or fragment, path "/futures/history/v1/" + key; any port),
// "descriptor_url_query_invalid" (exactly the pairs `sign` and `t`).
Result<void> descriptor_object_check(const ObjectDescriptor& descriptor, std::string_view period_label,
                                     std::string_view cdn_host);

// "descriptor_back_adjustment_missing", "..._unexpected", "..._invalid",
// "..._offsets_invalid", or success.
Result<void> check_back_adjustment_offsets(const DescriptorPlan& plan);

// Every "-" removed, exactly 8 ASCII digits; else "client_v2_trading_date_invalid".
Result<std::int32_t> parse_trading_date_number(std::string_view text);

bool any_non_ordinary_object(std::span<const ObjectDescriptor> descriptors);
bool any_invalid_trading_date(std::span<const NoTradeExpectedPoint> points);

// True for a key that is not empty, does not begin with "/" and has no empty,
// "." or ".." segment.
bool is_plain_object_key(std::string_view key);

}  // namespace orv::remote
