/*
 * Fetches the fund lists of the Shenzhen and Shanghai exchanges over HTTP and aligns universe rows
 * with them. For each exchange a coroutine builds a page URL, gets the page through one shared GET
 * helper, hands the JSON to that exchange's page reader and gathers the listings; the first
 * failing page ends the run with its error. Both fetches end in the same finishing step, which
 * demands the exact count the exchange reported, so a caller gets a full list or an error.
 * Alignment is a separate synchronous step that edits the caller's rows in place.
 */
#include "backend/tdx_universe/exchange_etf_lists.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "backend/core/http_client.hpp"
#include "backend/market_packages/market_manifest.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/environment.hpp"
#include "platform/http_status_text.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

namespace orv::tdx {
namespace {

using nlohmann::json;
constexpr const char* kUserAgent = "Mozilla/5.0 Orvanta/1.0";

// Iterates as unsigned char so that bytes from 0x80 up stay valid for isalnum and index kHex with
// 0 to 15. A comma (0x2C) becomes "%2C", a space "+".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Drops every "<" and ">" and what stands between a "<" and the next ">"; a
// "<" with no ">" after it hides nothing.
std::string strip_markup(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const size_t close = text.find('>', i + 1);
      // Moves to the closing bracket; the loop's own ++i then steps past it. Without a closing
      // bracket only the "<" itself is skipped.
      if (close != std::string_view::npos) i = close;
      continue;
    }
    if (text[i] != '>') out.push_back(text[i]);
  }
  // Trimming comes after the tags are gone, so "<b>Fund A</b> " ends as "Fund A" and a name made
  // only of tags ends empty.
  return std::string(market::trim_white_space(out));
}

