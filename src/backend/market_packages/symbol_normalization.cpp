#include "platform/ascii_text.hpp"
#include "backend/market_packages/symbol_normalization.hpp"

#include "platform/utf8.hpp"

#include <array>
#include <utility>

namespace orv::market {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_valid_index_code(std::string_view code) {
  if (code.size() < 5) return false;
  for (char c : code) if (!is_ascii_alnum(c)) return false;
  return true;
}

bool starts_with_any(std::string_view code, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) if (code.starts_with(p)) return true;
  return false;
}

std::string joined_symbol(std::string_view exchange, std::string_view code) {
  std::string out;
  out.reserve(exchange.size() + 1 + code.size());
  out.append(exchange).push_back('.');
  out.append(code);
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim_unicode_white_space(text); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<std::string_view> normalize_exchange(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kForms{{
      {"SH", "SH"}, {"SSE", "SH"}, {"XSHG", "SH"},
      {"SZ", "SZ"}, {"SZSE", "SZ"}, {"XSHE", "SZ"},
      {"BJ", "BJ"}, {"BSE", "BJ"}, {"XBSE", "BJ"},
      {"ZZ", "ZZ"}, {"CSI", "ZZ"}, {"XCSI", "ZZ"},
      {"GZ", "GZ"}, {"CNI", "GZ"}, {"XCNI", "GZ"},
      {"TDX", "TDX"},
  }};
  std::string_view t = trim_white_space(text);
  if (t.empty() || t.size() > 4) return std::nullopt;
  char buf[4];
  for (std::size_t i = 0; i < t.size(); ++i)
    buf[i] = (t[i] >= 'a' && t[i] <= 'z') ? static_cast<char>(t[i] - 'a' + 'A') : t[i];
  std::string_view up(buf, t.size());
  for (const auto& [form, code] : kForms)
    if (form == up) return code;
  return std::nullopt;
}

std::string canonical_index_symbol(std::string_view text) {
  std::string s = ascii_upper(trim_white_space(text));
  std::string_view sv = s;
  if (auto colon = sv.rfind(':'); colon != std::string_view::npos) {
    auto exchange = normalize_exchange(sv.substr(0, colon));
    if (!exchange) return s;
    std::string_view code = trim_white_space(sv.substr(colon + 1));
    if (is_valid_index_code(code)) return joined_symbol(*exchange, code);
  }
  if (auto point = sv.rfind('.'); point != std::string_view::npos) {
    std::string_view left = sv.substr(0, point);
    std::string_view right = sv.substr(point + 1);
    if (auto exchange = normalize_exchange(left)) {
      std::string_view code = trim_white_space(right);
      if (is_valid_index_code(code)) return joined_symbol(*exchange, code);
    }
    if (auto exchange = normalize_exchange(right)) {
      std::string_view code = trim_white_space(left);
      if (is_valid_index_code(code)) return joined_symbol(*exchange, code);
    }
  }
  if (sv.size() > 2 && (static_cast<unsigned char>(sv[2]) & 0xC0) != 0x80) {
    if (auto exchange = normalize_exchange(sv.substr(0, 2))) {
      std::string_view code = trim_white_space(sv.substr(2));
      if (is_valid_index_code(code)) return joined_symbol(*exchange, code);
      return s;
    }
  }
  return s;
}

std::string bare_symbol_code(std::string_view text) {
  std::string s = ascii_upper(trim_white_space(text));
  if (auto colon = s.rfind(':'); colon != std::string::npos) s.erase(0, colon + 1);
  return s;
}

bool is_exchange_fund_code(std::string_view exchange, std::string_view code) {
  if (code.size() != 6 || !all_ascii_digits(code) || exchange.size() != 2) return false;
  if (exchange == "SZ") {
    if (code == "159900") return false;
    return code.starts_with("158") || code.starts_with("159");
  }
  if (exchange == "SH") {
    if (starts_with_any(code, {"510", "511", "512", "513", "515", "516", "517", "518", "526",
                               "530", "551", "560", "561", "562", "563", "581", "587", "588",
                               "589"}))
      return true;
    return code >= "520500" && code <= "520999";
  }
  return false;
}

bool has_stock_code_prefix(std::string_view market, std::string_view code) {
  if (market == "SH") return starts_with_any(code, {"600", "601", "603", "605", "688", "689"});
  if (market == "SZ")
    return starts_with_any(code, {"000", "001", "002", "003", "004", "300", "301", "302"});
  if (market == "BJ") return code.starts_with("92");
  return false;
}

TdxSecurityKind classify_tdx_security(std::string_view market, std::string_view code) {
  if (market.size() == 2) {
    if (market == "BJ" && (code == "899050" || code == "899601")) return TdxSecurityKind::index;
    if (has_stock_code_prefix(market, code)) return TdxSecurityKind::stock;
    if (market == "SH" && code.size() >= 3 && code.starts_with("000")) return TdxSecurityKind::index;
    if (market == "SZ" && code.starts_with("399")) return TdxSecurityKind::index;
  }
  if (is_exchange_fund_code(market, code)) return TdxSecurityKind::etf;
  return TdxSecurityKind::other;
}

}  // namespace orv::market
