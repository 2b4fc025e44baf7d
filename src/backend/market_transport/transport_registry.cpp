/*
 * Maps a service key to the base URLs of its two paths, and checks the form of request tokens. A
 * lookup finds the service's row in a constant table, reads the origin for each path, trims and
 * checks it, and appends the row's fixed path. The single-base lookup builds on that entry and
 * turns an empty base into an error.
 */
#include "backend/market_transport/transport_registry.hpp"

#include "platform/environment.hpp"

namespace orv::market_transport {

namespace {

struct TransportRegistryRow {
  std::string_view service;
  std::string_view market;
  std::string_view path;
  const char* hk_setting;
  std::string_view hk_default;
  const char* gz_setting;
  std::string_view gz_default;
};

constexpr TransportRegistryRow kTransportRegistryRows[] = {
    {"us-equity", "overseas", "/overseas/v1", "ORVANTA_OVERSEAS_DIRECT_ORIGIN", "https://overseas-direct.invalid",
     "ORVANTA_OVERSEAS_RELAY_ORIGIN", "https://overseas-relay.invalid"},
    {"fx", "overseas", "/overseas/v1", "ORVANTA_OVERSEAS_DIRECT_FX_ORIGIN", "https://overseas-direct.invalid:8443",
     "ORVANTA_OVERSEAS_RELAY_FX_ORIGIN", "https://overseas-relay-fx.invalid"},
    {"crypto", "crypto", "/crypto/v1", "ORVANTA_OVERSEAS_DIRECT_ORIGIN", "https://overseas-direct.invalid",
     "ORVANTA_OVERSEAS_RELAY_ORIGIN", "https://overseas-relay.invalid"},
    {"us-futures", "us-futures", "/us-futures/v1", "ORVANTA_OVERSEAS_DIRECT_US_FUTURES_ORIGIN",
     "https://overseas-direct.invalid:9443", "ORVANTA_OVERSEAS_RELAY_ORIGIN", "https://overseas-relay.invalid"},
};

// The colon admits a port and, together with the brackets, an IPv6 literal.
bool transport_registry_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

// "https://host[:port]" with trailing "/" removed, or "" when the text is not one.
std::string transport_registry_origin(const char* setting, std::string_view fallback) {
  std::string value = env::get(setting).value_or(std::string(fallback));
  while (!value.empty() && (value.back() == '/' || value.back() == ' ')) value.pop_back();
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  constexpr std::string_view kScheme = "https://";
  if (value.size() <= kScheme.size() || value.compare(0, kScheme.size(), kScheme) != 0) return {};
  for (size_t i = kScheme.size(); i < value.size(); ++i)
    if (!transport_registry_host_char(value[i])) return {};
  return value;
}

}  // namespace

std::optional<TransportRegistryEntry> transport_registry_entry(std::string_view service) {
  for (const auto& row : kTransportRegistryRows) {
    if (row.service != service) continue;
    TransportRegistryEntry entry;
    entry.market = std::string(row.market);
    std::string hk = transport_registry_origin(row.hk_setting, row.hk_default);
    std::string gz = transport_registry_origin(row.gz_setting, row.gz_default);
    // The two bases stand apart: one unusable setting leaves the other path working.
    if (!hk.empty()) entry.hk = hk + std::string(row.path);
    if (!gz.empty()) entry.gz = gz + std::string(row.path);
    return entry;
  }
  return std::nullopt;
}

Result<std::string> transport_registry_base(std::string_view service, std::string_view member) {
  auto entry = transport_registry_entry(service);
  if (!entry || (member != "hk" && member != "gz")) return fail("transport_registry_invalid", "no such service");
  const std::string& base = member == "hk" ? entry->hk : entry->gz;
  if (base.empty()) return fail("transport_registry_invalid", "the service's origin setting is not usable");
  return base;
}

bool valid_transport_token(std::string_view text) {
  if (text.size() < 16 || text.size() > 96) return false;
  for (char c : text) {
    // Explicit ranges keep the test independent of the locale, and the bytes of a non-ASCII UTF-8
    // character fall outside them.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orv::market_transport
