// The one download of the client_v2 scheme: an object of the history CDN's
// history path fetched under the market lease and the authority identity.
// Every check runs before any network traffic; the transfer, its length and
// digest checks and the backup host are fetch_with_backup's.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv::remote {

struct ClientV2ObjectRequest {
  std::optional<std::uint64_t> expected_bytes;
  std::string url;
  std::string key;
  std::string sha256;
  std::string lease;  // never logged or put into an error text
  std::string generation;
  std::string manifest_sha256;
  const std::atomic<bool>* cancel = nullptr;
};

// The verified body, or "client_v2_url_invalid", "client_v2_scope_invalid"
// (scheme, host, user, query, fragment, key, path, digest form, identity
// texts, a control character in a header value), "client_v2_object_size_invalid",
// "client_v2_fetch_"+the primary attempt's text.
Task<Result<std::string>> client_v2_object_fetch(const ClientV2ObjectRequest& request);

// The checks alone: the four primary headers, or the first refusal.
Result<std::vector<std::pair<std::string, std::string>>> client_v2_object_headers(const ClientV2ObjectRequest& request);

}  // namespace orv::remote
