#include "futures_read_context.hpp"

#include "record_codec.hpp"

namespace cme {
namespace {

using namespace codec;
using PriceModeCodec = Enum<PriceMode, kPriceModeWords>;
using KeyCodec = Rec<FuturesSubscriptionKey, read_futures_subscription_key, write_futures_subscription_key>;

constexpr auto kKeyTable = table<FuturesSubscriptionKey>(
    "struct FuturesSubscriptionKey", {},
    field<Text>("canonical", &FuturesSubscriptionKey::canonical),
    field<Text>("resolution", &FuturesSubscriptionKey::resolution),
    field<PriceModeCodec>("price_mode", &FuturesSubscriptionKey::price_mode));

constexpr auto kContextTable = table<FuturesReadContext>(
    "struct FuturesReadContext", {},
    field<Text>("request_id", &FuturesReadContext::request_id),
    field<KeyCodec>("target", &FuturesReadContext::target),
    field<I64>("from", &FuturesReadContext::from),
    field<I64>("to", &FuturesReadContext::to),
    field<U64>("countback", &FuturesReadContext::countback),
    field<Text>("plan_revision", &FuturesReadContext::plan_revision, Presence::kDefaulted),
    field<Text>("window_contract", &FuturesReadContext::window_contract));

}  // namespace

std::string_view price_mode_word(PriceMode mode) { return kPriceModeWords[static_cast<std::size_t>(mode)]; }

Result<PriceMode> read_price_mode(JsonRef v) { return PriceModeCodec::read(v); }

Result<FuturesSubscriptionKey> read_futures_subscription_key(JsonRef v) { return read_with(kKeyTable, v); }
JsonValue write_futures_subscription_key(const FuturesSubscriptionKey& key) { return write_with(kKeyTable, key); }

Result<FuturesReadContext> read_futures_read_context(JsonRef v) { return read_with(kContextTable, v); }

JsonValue write_futures_read_context(const FuturesReadContext& context) {
  JsonValue out = write_with(kContextTable, context);
  if (context.plan_revision.empty()) out.as_object().erase("plan_revision");
  return out;
}

int match_futures_read_context_field(std::string_view name) { return shape_of(kContextTable).match(name); }
int match_futures_read_context_field_bytes(std::span<const std::uint8_t> name) {
  return match_futures_read_context_field(as_text(name));
}
int match_futures_subscription_key_field(std::string_view name) { return shape_of(kKeyTable).match(name); }
int match_futures_subscription_key_field_bytes(std::span<const std::uint8_t> name) {
  return match_futures_subscription_key_field(as_text(name));
}


}  // namespace cme
