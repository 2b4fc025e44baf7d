/*
 * Parses history request queries, decides whether a background chart request has been overtaken,
 * and brings symbols to one canonical spelling. parse_history_query fills the typed fields and
 * keeps the raw text, from which later steps such as qfq_as_of read further parameters. Staleness
 * depends on a shared, mutex-guarded registry of the highest generation seen per session and
 * scope, so a newer generation has to be registered before older requests can be refused. Symbol
 * resolution tries the strict venue formats first, then the general futures form, then the
 * catalog.
 */
#include "backend/history/history_query.hpp"

#include "backend/user_data/symbol_key.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <vector>

#include "platform/ascii_text.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/http_extract.hpp"

namespace orv::history {
namespace {

using market::ascii_lower;
using market::ascii_upper;
using market::trim_white_space;

// Gives at least one piece, even for empty text, and keeps empty pieces: "a::b" has three. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_blank_query_text(std::string_view text) { return trim_white_space(text).empty(); }

// True for empty text, so callers that need content check the length themselves.
bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_ascii_digit(c) || is_alpha(c); }
bool is_alnum_dash(char c) { return is_alnum(c) || c == '-'; }
bool is_ticker_char(char c) { return is_alnum(c) || c == '-' || c == '.'; }

bool equals_ignore_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Signed decimal with one optional sign; none on anything else or overflow.
std::optional<int64_t> parse_signed(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // "+-5": two signs
  }
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "12x" would otherwise parse as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


}  // namespace

// The first parameter of that name wins when it is repeated.
std::optional<std::string> query_param(std::string_view raw, std::string_view name) {
  for (auto& [key, value] : http::parse_query(raw))
    if (key == name) return value;
  return std::nullopt;
}

std::optional<int64_t> query_param_i64(std::string_view raw, std::string_view name) {
  auto text = query_param(raw, name);
  if (!text) return std::nullopt;
  return parse_signed(*text);
}

// Works on the undecoded text: the name must match as written and the value keeps its escapes. The
// cut is at the first '=', so "a=b=c" gives "b=c" for a; a piece without '=' is passed over.
std::optional<std::string> raw_query_param(std::string_view raw, std::string_view name) {
  for (std::string_view piece : split(raw, '&')) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
  }
  return std::nullopt;
}

// A field that is missing, or a number that does not parse, keeps the default from HistoryQuery,
// so the caller cannot tell the two apart from the fields alone.
HistoryQuery parse_history_query(std::string_view raw) {
  HistoryQuery q;
  if (auto v = query_param(raw, "symbol")) q.symbol = *v;
  if (auto v = query_param(raw, "resolution")) q.resolution = *v;
  if (auto v = query_param(raw, "price_mode")) q.price_mode = *v;
  if (auto v = query_param_i64(raw, "from")) q.from = *v;
  if (auto v = query_param_i64(raw, "to")) q.to = *v;
  if (auto v = query_param_i64(raw, "countback")) q.countback = *v;
  q.raw_query = std::string(raw);
  return q;
}

std::string query_without_keys(std::string_view raw, std::initializer_list<std::string_view> names) {
  std::string out;
  bool first = true;
  for (std::string_view piece : split(raw, '&')) {
    // Without '=' the find returns npos and substr takes the whole piece, so a bare key is dropped
    // too.
    std::string_view key = piece.substr(0, piece.find('='));
    bool drop = false;
    for (std::string_view name : names) drop = drop || key == name;
    if (drop) continue;
    // A flag is used, not out.empty(), because an empty piece may have been kept: "&a=1" must come
    // back with its leading '&'.
    if (!first) out += '&';
    out += piece;
    first = false;
  }
  return out;
}

// Just the value is percent-encoded; the key goes in as given, so it must already be fit for a
// query.
void append_query_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += key;
  query += '=';
  query += percent_encode_component(value);
}

std::string make_history_request_id(uint64_t wall_ms) {
  // The atomic counter keeps ids apart within one process when several requests share a
  // millisecond or run on different threads.
  static std::atomic<uint64_t> counter{1};
  uint64_t n = counter.fetch_add(1);
  return "inproc-" + std::to_string(wall_ms) + "-" + std::to_string(n);
}

std::string request_class_or_default(const std::optional<std::string>& text) {
  return text ? *text : std::string("unspecified_visible");
}

