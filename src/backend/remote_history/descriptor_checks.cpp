/*
 * Decides whether parts of a plan are acceptable, without fetching anything: an object's size,
 * digest, key and signed URL, the back-adjustment block, and trading dates. The functions keep no
 * state, and those that return a Result report the first failure as a fixed code. The object check
 * settles the key before it compares the URL path with it, and the date parser serves both the
 * offset check and the test of no-trade points.
 */
#include "backend/remote_history/descriptor_checks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/object_download.hpp"
#include "canonical_json.hpp"

namespace orv::remote {
namespace {

bool descriptor_is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The form-decoded names of the query pairs ("+" a blank, %XX the byte).
std::vector<std::string> descriptor_query_names(std::string_view query) {
  std::vector<std::string> names;
  if (query.empty()) return names;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      // The split at "&" and "=" comes before decoding, so an escaped %26 stays inside its name.
      // "%74=1" gives the name "t", a cut-off escape such as "%7" is kept as written, and a piece
      // without "=" is all name.
      std::string_view raw = piece.substr(0, piece.find('='));
      std::string name;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
          name.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          name.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          name.push_back(c);
        }
      }
      names.push_back(std::move(name));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return names;
}

}  // namespace

bool is_plain_object_key(std::string_view key) {
  if (key.empty() || key.front() == '/') return false;
  std::size_t start = 0;
  // Each segment is tested before the loop can return true, so "a/b/" fails on its empty last
  // segment.
  for (;;) {
    std::size_t slash = key.find('/', start);
    std::string_view seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<void> descriptor_object_check(const ObjectDescriptor& d, std::string_view period_label,
                                     std::string_view cdn_host) {
  if (d.bytes < 1 || d.bytes > kMaxHistoryObjectBytes || d.rows == 0 || !descriptor_is_hex64(d.sha256) ||
      !is_plain_object_key(d.key))
    return remote_fail("descriptor_object_invalid");
  if (d.kind == "hot_pack") {
    // The optionals are tested before they are read. The period's count must agree in both places:
    // with requested_period_rows at 300, a rows_by_period entry of 299 is refused.
    const bool ok = d.requested_period && *d.requested_period == period_label && d.requested_period_rows &&
                    *d.requested_period_rows != 0 && d.expected_latest && *d.expected_latest >= 1;
    auto listed = d.rows_by_period.find(std::string(period_label));
    if (!ok || listed == d.rows_by_period.end() || listed->second != *d.requested_period_rows)
      return remote_fail("descriptor_hot_pack_period_invalid");
  }
  auto url = boost::urls::parse_uri(d.url);
  if (!url) return remote_fail("descriptor_url_invalid");
  std::string host = url->host();
  // Host names ignore case, so the URL's host is lowered; cdn_host must therefore be passed in
  // lower case to match.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (url->scheme() != "https" || host.empty() || host != cdn_host || url->has_userinfo() || url->has_fragment() ||
      url->encoded_path() != "/futures/history/v1/" + d.key)
    return remote_fail("descriptor_url_scope_invalid");
  auto names = descriptor_query_names(url->has_query() ? std::string_view(url->encoded_query()) : std::string_view{});
  // Sorting makes the order of the pairs irrelevant, while comparing whole lists still refuses a
  // repeated or extra name: "t=1&sign=x" passes, "sign=x&t=1&t=2" does not.
  std::sort(names.begin(), names.end());
  if (names != std::vector<std::string>{"sign", "t"}) return remote_fail("descriptor_url_query_invalid");
  return {};
}

Result<std::int32_t> parse_trading_date_number(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return remote_fail("client_v2_trading_date_invalid");
  // Eight digits make at most 99999999, which fits 32 bits. "2024-03-15" gives 20240315; no
  // calendar is consulted.
  return static_cast<std::int32_t>(std::stol(digits));
}

Result<void> check_back_adjustment_offsets(const DescriptorPlan& plan) {
  const bool adjusted = plan.history_price_mode == "back_adjusted";
  // The block must be there exactly when the mode is back_adjusted; either one without the other
  // is an error.
  if (!plan.back_adjustment) {
    if (adjusted) return remote_fail("descriptor_back_adjustment_missing");
    return {};
  }
  if (!adjusted) return remote_fail("descriptor_back_adjustment_unexpected");
  const cme::BackAdjustmentPlan& block = *plan.back_adjustment;
  if (!parse_trading_date_number(std::to_string(block.coverage_from_trading_date)) ||
      !cme::is_lower_hex_sha256(block.authority_sha256) || block.offsets.size() > kMaxBackAdjustmentOffsets)
    return remote_fail("descriptor_back_adjustment_invalid");
  // Starting from 0 lets the first date take the same test as the rest: dates must be positive and
  // strictly rise, so a repeated date is refused. An empty list passes, and an offset may be zero
  // or negative as long as it is finite.
  std::int32_t previous = 0;
  for (const auto& o : block.offsets) {
    if (!parse_trading_date_number(std::to_string(o.effective_trading_date)) || o.effective_trading_date <= previous ||
        o.effective_trading_date < block.coverage_from_trading_date || !std::isfinite(o.offset))
      return remote_fail("descriptor_back_adjustment_offsets_invalid");
    previous = o.effective_trading_date;
  }
  return {};
}

bool any_non_ordinary_object(std::span<const ObjectDescriptor> descriptors) {
  return std::any_of(descriptors.begin(), descriptors.end(), [](const auto& d) { return d.kind != "ordinary"; });
}

// The number is turned back into text so that the parser's eight-digit rule applies to it; an
// empty list gives false.
bool any_invalid_trading_date(std::span<const NoTradeExpectedPoint> points) {
  return std::any_of(points.begin(), points.end(), [](const auto& p) {
    return p.t <= 0 || !parse_trading_date_number(std::to_string(p.trading_date));
  });
}

}  // namespace orv::remote
