/*
 * Turns free symbol text into one stored key, and cleans watchlist arrays with that key. Text is
 * trimmed and upper-cased, then tried as a HK index future, a forex pair or a US equity;
 * canonical_symbol_key stops there. The watchlist path goes on to three-part keys, exchange and
 * code pairs, glued prefixes such as SH600000, and bare codes. A refusal is nullopt on the first
 * path and an empty string on the second. Nothing is shared between calls; only the set of seen
 * keys links the items of one array.
 */
#include "backend/user_data/symbol_key.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/user_data/user_state_store.hpp"

namespace orv::user_data {
namespace {

bool symkey_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool symkey_code_char(char c) { return symkey_name_char(c) || c == '.'; }

// True for an empty view, so the callers' lower length bound is what refuses empty text.
bool symkey_all(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool symkey_names(std::string_view s, std::size_t lo, std::size_t hi) {
  return s.size() >= lo && s.size() <= hi && symkey_all(s, symkey_name_char);
}
bool symkey_codes(std::string_view s, std::size_t lo, std::size_t hi) {
  return s.size() >= lo && s.size() <= hi && symkey_all(s, symkey_code_char);
}
bool symkey_six_digits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Trimmed, ASCII letters upper-cased.
std::string symkey_prepare(std::string_view text) {
  std::string t(trim_unicode(text));
  // Works byte by byte: the bytes of a multi-byte UTF-8 character are 0x80 or above and stay
  // untouched.
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

// The views returned point at string literals, so they outlive the argument.
std::optional<std::string_view> symkey_us_venue(std::string_view v) {
  if (v == "XNAS" || v == "NASDAQ") return "XNAS";
  if (v == "XNYS" || v == "NYSE") return "XNYS";
  if (v == "ARCX" || v == "ARCA") return "ARCX";
  if (v == "XASE" || v == "AMEX") return "XASE";
  if (v == "BATS") return "BATS";
  return std::nullopt;
}

std::optional<std::string> symkey_from_prepared(std::string_view t) {
  // HK index futures: HKEX: or HKEX. decides alone.
  std::string_view r = t;
  if (r.starts_with("FUTURE:")) r.remove_prefix(7);
  if (r.starts_with("HKEX:") || r.starts_with("HKEX.")) {
    r.remove_prefix(5);
    if (r == "HSI0" || r == "HSIL8") return std::string("future:HKEX:HSI0");
    if (r == "MHI0" || r == "MHIL8") return std::string("future:HKEX:MHI0");
    return std::nullopt;
  }
  // Each attempt starts again from the whole text. FUTURE:XNAS:AAPL therefore keeps its FUTURE:
  // here, and FUTURE is no venue.
  r = t;
  if (r.starts_with("FOREX:")) r.remove_prefix(6);
  if (r.starts_with("OTC:") || r.starts_with("OTC.")) {
    std::string_view pair = r.substr(4);
    // Starting from the length test makes the loop refuse both OTC:EURUS (five letters) and
    // OTC:EUR1SD (a digit).
    bool letters = pair.size() == 6;
    for (char c : pair) letters = letters && c >= 'A' && c <= 'Z';
    if (letters) {
      std::string key = "forex:OTC:";
      key += pair;
      return key;
    }
  }
  r = t;
  if (r.starts_with("EQUITY:")) r.remove_prefix(7);
  // The colon goes first because tickers may hold a dot: NYSE:BRK.B splits into NYSE and BRK.B.
  // The dot separates only when there is no colon.
  std::size_t sep = r.find(':');
  if (sep == std::string_view::npos) sep = r.find('.');
  if (sep == std::string_view::npos) return std::nullopt;
  auto venue = symkey_us_venue(r.substr(0, sep));
  if (!venue) return std::nullopt;
  std::string_view ticker = r.substr(sep + 1);
  if (!symkey_codes(ticker, 1, 64)) return std::nullopt;
  std::string key;
  // 8 is the seven characters of "equity:" plus the second colon.
  key.reserve(8 + venue->size() + ticker.size());
  key += "equity:";
  key += *venue;
  key += ':';
  key += ticker;
  return key;
}

bool symkey_folds_to_ashare(std::string_view kind) {
  std::string f = fold_ashare_exchange(kind);
  return f == "SH" || f == "SZ" || f == "BJ" || f == "ZZ" || f == "GZ";
}

// A continuous US futures contract code: 3-8 characters ending in 1! or 2!.
bool symkey_continuous_contract(std::string_view exchange, std::string_view code) {
  if (exchange != "XCME" && exchange != "XCBT" && exchange != "XNYM" && exchange != "XCEC") return false;
  if (code.size() < 3 || code.size() > 8) return false;
  if (!code.ends_with("1!") && !code.ends_with("2!")) return false;
  // The length check above leaves at least one character before the suffix; for ES1! this loop
  // sees ES.
  for (char c : code.substr(0, code.size() - 2))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The key of one watchlist entry, or an empty string when the entry must be dropped. The number of
// colons picks the form, and the order of the attempts matters.
std::string symkey_item_key(std::string_view symbol_text) {
  std::string t = symkey_prepare(symbol_text);
  // Must run before the general forms: HKEX:HSIL8 becomes future:HKEX:HSI0 here, while further
  // down it would become HKEX.HSIL8.
  if (auto k = symkey_from_prepared(t)) return *k;
  if (t.empty()) return {};
  std::size_t colons = 0;
  for (char c : t) colons += c == ':';
  if (colons == 2) {
    std::size_t a = t.find(':');
    std::size_t b = t.find(':', a + 1);
    std::string_view kind = std::string_view(t).substr(0, a);
    std::string_view exchange = std::string_view(t).substr(a + 1, b - a - 1);
    std::string_view code = std::string_view(t).substr(b + 1);
    if (!symkey_names(kind, 2, 16) || !symkey_names(exchange, 2, 16)) return {};
    if (symkey_codes(code, 1, 64)) {
      std::string_view word = kind == "EQUITY" ? "equity" : kind == "FUTURE" ? "future"
                              : kind == "INDEX"  ? "index"
                              : kind == "FUND"   ? "fund"
                                                 : "";
      if (!word.empty()) return std::string(word) + ":" + std::string(exchange) + ":" + std::string(code);
      // An exchange standing where the kind belongs, as in SH:ABC:123, is refused rather than kept
      // as an unknown kind.
      if (symkey_folds_to_ashare(kind) || is_cn_futures_exchange(kind)) return {};
      // An unknown kind keeps the caller's letter case, so crypto:binance:btcusdt comes back as
      // typed, only trimmed.
      return std::string(trim_unicode(symbol_text));
    }
    // The '!' fails symkey_codes, so continuous contracts such as FUTURE:XCME:ES1! arrive here and
    // not in the branch above.
    if (kind == "FUTURE" && symkey_continuous_contract(exchange, code)) {
      return "future:" + std::string(exchange) + ":" + std::string(code);
    }
    return {};
  }
  if (colons == 1) {
    std::size_t a = t.find(':');
    std::string_view prefix = std::string_view(t).substr(0, a);
    std::string_view code = std::string_view(t).substr(a + 1);
    // Tested before the A-share rule, which passes unknown exchanges through and would turn
    // XSGE:RB2410 into XSGE.RB2410.
    if (is_cn_futures_exchange(prefix) && symkey_codes(code, 1, 64)) {
      return "future:" + std::string(prefix) + ":" + std::string(code);
    }
    return ashare_symbol_key(prefix, code);
  }
  if (colons > 2) return {};
  std::size_t dot = t.find('.');
  // The part before the first dot is taken as the exchange. 600000.SH thus has exchange 600000 and
  // code SH, and comes out unchanged.
  if (dot != std::string::npos) return ashare_symbol_key(std::string_view(t).substr(0, dot), std::string_view(t).substr(dot + 1));
  static constexpr std::string_view kPrefixes[] = {"SHSE", "XSHG", "SSE", "SH",  "SZSE", "XSHE", "SZ",
                                                   "XBSE", "BSE",  "BJ",  "CSI", "ZZ",   "CNI",  "GZ"};
  for (std::string_view p : kPrefixes) {
    // The exact length keeps SH from claiming SHSE600000: that text has 10 characters, SH plus six
    // digits only 8.
    if (t.size() == p.size() + 6 && std::string_view(t).starts_with(p) &&
        symkey_six_digits(std::string_view(t).substr(p.size()))) {
      return ashare_symbol_key(p, std::string_view(t).substr(p.size()));
    }
  }
  if (symkey_codes(t, 1, 64)) return t;
  return {};
}

// Runs of white space become one blank; at most 128 characters; empty: the key.
std::string symkey_item_name(std::string_view raw, const std::string& key) {
  std::string out;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::string_view ch = raw.substr(i, len);
    i += len;
    if (trim_unicode(ch).empty()) {
      // A blank is owed only once something was written, and is paid before the next visible
      // character. Leading and trailing runs therefore vanish.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out += ch;
  }
  std::string_view cut = first_chars(out, 128);
  if (cut.empty()) return key;
  return std::string(cut);
}

}  // namespace

std::optional<std::string> canonical_symbol_key(std::string_view text) {
  return symkey_from_prepared(symkey_prepare(text));
}

std::string fold_ashare_exchange(std::string_view exchange) {
  std::string e = symkey_prepare(exchange);
  if (e == "SHSE" || e == "XSHG" || e == "SSE" || e == "SH") return "SH";
  if (e == "SZSE" || e == "XSHE" || e == "SZ") return "SZ";
  if (e == "XBSE" || e == "BSE" || e == "BJ") return "BJ";
  if (e == "CSI" || e == "ZZ") return "ZZ";
  if (e == "CNI" || e == "GZ") return "GZ";
  return e;
}

// Compares without upper-casing, so callers pass prepared text.
bool is_cn_futures_exchange(std::string_view e) {
  return e == "CCFX" || e == "XSGE" || e == "XDCE" || e == "XZCE" || e == "XINE" || e == "XGFE";
}

std::string ashare_symbol_key(std::string_view exchange, std::string_view code) {
  if (!symkey_names(exchange, 2, 16) || !symkey_codes(code, 1, 64)) return {};
  std::string f = fold_ashare_exchange(exchange);
  if ((f == "SH" || f == "SZ" || f == "BJ") && symkey_six_digits(code)) {
    // Index codes keep their exchange because the bare digits belong to a stock: SH with 000001
    // gives SH.000001, while SZ with 000001 gives plain 000001.
    std::string_view index_prefix = f == "SH" ? "000" : f == "SZ" ? "399" : "899";
    if (!code.starts_with(index_prefix)) return std::string(code);
  }
  return f + "." + std::string(code);
}

nlohmann::json normalize_watchlist_item(const nlohmann::json& elements) {
  nlohmann::json out = nlohmann::json::array();
  if (!elements.is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& el : elements) {
    std::string_view symbol, raw_name;
    if (el.is_object()) {
      const nlohmann::json* s = find_member(el, "symbol");
      // The fallback depends on the member being absent. A "symbol" of the wrong type still hides
      // "code", and the element is dropped.
      if (s == nullptr) s = find_member(el, "code");
      if (s != nullptr && s->is_string()) symbol = s->get_ref<const std::string&>();
      const nlohmann::json* n = find_member(el, "name");
      if (n == nullptr) n = find_member(el, "description");
      if (n != nullptr && n->is_string()) raw_name = n->get_ref<const std::string&>();
    } else if (el.is_string()) {
      symbol = el.get_ref<const std::string&>();
    }
    std::string key = symkey_item_key(symbol);
    // The first element with a key wins. The set takes its own copy, so the key can be moved into
    // the item below.
    if (key.empty() || !seen.insert(key).second) continue;
    std::string name = symkey_item_name(raw_name, key);
    out.push_back(nlohmann::json{{"name", std::move(name)}, {"symbol", std::move(key)}});
    // The cap counts kept items, so dropped elements and duplicates do not use it up.
    if (out.size() >= 1000) break;
  }
  return out;
}

}  // namespace orv::user_data
