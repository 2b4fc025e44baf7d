// Exchange icons and security logos for the page's symbol lists. An exchange
// icon is downloaded once from its public source (the five URLs are settings)
// into runtime/exchange_logo_cache and served from there for good; a security
// logo is served from runtime/stock_logo_cache (the sidecar fills it), and a
// miss goes to the sidecar unless the page asks for cached logos only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

// The largest icon accepted from a source (512 KiB), checked while reading.
inline constexpr std::size_t kExchangeIconMaxBytes = 524288;

struct ExchangeIconSource {
  std::string_view key;           // "SH", "SZ", "BJ", "ZZ", "GZ"
  std::string_view extension;     // ".png", ".ico", ".jpg"
  std::string_view content_type;  // the reply's type, whatever the source sent
  const char* url_setting;        // environment variable naming the source URL
};

// The source of a path parameter (trimmed, ASCII upper-cased), or nothing.
const ExchangeIconSource* exchange_icon_source(std::string_view param);
// The source URL: the setting when set and not blank, else the build's default.
std::string exchange_icon_url(const ExchangeIconSource& source);

// 200 with `content-type`, cache-control "public, max-age=2592000, immutable",
// `content-length` and the bytes.
http::Response exchange_logo_response(std::string bytes, std::string_view content_type);

// GET /market/exchange-logos/:exchange: 404 (empty) for an unknown key, the
// cached icon, else the downloaded one (saved on the way, save errors
// ignored), else 502 (empty).
Task<http::Response> exchange_logo_handler(AppState& state, const std::string& param);

// The security logo query: `cache_only` 0-255; a repeat or another value is
// refused with the framework's 400 reply.
struct StockLogoQuery {
  std::optional<std::uint8_t> cache_only;
};
std::expected<StockLogoQuery, http::Response> read_stock_logo_query(std::string_view raw_query);

// ASCII letters and digits of `param`, upper-cased.
std::string clean_logo_symbol(std::string_view param);

// GET /market/logos/:symbol: a cached logo of a six-character symbol (.svg,
// .png, .jpg, .jpeg, .webp in that order), else 404 (empty) with cache_only=1,
// else the sidecar's /market/logos/<symbol>.
Task<http::Response> stock_logo_handler(AppState& state, const std::string& param, StockLogoQuery query);

}  // namespace orv::market
