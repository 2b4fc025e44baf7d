// The account service's description of its market packages: the package
// manifest (the published files with size, SHA-256 digest and object key) and
// the download grant that exchanges an object key for a download URL.
//
// Readers take JSON objects or arrays of the member values in table order;
// unknown members are skipped, a member given twice or of the wrong type is
// refused. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
class HttpClientHolder;
}

namespace orv::market {

struct MarketManifestItem {
  std::string file;  // package file name, compared exactly
  std::string cos_key;
  std::string object_key;
  std::string sha256;  // 64 hexadecimal digits (either case), as published
  std::uint64_t bytes = 0;
};

struct MarketManifest {
  std::string version;
  std::string version_prefix;
  std::string updated_at;
  std::vector<MarketManifestItem> files;
};

struct MarketGrant {
  std::string key;
  std::string url;
};

struct MarketGrantResponse {
  std::vector<MarketGrant> grants;
};

// Parses a manifest document. Fails with the reader's message (a missing `file`,
// a negative or fractional `bytes`, a repeated member, trailing text...).
Result<MarketManifest> parse_market_manifest(std::string_view json_text);

// Parses a grant reply; a grant without `key` or `url` refuses the whole reply.
Result<MarketGrantResponse> parse_market_grant_response(std::string_view json_text);

// The first item whose `file` equals `file_name` byte for byte, or nothing.
std::optional<MarketManifestItem> find_manifest_item(const std::vector<MarketManifestItem>& files,
                                                     std::string_view file_name);

// The item's storage key: trimmed `cos_key`, else trimmed `object_key`, else the
// manifest's `version_prefix` (trimmed, "/" stripped) + "/" + file, else
// "market/packages/" + file. Never empty.
std::string manifest_object_key(const MarketManifest& manifest, const MarketManifestItem& item);

// The base URL without its trailing "/" characters + "/downloads/market/grant".
std::string market_grant_url(std::string_view auth_api);

// The JSON body of a grant request for one object.
std::string market_grant_body(std::string_view object_key, std::string_view file_name,
                              std::string_view app_version);

// The URL a grant reply gives for `object_key`: the first non-empty URL whose
// key matches, else the first non-empty URL; "market_grant_missing_url" otherwise.
Result<std::string> choose_grant_url(const MarketGrantResponse& reply, std::string_view object_key);

// The first `max_chars` Unicode scalar values of `body` decoded as UTF-8, with
// malformed bytes replaced by U+FFFD.
std::string leading_text(std::string_view body, std::size_t max_chars);

// `message` with every occurrence of `url`, and of its form without the query,
// replaced by "<url>", so that a signed address never reaches a log.
std::string scrub_url(std::string message, std::string_view url);

// One POST of the grant request through `holder`. Returns the download URL, or
// "market_grant_network: E", "market_grant_http_<status>: <first 240 chars>",
// "market_grant_json status=<n> <reason>: E" or "market_grant_missing_url"
// (the Error's message; its code is the text before the first ":" or " ").
// Sends exactly one request; neither retries nor logs.
Task<Result<std::string>> market_grant_request(HttpClientHolder& holder, std::string auth_api,
                                               std::string object_key, std::string file_name,
                                               std::string app_version);

}  // namespace orv::market
