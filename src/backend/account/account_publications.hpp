// The page's shared chart links and Pine publications, kept by the account
// service: the loopback routes check the id or path tail, apply their body
// limit and forward with the session's bearer token; nothing is kept locally.
// Checks run in this order: id or tail (502), size (413), JSON (400).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::account {

inline constexpr std::size_t kChartLinkBodyLimit = 8u * 1024 * 1024;
inline constexpr std::size_t kPinePublicationBodyLimit = 1024u * 1024 + 8 * 1024;

// GET "/account/chart-links/<id>"; "chart_link_invalid" (502) for a bad id.
Task<http::Response> chart_link_read(AppState& state, std::string id);
// POST "/account/chart-links/<id><suffix>" with the parsed body.
Task<http::Response> chart_link_request(AppState& state, std::string id, std::string body, std::string_view suffix);

// True for the tails "", "customers", "catalog", "<32 hex>/grants" and
// "<32 hex>/compile".
bool is_publication_tail(std::string_view tail);
// `method` (GET or POST) on "/account/pine-publications[/<tail>]"; a GET
// forwards no body. "publication_invalid" (502) for another tail or method.
Task<http::Response> pine_publication_request(AppState& state, std::string tail, std::string method, std::string body);

}  // namespace orv::account
