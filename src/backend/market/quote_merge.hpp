// The merge of two partial GET /quotes replies (mainland futures with the
// rest, HK index futures with the rest) into one UDF quotes payload in request
// order. Each body is read once with the strict reader, of which only `d[].n`
// is looked at; every kept element goes into the result as the bytes it was
// received as. Statuses and headers of the parts are dropped.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/http_message.hpp"

namespace orv::market {

// Largest part body that is read for a merge (4 MiB); a larger one counts as
// contributing nothing.
inline constexpr std::size_t kQuoteMergeBodyLimit = 4u * 1024 * 1024;

// {"d":[...],"s":"ok"} with, for each symbol in order, the element recorded
// under exactly that `n` text (a later record, `second` after `first`,
// replacing an earlier), else {"n":<symbol>,"s":"error"}. A part that is too
// large, not JSON, or without an array `d` contributes nothing.
std::string merge_quote_replies(const http::Response& first, const http::Response& second,
                                std::span<const std::string> symbols);

}  // namespace orv::market