// Unknown text ranks 1, the same as visible requests, and so does the default of
// request_class_or_default. Ranks 2 and 3 are the ones chart_request_cancelled may refuse.
int request_class_rank(std::string_view text) {
  std::string t = ascii_lower(trim_white_space(text));
  if (t == "pine_external" || t == "pine_main_index" || t == "pine_background") return 2;
  if (t == "interactive_background") return 3;
  return 1;
}

std::string_view request_class_header(int rank) { return rank == 2 || rank == 3 ? "background" : "main_visible"; }

// Generation and scope are required, and without them the request takes no part in cancellation. A
// missing or blank session falls back to one shared name, so such requests with the same scope
// compete with each other.
std::optional<ChartContext> chart_context_from_query(std::string_view query) {
  auto generation_text = query_param(query, "chart_generation");
  if (!generation_text) return std::nullopt;
  auto generation = http::parse_query_unsigned(*generation_text);
  if (!generation) return std::nullopt;
  ChartContext out;
  out.chart_generation = *generation;
  auto session = query_param(query, "orv_session");
  out.orv_session = session && !is_blank_query_text(*session) ? *session : "default-chart";
  auto scope = query_param(query, "chart_scope");
  if (!scope || is_blank_query_text(*scope)) return std::nullopt;
  out.chart_scope = *scope;
  return out;
}

void ChartGenerationRegistry::register_context(const ChartContext& context, time_point now) {
  std::lock_guard lock(mutex_);
  // Expired entries are swept on each registration, before the lookup. A key idle for more than
  // 1800 seconds thus starts afresh, even with a lower generation: 7 can be followed by 3 then,
  // but not sooner.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.last_seen < now && now - it->second.last_seen > std::chrono::seconds(1800))
      it = entries_.erase(it);
    else
      ++it;
  }
  auto [it, inserted] = entries_.try_emplace(std::pair(context.orv_session, context.chart_scope), Entry{context.chart_generation, now});
  if (!inserted) {
    // Taking the maximum stops a late request from an older generation from lowering the mark,
    // though it still refreshes last_seen.
    it->second.generation = std::max(it->second.generation, context.chart_generation);
    it->second.last_seen = now;
  }
}

// An unknown key is not stale, and neither is an equal generation, so requests of the current
// generation do not cancel one another.
bool ChartGenerationRegistry::is_stale(const ChartContext& context) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::pair(context.orv_session, context.chart_scope));
  return it != entries_.end() && context.chart_generation < it->second.generation;
}

size_t ChartGenerationRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The function-local static is built once, on first use, even if several threads arrive together.
ChartGenerationRegistry& chart_generation_registry() {
  static ChartGenerationRegistry registry;
  return registry;
}

void register_chart_context(const ChartContext& context, ChartGenerationRegistry::time_point now) {
  chart_generation_registry().register_context(context, now);
}

// Looks up the registry without adding to it. A request goes ahead when it ranks 1, when its
// context is incomplete or when its key is unknown; otherwise an older generation gets the 409
// reply.
std::optional<CancelledReply> chart_request_cancelled(std::string_view query,
                                                      const ChartGenerationRegistry& registry) {
  if (request_class_rank(request_class_or_default(query_param(query, "request_class"))) == 1)
    return std::nullopt;
  auto context = chart_context_from_query(query);
  if (!context || !registry.is_stale(*context)) return std::nullopt;
  return CancelledReply{
      409, R"({"errmsg":"request_cancelled","reason":"stale_chart_generation","s":"error"})"};
}

// A colon takes precedence over a dot, and the last one counts: "future:xcme:es1!" gives "ES1!",
// and "sh.600000" gives "600000". The dot is looked at just when there is no colon.
std::string symbol_code_part(std::string_view symbol) {
  std::string s = ascii_upper(trim_white_space(symbol));
  if (size_t at = s.rfind(':'); at != std::string::npos) return s.substr(at + 1);
  if (size_t at = s.rfind('.'); at != std::string::npos) return s.substr(at + 1);
  return s;
}

bool is_six_digit_code(std::string_view symbol) {
  std::string code = symbol_code_part(symbol);
  return code.size() == 6 && all_of(code, is_ascii_digit);
}

bool is_forward_adjusted_mode(std::string_view price_mode) {
  std::string m = ascii_lower(trim_white_space(price_mode));
  return m == "qfq" || m == "adj" || m == "forward" || m == "adjusted" || m == "前复权";
}