// A non-object element, a missing member and a non-string value all give an empty string, which
// lets the Shenzhen reader skip an odd element instead of failing the page.
std::string etf_text_member(const json& element, const char* name) {
  if (!element.is_object()) return {};
  auto it = element.find(name);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parser stores non-negative integers as unsigned, so -1, 7.0 and "700" in quotes are all
// refused rather than converted.
std::optional<std::uint64_t> unsigned_member(const json* value) {
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// Starts as an error, since the real result is only assigned inside the outbound call.
struct PageReply {
  Result<net::HttpResponse> reply = fail("request_failed", "not sent");
};

// One GET with the exchange headers; the parsed JSON or the prefixed error.
Task<Result<json>> fetch_json_page(HttpClientHolder& holder, std::string url, std::string referer,
                                   std::chrono::seconds limit, std::string prefix) {
  RequestBuilder request = shared_client_get(holder, url);
  request.header("Referer", referer).header("User-Agent", kUserAgent);
  request.request().total_timeout = limit;
  request.request().max_body_bytes = kEtfListReplyCap;
  PageReply r;
  // The lambda refers to `r` and `request` in this coroutine's frame, which stays alive while the
  // call is awaited. The strings are taken by value for the same reason; `holder` is a reference
  // and must outlive the task.
  co_await run_outbound([&] { r.reply = request.send(); });
  if (!r.reply)
    co_return fail(prefix + "_request", prefix + "_request: " + market::scrub_url(r.reply.error().message, url));
  if (r.reply->status < 200 || r.reply->status > 299)
    co_return fail(prefix + "_http", prefix + "_http: " + http::status_with_reason(r.reply->status));
  json value;
  if (auto parsed = parse_json_text(r.reply->body, value); !parsed.ok)
    co_return fail(prefix + "_json", prefix + "_json: " + parsed.error);
  co_return value;
}

}  // namespace

EtfListSources etf_list_sources_setting() {
  EtfListSources s;
  auto take = [](const char* name, std::string& into) {
    // A variable that is set but empty counts as unset and leaves the default in place.
    if (auto v = env::get(name); v && !v->empty()) into = *v;
  };
  take("ORVANTA_SZSE_REPORT_URL", s.szse_report);
  take("ORVANTA_SZSE_SITE_URL", s.szse_site);
  take("ORVANTA_SSE_QUERY_URL", s.sse_query);
  take("ORVANTA_SSE_SITE_URL", s.sse_site);
  return s;
}

std::string szse_etf_page_url(const EtfListSources& sources, std::size_t page) {
  return sources.szse_report + "/api/report/ShowReport/data?SHOWTYPE=JSON&CATALOGID=1945&TABKEY=tab1&PAGENO=" +
         std::to_string(page);
}

std::string sse_etf_page_url(const EtfListSources& sources, std::size_t page) {
  const std::string p = std::to_string(page);
  // The page number goes into pageNo, beginPage and endPage alike, so the three must change
  // together. The array order is the order in the query string.
  const std::pair<const char*, std::string> pairs[] = {
      {"isPagination", "true"},
      {"pageHelp.pageSize", std::to_string(kSseEtfPageSize)},
      {"pageHelp.pageNo", p},
      {"pageHelp.beginPage", p},
      {"pageHelp.cacheSize", "1"},
      {"pageHelp.endPage", p},
      {"pagecache", "false"},
      {"sqlId", "FUND_LIST"},
      {"fundType", "00"},
      {"subClass", "01,02,03,04,05,06,07,08,09,31,32,33,34,35,36,37,38"},
      {"order", ""},
  };
  std::string url = sources.sse_query + "/commonSoaQuery.do?";
  for (size_t i = 0; i < std::size(pairs); ++i) {
    if (i) url += '&';
    // An empty value still writes its "=", so the URL ends in "order=".
    url += form_encode(pairs[i].first) + "=" + form_encode(pairs[i].second);
  }
  return url;
}

Result<std::vector<EtfListing>> read_szse_etf_page(const json& reply) {
  // The order of these checks matters: indexing a const json with a missing key or position is
  // undefined, so each lookup is guarded by the test before it.
  if (!reply.is_array() || reply.empty() || !reply[0].is_object() || !reply[0].contains("data") ||
      !reply[0]["data"].is_array())
    return fail("szse_etf_list_shape", "szse_etf_list_shape");
  std::vector<EtfListing> out;
  for (const json& element : reply[0]["data"]) {
    const std::string key = etf_text_member(element, "sys_key");
    std::string code;
    // Slides a six-byte window along the key and takes the first one that is all digits and starts
    // with 158 or 159, so a code inside a link is found. Writing the bound as i + 6 avoids
    // unsigned wrap-around for keys shorter than six bytes.
    for (size_t i = 0; i + 6 <= key.size(); ++i) {
      std::string_view window(key.data() + i, 6);
      if (!is_valid_utf8(window) || !(window.starts_with("158") || window.starts_with("159"))) continue;
      if (std::all_of(window.begin(), window.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        code = window;
        break;
      }
    }
    if (code.empty()) continue;
    std::string name = strip_markup(etf_text_member(element, "kzjcurl"));
    // A skipped element is not an error here, but if the exchange counted it in recordcount, the
    // finishing step sees one listing too few and fails.
    if (name.empty()) continue;
    out.push_back({std::move(code), std::move(name)});
  }
  return out;
}

std::optional<EtfListing> read_sse_etf_row(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto code = element.find("fundCode");
  auto name = element.find("secNameFull");
  if (code == element.end() || !code->is_string() || name == element.end() || !name->is_string()) return std::nullopt;
  const std::string c(market::trim_white_space(code->get_ref<const std::string&>()));
  const std::string n(market::trim_white_space(name->get_ref<const std::string&>()));
  if (!market::is_exchange_fund_code("SH", c) || n.empty()) return std::nullopt;
  return EtfListing{c, n};
}

Result<SsePage> read_sse_etf_page(const json& reply) {
  if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_array())
    return fail("sse_etf_list_shape", "sse_etf_list_shape");
  // Tested with contains first because at() throws when the pointer does not resolve.
  const json* total = reply.contains(json::json_pointer("/pageHelp/total"))
                          ? &reply.at(json::json_pointer("/pageHelp/total"))
                          : nullptr;
  auto t = unsigned_member(total);
  if (!t) return fail("sse_etf_list_missing_total", "sse_etf_list_missing_total");
  SsePage page;
  page.total = *t;
  // Counts the raw elements, including those the row reader turns down, because the fetch loop
  // measures its progress against the total with it.
  page.result_count = reply["result"].size();
  for (const json& element : reply["result"])
    if (auto row = read_sse_etf_row(element)) page.rows.push_back(std::move(*row));
  return page;
}

Result<std::vector<EtfListing>> finish_etf_list(std::vector<EtfListing> listings, std::uint64_t expected,
                                                std::size_t minimum, std::string_view prefix) {
  // Sorting puts equal codes side by side, as std::unique needs, and stability keeps them in reply
  // order, so the survivor is the one read first.
  std::stable_sort(listings.begin(), listings.end(),
                   [](const EtfListing& a, const EtfListing& b) { return a.code < b.code; });
  listings.erase(std::unique(listings.begin(), listings.end(),
                             [](const EtfListing& a, const EtfListing& b) { return a.code == b.code; }),
                 listings.end());
  // Too many listings fail just as too few do. The minimum also catches a short list whose
  // reported count agrees with it, such as 599 of 599 against a minimum of 600.
  if (listings.size() != expected || listings.size() < minimum)
    return fail(std::string(prefix) + "_incomplete",
                std::string(prefix) + "_incomplete: parsed=" + std::to_string(listings.size()) +
                    " expected=" + std::to_string(expected) + " minimum=" + std::to_string(minimum));
  return listings;
}

Task<Result<std::vector<EtfListing>>> fetch_szse_etf_list(HttpClientHolder& client, EtfListSources sources) {
  const std::string referer = sources.szse_site + "/www/market/product/list/etfList/";
  auto first = co_await fetch_json_page(client, szse_etf_page_url(sources, 1), referer, std::chrono::seconds(10),
                                        "szse_etf_list");
  if (!first) co_return std::unexpected(first.error());
  // Points into `first`, which must therefore stay unmoved while `member` is in use.
  const json* metadata = first->is_array() && !first->empty() && (*first)[0].is_object() &&
                                 (*first)[0].contains("metadata") && (*first)[0]["metadata"].is_object()
                             ? &(*first)[0]["metadata"]
                             : nullptr;
  auto member = [&](const char* name) -> const json* {
    if (!metadata || !metadata->contains(name)) return nullptr;
    return &(*metadata)[name];
  };
  auto recordcount = unsigned_member(member("recordcount"));
  if (!recordcount) co_return fail("szse_etf_list_missing_recordcount", "szse_etf_list_missing_recordcount");
  const std::uint64_t pagecount = unsigned_member(member("pagecount")).value_or(0);
  // A missing or zero pagecount means one page, and 250 is cut to 100. The minimum is taken in 64
  // bits before narrowing to size_t.
  const std::size_t pages = pagecount == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(pagecount, kEtfListMaxPages));

  // Page 1 was already fetched for its metadata, so its rows are read from that reply and the loop
  // starts at 2.
  auto listings = read_szse_etf_page(*first);
  if (!listings) co_return std::unexpected(listings.error());
  for (std::size_t page = 2; page <= pages; ++page) {
    auto reply = co_await fetch_json_page(client, szse_etf_page_url(sources, page), referer, std::chrono::seconds(10),
                                          "szse_etf_list");
    if (!reply) co_return std::unexpected(reply.error());
    auto more = read_szse_etf_page(*reply);
    if (!more) co_return std::unexpected(more.error());
    listings->insert(listings->end(), more->begin(), more->end());
  }
  co_return finish_etf_list(std::move(*listings), *recordcount, kSzseEtfMinimum, "szse_etf_list");
}

