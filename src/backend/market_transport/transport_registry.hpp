// The transport registry: the overseas services and the base URLs of their
// two regional paths, "hk" (direct) and "gz" (through the mainland relay).
// The origins are settings (environment variables, read on every call) whose
// built-in defaults name ".invalid" hosts, so that nothing leaves the machine
// until a deployment sets them; the path parts are fixed.
//
//   service     market        path            hk origin setting                          gz origin setting
//   us-equity   "overseas"    /overseas/v1    ORVANTA_OVERSEAS_DIRECT_ORIGIN             ORVANTA_OVERSEAS_RELAY_ORIGIN
//   fx          "overseas"    /overseas/v1    ORVANTA_OVERSEAS_DIRECT_FX_ORIGIN          ORVANTA_OVERSEAS_RELAY_FX_ORIGIN
//   crypto      "crypto"      /crypto/v1      ORVANTA_OVERSEAS_DIRECT_ORIGIN             ORVANTA_OVERSEAS_RELAY_ORIGIN
//   us-futures  "us-futures"  /us-futures/v1  ORVANTA_OVERSEAS_DIRECT_US_FUTURES_ORIGIN  ORVANTA_OVERSEAS_RELAY_ORIGIN
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orv::market_transport {

struct TransportRegistryEntry {
  std::string market;
  std::string hk;  // base URL of the direct path
  std::string gz;  // base URL of the relay path
};

// The entry of a service key; none for a key the registry does not hold.
// A base is empty when its origin setting is not an https origin
// ("https://host[:port]", nothing after it but trailing "/").
std::optional<TransportRegistryEntry> transport_registry_entry(std::string_view service);

// The base URL of `service` under `member` ("hk" or "gz"); fails with
// "transport_registry_invalid" for an unknown service or member, or an
// unusable origin setting.
Result<std::string> transport_registry_base(std::string_view service, std::string_view member);

// 16 to 96 characters, each an ASCII letter, digit or "-".
bool valid_transport_token(std::string_view text);

}  // namespace orv::market_transport