std::optional<int64_t> qfq_as_of(const HistoryQuery& query) {
  if (!is_forward_adjusted_mode(query.price_mode)) return std::nullopt;
  auto text = query_param(query.raw_query, "qfq_as_of");
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // Removes one sign for the digit check alone; parse_signed still sees the full text. "-5"
  // therefore passes this check and is turned away below as not positive. None means that the
  // request has no pin.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !all_of(digits, is_ascii_digit)) return std::nullopt;
  auto value = parse_signed(*text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

std::optional<std::string> us_futures_symbol_key(std::string_view text) {
  auto parts = split(trim_white_space(text), ':');
  if (parts.size() != 3 || !equals_ignore_case(parts[0], "future")) return std::nullopt;
  std::string venue = ascii_upper(parts[1]);
  if (venue != "XCME" && venue != "XCBT" && venue != "XNYM" && venue != "XCEC") return std::nullopt;
  std::string code = ascii_upper(parts[2]);
  std::string_view root = code;
  // The "1!" ending is removed for the check alone and stays in the key: "future:xcme:es1!"
  // becomes "future:XCME:ES1!". A code of just "1!" leaves an empty root and is refused.
  if (root.ends_with("1!")) root.remove_suffix(2);
  if (root.empty() || !all_of(root, is_alnum)) return std::nullopt;
  return "future:" + venue + ":" + code;
}

// Each kind has its own venue and code rules: forex needs OTC and exactly six letters, equity a
// listed venue and a ticker that may hold '-' or '.', as in "equity:xnys:abc.d", which becomes
// "equity:XNYS:ABC.D".
std::optional<std::string> overseas_symbol_key(std::string_view text) {
  auto parts = split(trim_white_space(text), ':');
  if (parts.size() != 3) return std::nullopt;
  if (equals_ignore_case(parts[0], "forex")) {
    if (ascii_upper(parts[1]) != "OTC" || parts[2].size() != 6 || !all_of(parts[2], is_alpha))
      return std::nullopt;
    return "forex:OTC:" + ascii_upper(parts[2]);
  }
  if (equals_ignore_case(parts[0], "equity")) {
    static constexpr std::array<std::string_view, 5> kVenues = {"XNAS", "XNYS", "ARCX", "XASE", "BATS"};
    std::string venue = ascii_upper(parts[1]);
    bool known = false;
    for (auto v : kVenues) known = known || venue == v;
    if (!known || parts[2].empty() || !all_of(parts[2], is_ticker_char)) return std::nullopt;
    return "equity:" + venue + ":" + ascii_upper(parts[2]);
  }
  return std::nullopt;
}

std::optional<std::string> hk_index_futures_key(std::string_view text) {
  auto key = user_data::canonical_symbol_key(text);
  if (key && key->starts_with("future:HKEX:")) return key;
  return std::nullopt;
}

// Accepts any venue made of letters, digits and dashes, unlike us_futures_symbol_key. '!' is not
// among those characters, so codes ending in "1!" do not get through this general check.
std::optional<std::string> futures_symbol_key(std::string_view text) {
  if (auto hk = hk_index_futures_key(text)) return hk;
  std::string_view t = trim_white_space(text);
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  auto parts = split(t, ':');
  if (parts.size() != 3 || !equals_ignore_case(parts[0], "future")) return std::nullopt;
  for (int i = 1; i < 3; ++i)
    if (parts[i].empty() || !all_of(parts[i], is_alnum_dash)) return std::nullopt;
  return "future:" + ascii_upper(parts[1]) + ":" + ascii_upper(parts[2]);
}

// `symbol` refers to the field being replaced, so every assignment is followed at once by a
// return. The order matters: us_futures_symbol_key must come before the general futures form,
// which would accept its venues without the same code rules.
HistoryQuery resolve_history_symbol(const market::MarketCatalog* catalog, HistoryQuery query) {
  const std::string& symbol = query.symbol;
  if (auto key = us_futures_symbol_key(symbol)) {
    query.symbol = *key;
    return query;
  }
  if (auto key = overseas_symbol_key(symbol)) {
    query.symbol = *key;
    return query;
  }
  if (auto key = futures_symbol_key(symbol)) {
    query.symbol = *key;
    return query;
  }
  bool three_parts = split(symbol, ':').size() == 3;
  if (catalog != nullptr) {
    auto instrument = market::classify_catalog_symbol(*catalog, symbol);
    // A catalog match for a symbol without three parts counts just when it is an index; other
    // kinds fall through and are reduced to the bare code.
    if (instrument && (three_parts || instrument->kind == "index")) {
      query.symbol = instrument->symbol;
      return query;
    }
  }
  query.symbol = three_parts ? std::string(trim_white_space(symbol)) : market::bare_symbol_code(symbol);
  return query;
}

}  // namespace orv::history
