/*
 * Joins two replies by indexing raw text. Each body that parses is kept as a document, its
 * elements are recorded as views under their `n`, and the output is written by walking the
 * requested symbols and looking each one up. Elements that were not requested are therefore left
 * out, and a symbol requested twice is written twice.
 */
#include "backend/market/quote_merge.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace orv::market {
namespace {

using QuoteMergeRecords = std::unordered_map<std::string, std::string_view>;

// Records the object elements of `d` with a text `n`; the views point into `doc`.
void record_quote_part(const cme::JsonDocument& doc, QuoteMergeRecords& records) {
  cme::JsonRef root = doc.root();
  if (!root.is_object()) return;
  std::optional<cme::JsonRef> d;
  for (auto m : root.members())
    if (m.key() == "d") d = m.value;  // a repeated member keeps its later value
  if (!d || !d->is_array()) return;
  const std::string_view text = doc.text();
  for (cme::JsonRef element : d->elements()) {
    if (!element.is_object()) continue;
    std::optional<cme::JsonRef> n;
    for (auto m : element.members())
      if (m.key() == "n") n = m.value;
    if (!n || !n->is_string()) continue;
    // The offsets cut out the element's source text, so a number such as 1.50 keeps its trailing
    // zero.
    records.insert_or_assign(std::string(n->string_value()),
                             text.substr(element.begin_offset(), element.end_offset() - element.begin_offset()));
  }
}

std::optional<cme::JsonDocument> parse_quote_part(const http::Response& part) {
  // The size is tested before parsing, so an oversized body costs no parse.
  if (part.body.size() > kQuoteMergeBodyLimit) return std::nullopt;
  auto doc = cme::JsonDocument::parse(part.body, cme::JsonSource::kDocument);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::string merge_quote_replies(const http::Response& first, const http::Response& second,
                                std::span<const std::string> symbols) {
  // Documents stay in place while the records point into them.
  std::optional<cme::JsonDocument> a = parse_quote_part(first);
  std::optional<cme::JsonDocument> b = parse_quote_part(second);
  QuoteMergeRecords records;
  if (a) record_quote_part(*a, records);
  if (b) record_quote_part(*b, records);
  std::string out = "{\"d\":[";
  bool first_entry = true;
  for (const std::string& symbol : symbols) {
    if (!first_entry) out += ',';
    first_entry = false;
    // The lookup is by exact text: an `n` that differs from the symbol only in case leaves that
    // symbol with the error entry.
    if (auto it = records.find(symbol); it != records.end()) {
      out += it->second;
    } else {
      out += "{\"n\":";
      cme::append_json_string(out, symbol);
      out += ",\"s\":\"error\"}";
    }
  }
  out += "],\"s\":\"ok\"}";
  return out;
}

}  // namespace orv::market