Task<Result<std::vector<EtfListing>>> fetch_sse_etf_list(HttpClientHolder& client, EtfListSources sources) {
  const std::string referer = sources.sse_site + "/assortment/fund/list/?type=2";
  std::vector<EtfListing> listings;
  std::uint64_t total = 0;
  std::size_t seen = 0;  // `result` elements read so far
  for (std::size_t page = 1; page <= kEtfListMaxPages; ++page) {
    auto reply = co_await fetch_json_page(client, sse_etf_page_url(sources, page), referer, std::chrono::seconds(15),
                                          "sse_etf_list");
    if (!reply) co_return std::unexpected(reply.error());
    auto read = read_sse_etf_page(*reply);
    if (!read) co_return std::unexpected(read.error());
    // Only the first page's total counts; later pages must still carry one, or the reader fails
    // them.
    if (page == 1) total = read->total;
    seen += read->result_count;
    listings.insert(listings.end(), read->rows.begin(), read->rows.end());
    // With a total of 2100, page 1 brings `seen` to 2000 and page 2 to 2100, which ends the loop.
    // An empty page ends it early, and the finishing step then judges what was gathered.
    if (read->result_count == 0 || seen >= total) break;
  }
  co_return finish_etf_list(std::move(listings), total, kSseEtfMinimum, "sse_etf_list");
}

std::pair<std::size_t, std::size_t> align_etf_catalogs(std::vector<TdxSecurityRow>& rows, std::string_view market,
                                                       const std::vector<EtfListing>& listings) {
  std::unordered_set<std::string> listed;
  for (const auto& l : listings) listed.insert(l.code);
  const std::size_t before = rows.size();
  // Only rows classified as etf can go; stocks and indices of the same market stay even when the
  // list lacks them.
  std::erase_if(rows, [&](const TdxSecurityRow& row) {
    return row.market == market && market::classify_tdx_security(row.market, row.code) == market::TdxSecurityKind::etf &&
           !(!listed.empty() && listed.contains(row.code));
  });
  const std::size_t removed = before - rows.size();
  // Built after the removal and from rows of every kind, so a listed code already held by a stock
  // row is not added again.
  std::unordered_set<std::string> held;  // codes this market already holds
  for (const auto& row : rows)
    if (row.market == market) held.insert(row.code);
  std::size_t added = 0;
  for (const auto& l : listings) {
    // `held` is not updated in this loop, so the listings must be free of repeats, as the
    // finishing step leaves them. A code already held keeps its existing row and name.
    if (held.contains(l.code)) continue;
    rows.push_back(TdxSecurityRow{l.code, l.name, std::string(market)});
    ++added;
  }
  return {removed, added};
}

}  // namespace orv::tdx
