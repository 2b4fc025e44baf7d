/*
 * Reduces loosely written text to canonical form: a source name to one of four words, and a member
 * list to unique upper-case codes. The two list overloads differ only in how they walk the array
 * and take an element's text; both then filter that text and keep the first of each code.
 */
#include "backend/market_data/block_source.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"

namespace orv::market {
namespace {

// Works byte by byte, so the bytes of a non-ASCII UTF-8 character are dropped, and inner blanks
// vanish instead of splitting: "a-b c" becomes "ABC".
std::string member_code_of(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':';
    if (keep) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Adds `code` unless empty or already listed.
void add_member_code(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string code) {
  // The set takes a copy, which leaves the original free to be moved into the list.
  if (code.empty() || !seen.insert(code).second) return;
  out.push_back(std::move(code));
}

}  // namespace

std::string normalize_block_source(std::string_view text) {
  std::string s(market::trim_white_space(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "custom" || s == "ths" || s == "sw") return s;
  return "tdx";
}

std::vector<std::string> normalize_symbol_list(const nlohmann::json* members) {
  std::vector<std::string> out;
  if (!members || !members->is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& element : *members) add_member_code(out, seen, member_code_of(market::json_scalar_text(&element)));
  return out;
}

std::vector<std::string> normalize_symbol_list(const cme::JsonRef* members) {
  std::vector<std::string> out;
  if (!members || !members->is_array()) return out;
  std::unordered_set<std::string> seen;
  for (cme::JsonRef element : members->elements())
    add_member_code(out, seen, member_code_of(market::json_ref_text(element)));
  return out;
}

}  // namespace orv::market
