/*
 * Turns universe JSON, plain or gzip-compressed, into catalog instruments along two routes that
 * end in one shared conversion template. The fast route decodes a text with simdjson into small
 * fixed rows; when it yields nothing, the same bytes go through the generic parser, which supplies
 * the result or the error. The fast route may therefore give up on a document, but it has to agree
 * with the generic one whenever it answers. The generic route also serves callers that want the
 * whole envelope, among them the index catalog merge, which changes an instrument list that has
 * already been built.
 */
#include "backend/market_packages/market_universe.hpp"

#include <simdjson.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"
#include "platform/text_encoding.hpp"

namespace orv::market {
namespace {

using nlohmann::json;

// Signed and unsigned integers share one word, because the sign split is a storage detail of the
// parser and not something the document's writer chose.
const char* type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, the number 5 under `updated_at`, where text is wanted, gives "invalid type:
// integer, expected a string at member `updated_at`".
std::string type_message(const json& v, std::string_view expected, std::string_view member) {
  return std::string("invalid type: ") + type_word(v) + ", expected " + std::string(expected) +
         " at member `" + std::string(member) + "`";
}

// A first, DOM-free pass over the text that refuses repeated members of the
// envelope and of an alias record (rows keep their last value) and reports
// syntax errors. Only those two kinds of object remember their keys.
class DuplicateCheck {
 public:
  std::string error;  // set when the pass stopped

  // Returning true tells the parser to go on. Scalars leave no trace, since repeats are judged by
  // keys alone.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    // The flag is worked out before the new frame is pushed, so the stack still describes the
    // parent: an empty stack means the outermost object.
    frames_.push_back({true, frames_.empty() || in_alias_list(), {}});
    return true;
  }
  bool start_array(std::size_t) {
    // Arrays get a frame too, although they have no keys: the depth of the stack is what tells an
    // alias record from other nested objects.
    frames_.push_back({false, false, {}});
    return true;
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }
  bool key(json::string_t& key) {
    Frame& top = frames_.back();
    if (!top.checked) return true;
    // Recorded before the watched() test so that an unwatched member also replaces the name.
    // Otherwise objects in an unknown array that follows `provider_aliases` would be taken for
    // alias records.
    if (frames_.size() == 1) top_key_ = key;
    if (!watched(key)) return true;
    if (std::find(top.keys.begin(), top.keys.end(), key) != top.keys.end()) {
      // Returning false ends the parse, and parse_package reports this text as its error.
      error = "duplicate field `" + key + "`";
      return false;
    }
    top.keys.push_back(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  struct Frame {
    bool object;
    bool checked;
    std::vector<std::string> keys;
  };
  bool pop() {
    frames_.pop_back();
    return true;
  }
  // An object opening directly inside the top-level `provider_aliases` array.
  bool in_alias_list() const {
    // Called while the object is still opening, so two frames are the outermost object and the
    // array. In {"provider_aliases":[{...}]} the inner object matches; one level deeper the stack
    // has three or more frames and does not.
    return frames_.size() == 2 && frames_[0].object && !frames_[1].object && top_key_ == "provider_aliases";
  }
  bool watched(const std::string& key) const {
    // Depth picks the list of names: one frame is the envelope, and a checked object at greater
    // depth is an alias record. A repeated `rows` inside an alias record is thus ignored, while a
    // repeated `symbol` there is refused.
    if (frames_.size() == 1)
      return key == "data_version" || key == "updated_at" || key == "meta_ts" || key == "rows" || key == "data" ||
             key == "provider_aliases";
    return key == "alias" || key == "symbol";
  }
  std::vector<Frame> frames_;
  std::string top_key_;
};

// Has three outcomes: an error for a wrong type, an empty optional for an absent or null member,
// and otherwise the text as it stands, untrimmed and possibly empty.
Result<std::optional<std::string>> universe_text_member(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail("package_parse", type_message(*it, "a string", name));
  return std::optional<std::string>{it->get<std::string>()};
}

// Takes the document as mutable because the rows are moved out of it, not copied; their slots in
// the array are left null, so a member can be read just once. An empty array gives a present,
// empty list, which selected_rows treats differently from an absent one.
Result<std::optional<std::vector<UniverseRow>>> rows_member(json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::optional<std::vector<UniverseRow>>{};
  if (!it->is_array()) return fail("package_parse", type_message(*it, "a sequence", name));
  std::vector<UniverseRow> rows;
  rows.reserve(it->size());
  for (auto& row : *it) {
    if (!row.is_object()) return fail("package_parse", type_message(row, "a map", name));
    rows.push_back(std::move(row));
  }
  return std::optional<std::vector<UniverseRow>>{std::move(rows)};
}

// One bad record fails the whole list. Members of a record other than the two read here are
// ignored.
Result<std::optional<std::vector<ProviderAlias>>> aliases_member(const json& doc) {
  auto it = doc.find("provider_aliases");
  if (it == doc.end() || it->is_null()) return std::optional<std::vector<ProviderAlias>>{};
  if (!it->is_array())
    return fail("package_parse", type_message(*it, "a sequence", "provider_aliases"));
  std::vector<ProviderAlias> out;
  out.reserve(it->size());
  for (const auto& rec : *it) {
    if (!rec.is_object())
      return fail("package_parse", type_message(rec, "struct ProviderAlias", "provider_aliases"));
    ProviderAlias alias;
    // Pairs each member name with the field it fills. `alias` is tested first, so a record that
    // lacks both is reported as missing `alias`.
    for (auto [field, target] : {std::pair{"alias", &alias.alias}, std::pair{"symbol", &alias.symbol}}) {
      auto f = rec.find(field);
      if (f == rec.end()) return fail("package_parse", std::string("missing field `") + field + "`");
      if (!f->is_string()) return fail("package_parse", type_message(*f, "a string", field));
      *target = f->get<std::string>();
    }
    out.push_back(std::move(alias));
  }
  return std::optional<std::vector<ProviderAlias>>{std::move(out)};
}

bool path_exists(const std::filesystem::path& p) {
  // With an error code the check does not throw: a path that cannot be examined counts as absent,
  // and the search moves on to the next candidate.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Splits an alias string at | ; ； , ，, keeping empty pieces.
std::vector<std::string_view> split_aliases(std::string_view s) {
  // The pieces are views into the argument, so the text must outlive them.
  std::vector<std::string_view> parts;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    // Holds the byte length of a separator found at i, or zero. The full-width marks take three
    // bytes in UTF-8, and compare() cuts its range at the end of the text, so a shorter tail just
    // fails to match. "a|b；" gives "a", "b" and an empty piece.
    std::size_t sep = 0;
    if (s[i] == '|' || s[i] == ';' || s[i] == ',') sep = 1;
    else if (s.compare(i, 3, "\xEF\xBC\x9B") == 0 || s.compare(i, 3, "\xEF\xBC\x8C") == 0) sep = 3;
    if (sep) {
      parts.push_back(s.substr(start, i - start));
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  // The rest after the last separator is added even when empty, so an empty text gives one empty
  // piece; distinct_aliases drops it.
  parts.push_back(s.substr(start));
  return parts;
}

// The alias texts a row offers: its `search_aliases` string split at the
// separators, or the strings of its `search_aliases` array.
std::vector<std::string_view> row_alias_candidates(const UniverseRow& row) {
  // The views point into the row's own strings, so the row must stay alive and unchanged while
  // they are used. Array entries are taken whole: "a,b" in an array is one alias, but as a plain
  // string it is two. Other value types offer nothing.
  std::vector<std::string_view> candidates;
  auto it = row.find("search_aliases");
  if (it != row.end()) {
    if (it->is_string()) {
      candidates = split_aliases(it->get_ref<const std::string&>());
    } else if (it->is_array()) {
      for (const auto& e : *it)
        if (e.is_string()) candidates.push_back(e.get_ref<const std::string&>());
    }
  }
  return candidates;
}

// Trimmed, non-empty candidates, the first of each normalized search text.
std::vector<std::string> distinct_aliases(const std::vector<std::string_view>& candidates) {
  // A row offers a few aliases: a short list searched in full beats a hash
  // set built for each row; the set serves the rare row with many.
  const bool many = candidates.size() > 16;
  // A call fills one of these two containers and leaves the other empty, depending on `many`.
  std::unordered_set<std::string> key_set;
  std::vector<std::string> key_list;
  // Returns true the first time a key is met and remembers it, whichever container is in use.
  auto first_seen = [&](std::string key) {
    if (many) return key_set.insert(std::move(key)).second;
    if (std::find(key_list.begin(), key_list.end(), key) != key_list.end()) return false;
    key_list.push_back(std::move(key));
    return true;
  };
  std::vector<std::string> out;
  for (auto c : candidates) {
    std::string_view t = trim_white_space(c);
    // The normalized form serves only for comparing; what is stored is the trimmed text as the row
    // wrote it, in its original order. The copy made here also frees the result from the row's
    // lifetime.
    if (!t.empty() && first_seen(normalize_search_text(t))) out.emplace_back(t);
  }
  return out;
}

// The rules run from most to least specific. A prefix before the point wins, so "SH.000300" gives
// "SH"; then come the fund tests; the first digit decides last, so "600000" gives "SH" unless a
// fund test claims it first.
std::string derive_exchange(const std::string& symbol) {
  if (auto point = symbol.find('.'); point != std::string::npos) return symbol.substr(0, point);
  if (is_exchange_fund_code("SZ", symbol)) return "SZ";
  if (is_exchange_fund_code("SH", symbol)) return "SH";
  // An empty symbol has no first character to read, so it is mapped to a value that ends in the
  // default.
  switch (symbol.empty() ? '\0' : symbol[0]) {
    case '0': case '2': case '3': return "SZ";
    case '4': case '8': return "BJ";
    case '6': case '9': return "SH";
    default: return "A";
  }
}

}  // namespace

// The result is a view into this package, which must outlive it and keep its lists unchanged.
std::span<const UniverseRow> Package::selected_rows() const {
  if (rows) return *rows;
  if (data) return *data;
  return {};
}

// The first problem found is the one reported: whole-text checks, then repeats and syntax, then
// the type of the root, then the members in the order read below. Each error has the code
// `package_parse`, which the file readers replace with `parse_failed` and a message naming the
// path.
Result<Package> parse_package(std::string_view text) {
  // One whole text, as the document readers take it: no byte-order mark
  // (which the parser skips), nothing after a NUL (where it stops), the depth cap.
  for (const std::string& refused :
       {json_byte_order_mark_error(text), json_nesting_error(text), json_trailing_nul_error(text)})
    if (!refused.empty()) return fail("package_parse", refused);
  // This pass has to look at the text itself: the document tree built below keeps one value per
  // member name, so a repeat could no longer be seen there.
  DuplicateCheck check;
  if (!json::sax_parse(text.begin(), text.end(), &check)) return fail("package_parse", check.error);
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse shows up as a discarded value and must be tested before
  // the value is used.
  if (doc.is_discarded()) return fail("package_parse", "invalid JSON");
  if (!doc.is_object()) return fail("package_parse", type_message(doc, "struct Package", "(document)"));
  Package pkg;
  auto dv = universe_text_member(doc, "data_version");
  if (!dv) return std::unexpected(dv.error());
  auto ua = universe_text_member(doc, "updated_at");
  if (!ua) return std::unexpected(ua.error());
  auto mt = universe_text_member(doc, "meta_ts");
  if (!mt) return std::unexpected(mt.error());
  auto rows = rows_member(doc, "rows");
  if (!rows) return std::unexpected(rows.error());
  auto data = rows_member(doc, "data");
  if (!data) return std::unexpected(data.error());
  auto aliases = aliases_member(doc);
  if (!aliases) return std::unexpected(aliases.error());
  pkg.data_version = std::move(*dv);
  pkg.updated_at = std::move(*ua);
  pkg.meta_ts = std::move(*mt);
  pkg.rows = std::move(*rows);
  pkg.data = std::move(*data);
  pkg.provider_aliases = std::move(*aliases);
  return pkg;
}

// Read errors pass through as they come, while parse errors gain the path, which parse_package
// does not know.
Result<Package> read_gz_package_file(const std::filesystem::path& path) {
  auto bytes = read_gz_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto pkg = parse_package(*bytes);
  if (!pkg) return fail("parse_failed", "parse " + path.string() + " failed: " + pkg.error().message);
  return pkg;
}

// The order is a priority: the readers stop at the first path that exists, so a file in the app
// data folder hides the one among the resources.
std::array<std::filesystem::path, 2> market_package_candidate_paths(const MarketDataFolders& folders,
                                                                    std::string_view file_name) {
  return {folders.app_data_dir / "runtime" / "market_data_cache" / file_name,
          folders.resource_dir / "runtime" / "market_data_cache" / file_name};
}

namespace {

// Shared by both candidate readers so that they report the same code and text. Paths are listed in
// search order.
Error missing_package(std::span<const std::filesystem::path> candidates) {
  std::string list;
  for (const auto& p : candidates) {
    if (!list.empty()) list += ", ";
    list += p.string();
  }
  return Error{"market_package_missing", "market package missing: " + list};
}

}  // namespace

Result<Package> read_market_package_file(std::span<const std::filesystem::path> candidates) {
  for (const auto& p : candidates)
    if (path_exists(p)) return read_gz_package_file(p);
  return std::unexpected(missing_package(candidates));
}

std::optional<std::string> row_text_field(const UniverseRow& row,
                                          std::initializer_list<std::string_view> names) {
  // The order of `names` is the priority, and a value that does not count hands over to the next
  // name. With `symbol` blank and `code` 600000, asking for symbol, stock_code, code gives
  // "600000". Null, booleans and fractions are passed over in the same way.
  for (auto name : names) {
    auto it = row.find(name);
    if (it == row.end()) continue;
    if (it->is_string()) {
      std::string_view t = trim_white_space(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    } else if (it->is_number_integer() && !it->is_number_unsigned()) {
      return std::to_string(it->get<std::int64_t>());
    } else if (it->is_number_unsigned()) {
      // is_number_integer() is also true for unsigned values, hence the exclusion above and this
      // separate branch. 9223372036854775807 still counts; 9223372036854775808 does not, and the
      // search goes on.
      auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::to_string(v);
    }
  }
  return std::nullopt;
}

namespace {

// The conversion of market_universe_build over rows of any decoder: `Row`
// offers row_text_field(row, names) and row_alias_candidates(row).
template <class Row>
Result<std::vector<CatalogInstrument>> build_instruments(std::span<const Row> rows) {
  // The two helpers are overloaded by row type. Those for generic rows have to be declared above
  // this template; those for simdjson rows come later and are found through the namespace of
  // DomRow when the template is instantiated.
  std::vector<CatalogInstrument> out;
  out.reserve(rows.size());
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  for (const auto& row : rows) {
    // Lower-cased so that "ETF" and "etf" agree. A missing or unknown type ends up as a stock.
    std::string type = ascii_lower(row_text_field(row, {"security_type", "symbol_type", "type"}).value_or(""));
    std::string kind = (type == "fund" || type == "etf") ? "fund" : type == "index" ? "index" : "stock";
    std::string raw = row_text_field(row, {"symbol", "stock_code", "code"}).value_or("");
    // The kind must be settled first, since it picks the normalizer. A row whose text normalizes
    // to nothing is dropped without an error.
    std::string symbol = kind == "index" ? canonical_index_symbol(raw) : bare_symbol_code(raw);
    if (symbol.empty()) continue;
    std::string status = ascii_upper(row_text_field(row, {"status", "list_status"}).value_or(""));
    // Tested before the symbol is recorded, so a delisted row may share its symbol with an active
    // one without failing the build.
    if (status == "DELISTED" || status == "退市" || status == "D" || status == "P") continue;
    // Compares normalized symbols, so two rows that spell one symbol differently still collide and
    // fail the whole build.
    if (!seen.insert(symbol).second)
      return fail("market_universe_invalid", "market universe duplicate symbol: " + symbol);
    CatalogInstrument inst;
    inst.name = row_text_field(row, {"name", "stock_name"}).value_or(symbol);
    if (auto ex = row_text_field(row, {"exchange"})) inst.exchange = *ex;
    // row_text_field never returns an empty text, so an empty exchange here means that the row
    // named none.
    if (inst.exchange.empty()) inst.exchange = derive_exchange(symbol);
    auto point = symbol.rfind('.');
    // Keeps what follows the last point, so the exchange is not written twice: "SH.000300" with
    // exchange "SH" becomes "SH:000300", and "600000" becomes "SH:600000".
    inst.full_name = inst.exchange + ":" + (point == std::string::npos ? symbol : symbol.substr(point + 1));
    inst.search_aliases = distinct_aliases(row_alias_candidates(row));
    inst.list_date = row_text_field(row, {"list_date", "listing_date"});
    inst.source = row_text_field(row, {"source"}).value_or("");
    inst.kind = std::move(kind);
    // Moved last because the name, the exchange and the full name above are derived from it.
    inst.symbol = std::move(symbol);
    out.push_back(std::move(inst));
  }
  // Covers an empty input as well as one whose rows were all dropped.
  if (out.empty()) return fail("market_universe_invalid", "market universe has no active stock rows");
  return out;
}

}  // namespace

Result<std::vector<CatalogInstrument>> market_universe_build(std::span<const UniverseRow> rows) {
  return build_instruments(rows);
}

namespace {

namespace dom = simdjson::dom;

// The row members the build reads; a row decoded by simdjson keeps the last
// value of each (as a generic row keeps a repeated member's last value).
constexpr std::string_view kReadMembers[] = {"security_type", "symbol_type", "type",   "symbol",
                                             "stock_code",    "code",        "status", "list_status",
                                             "name",          "stock_name",  "exchange", "search_aliases",
                                             "list_date",     "listing_date", "source"};
// Each name that build_instruments or row_alias_candidates asks for must be in the table. A name
// left out would read as absent on the fast route alone, and the two routes would then build
// different instruments. The count must also stay within the 32 bits of DomRow::present; it is 15
// now.
constexpr int kReadMemberCount = static_cast<int>(std::size(kReadMembers));

// Used both to store and to look up a member, so the order of the table carries no meaning;
// priority among names comes from the caller's list.
int read_member_index(std::string_view key) {
  for (int i = 0; i < kReadMemberCount; ++i)
    if (kReadMembers[i] == key) return i;
  return -1;
}

// A row holds references into the simdjson document, not values of its own, so it is usable only
// while the parser that produced it lives.
struct DomRow {
  std::array<dom::element, kReadMemberCount> member{};
  // Bit i tells whether member[i] was set; `symbol` at index 3 sets the value 8. An entry whose
  // bit is clear is a default element and must not be read.
  std::uint32_t present = 0;
};

const dom::element* dom_member(const DomRow& row, std::string_view name) {
  const int i = read_member_index(name);
  // The index is tested first, as shifting by -1 would be undefined. A member that is present but
  // null is returned, and the callers pass over it by its type.
  return i >= 0 && (row.present >> i & 1u) ? &row.member[static_cast<std::size_t>(i)] : nullptr;
}

// row_text_field of a decoded row. A number reads as the generic parser
// reads it: simdjson gives 64-bit integers the same types, and "-0" is an
// integer in both.
std::optional<std::string> row_text_field(const DomRow& row, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const dom::element* e = dom_member(row, name);
    if (!e) continue;
    switch (e->type()) {
      case dom::element_type::STRING: {
        // The unchecked getters in this switch rely on the case label having just established the
        // type.
        std::string_view t = trim_white_space(e->get_string().value_unsafe());
        if (!t.empty()) return std::string(t);
        break;
      }
      case dom::element_type::INT64:
        return std::to_string(e->get_int64().value_unsafe());
      case dom::element_type::UINT64: {
        // simdjson uses this type for integers too large for the signed one, so the range test
        // sends them on to the next name, as in the generic overload.
        const std::uint64_t v = e->get_uint64().value_unsafe();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(v);
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

// Must offer the same candidates as the generic overload. The views point into the parser's
// strings; distinct_aliases copies those it keeps.
std::vector<std::string_view> row_alias_candidates(const DomRow& row) {
  std::vector<std::string_view> candidates;
  const dom::element* e = dom_member(row, "search_aliases");
  if (!e) return candidates;
  if (e->is_string()) return split_aliases(e->get_string().value_unsafe());
  if (e->is_array())
    for (dom::element item : dom::array(e->get_array().value_unsafe()))
      if (item.is_string()) candidates.push_back(item.get_string().value_unsafe());
  return candidates;
}

// The members of a `rows`/`data` value: nothing for null, false when it is
// neither null nor an array of objects.
bool dom_row_list(dom::element value, std::optional<std::vector<DomRow>>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_array()) return false;
  // Created before the first item is read, so an empty array still counts as present and takes
  // precedence over `data`. When false is returned the list may be half filled, and the caller
  // abandons it.
  std::vector<DomRow>& rows = out.emplace();
  const dom::array list = value.get_array().value_unsafe();
  rows.reserve(list.size());
  for (dom::element item : list) {
    if (!item.is_object()) return false;
    DomRow& row = rows.emplace_back();
    for (dom::key_value_pair field : dom::object(item.get_object().value_unsafe())) {
      const int i = read_member_index(field.key);
      if (i < 0) continue;
      row.member[static_cast<std::size_t>(i)] = field.value;
      row.present |= 1u << i;
    }
  }
  return true;
}

// A `provider_aliases` value parse_package accepts: null, or an array of
// objects each with one string `alias` and one string `symbol`.
bool dom_aliases_accepted(dom::element value) {
  // Checks without keeping anything, since the instruments do not use these aliases. It is still
  // needed: without it the fast route would accept a document that parse_package refuses.
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (dom::element item : dom::array(value.get_array().value_unsafe())) {
    if (!item.is_object()) return false;
    bool alias = false, symbol = false;
    for (dom::key_value_pair field : dom::object(item.get_object().value_unsafe())) {
      // Points at the flag of the member in hand, or at nothing for other members, which are
      // ignored.
      bool* seen = field.key == "alias" ? &alias : field.key == "symbol" ? &symbol : nullptr;
      if (!seen) continue;
      // A flag already set means a repeated member, which DuplicateCheck refuses as well.
      if (*seen || !field.value.is_string()) return false;
      *seen = true;
    }
    if (!alias || !symbol) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<CatalogInstrument>> universe_instruments_fast(std::string_view text) {
  // simdjson's DOM parse checks the whole text (grammar, UTF-8, escapes,
  // trailing content); it refuses a few texts the generic parser takes (a
  // byte-order mark, numbers out of range), which are left to that parser.
  dom::parser parser;
  // simdjson reads in blocks beyond the end of the text, so it is given a copy with padding. The
  // decoded rows refer to memory owned by the parser, which therefore has to live until the
  // instruments, which own their strings, are built.
  const simdjson::padded_string padded(text);
  dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS || !doc.is_object()) return std::nullopt;
  constexpr std::string_view kEnvelope[] = {"data_version", "updated_at", "meta_ts", "rows", "data",
                                            "provider_aliases"};
  bool seen[std::size(kEnvelope)] = {};
  std::optional<std::vector<DomRow>> rows, data;
  for (dom::key_value_pair field : dom::object(doc.get_object().value_unsafe())) {
    const auto* at = std::find(std::begin(kEnvelope), std::end(kEnvelope), field.key);
    if (at == std::end(kEnvelope)) continue;
    const auto i = static_cast<std::size_t>(at - std::begin(kEnvelope));
    if (seen[i]) return std::nullopt;  // a repeated envelope member: refused by parse_package
    seen[i] = true;
    bool accepted = true;
    // The numbers are positions in kEnvelope: 0 to 2 are the text members, 3 is `rows`, 4 is
    // `data` and the last is the alias list. A change to that array's order must be followed here.
    if (i <= 2) accepted = field.value.is_null() || field.value.is_string();
    else if (i == 3) accepted = dom_row_list(field.value, rows);
    else if (i == 4) accepted = dom_row_list(field.value, data);
    else accepted = dom_aliases_accepted(field.value);
    if (!accepted) return std::nullopt;
  }
  const std::vector<DomRow> none;
  // The same choice as Package::selected_rows: an empty `rows` still hides a filled `data`.
  const std::vector<DomRow>& selected = rows ? *rows : data ? *data : none;
  auto built = build_instruments(std::span<const DomRow>(selected));
  // The error is dropped here; the caller repeats the work on the generic route, which produces
  // the message.
  if (!built) return std::nullopt;
  return std::move(*built);
}

Result<std::vector<CatalogInstrument>> read_gz_universe_file(const std::filesystem::path& path) {
  auto bytes = read_gz_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The bytes are kept for a second decoding, so the file is read once. A document that fails in
  // the conversion, for example through a repeated symbol, is decoded twice: the cost of a precise
  // error falls on failing files.
  if (auto fast = universe_instruments_fast(*bytes)) return std::move(*fast);
  auto pkg = parse_package(*bytes);
  if (!pkg) return fail("parse_failed", "parse " + path.string() + " failed: " + pkg.error().message);
  return market_universe_build(pkg->selected_rows());
}

Result<std::vector<CatalogInstrument>> read_market_universe_file(std::span<const std::filesystem::path> candidates) {
  for (const auto& p : candidates)
    if (path_exists(p)) return read_gz_universe_file(p);
  return std::unexpected(missing_package(candidates));
}

Result<std::string> read_utf8_text_file(const std::filesystem::path& path) {
  auto text = read_data_file(path, kBulkFileReadCap);
  // Keeps "not_found" apart because read_optional_package_file turns that code into an empty
  // result; other read failures all become "open_failed".
  if (!text)
    return fail(text.error().code == "not_found" ? "not_found" : "open_failed",
                "open " + path.string() + " failed: " + text.error().message);
  if (auto bad = text::first_invalid_utf8(*text))
    return fail("open_failed", "open " + path.string() + " failed: stream did not contain valid UTF-8 (byte " +
                                   std::to_string(*bad) + ")");
  return text;
}

Result<std::optional<Package>> read_optional_package_file(const std::filesystem::path& path) {
  auto text = read_utf8_text_file(path);
  if (!text) {
    // Only absence is forgiven. A file that exists but cannot be read or parsed is an error, so
    // damaged data is not mistaken for data that was never there.
    if (text.error().code == "not_found") return std::nullopt;
    return std::unexpected(text.error());
  }
  auto pkg = parse_package(*text);
  if (!pkg) return fail("parse_failed", "parse " + path.string() + " failed: " + pkg.error().message);
  return std::move(*pkg);
}

Result<void> merge_exhq_index_catalog(const std::filesystem::path& resource_dir,
                                      std::vector<CatalogInstrument>& rows) {
  auto read = read_optional_package_file(resource_dir / "backend" / "data" / "tdx_exhq_index_catalog.json");
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  Package* pkg = &**read;

  // The keys are views into the symbols held in `rows`, so the list must not grow while this map
  // is in use. Appending could move the strings and leave the keys dangling, which is why new rows
  // are added after the last lookup.
  std::unordered_map<std::string_view, std::size_t> first_by_symbol;
  // try_emplace keeps the earlier index if a symbol occurs twice, so aliases go to its first row.
  for (std::size_t i = 0; i < rows.size(); ++i) first_by_symbol.try_emplace(rows[i].symbol, i);
  if (pkg->provider_aliases) {
    // The aliases a row already has, set up at its first alias record: a
    // symbol may have any number of records, each looked up once.
    std::unordered_map<std::size_t, std::unordered_set<std::string>> row_aliases;
    for (const auto& rec : *pkg->provider_aliases) {
      // The record's symbol is matched exactly as written. One that exists only among this file's
      // own rows finds nothing, as those are appended later.
      auto hit = first_by_symbol.find(rec.symbol);
      if (hit == first_by_symbol.end()) continue;
      std::string alias = ascii_upper(trim_white_space(rec.alias));
      if (alias.empty()) continue;
      auto& aliases = rows[hit->second].search_aliases;
      auto [known, first] = row_aliases.try_emplace(hit->second);
      // Seeds the set with what the row already offers, so an alias it has is not added again.
      if (first) known->second.insert(aliases.begin(), aliases.end());
      // insert() copies the alias, leaving the original intact for the move into the row.
      if (known->second.insert(alias).second) aliases.push_back(std::move(alias));
    }
  }
  // The conversion refuses a list that yields no instruments, so a catalog file that carries
  // aliases alone fails the merge.
  auto built = market_universe_build(pkg->selected_rows());
  if (!built) return std::unexpected(built.error());
  // Owns its strings, unlike the map above, because `rows` grows while this set is being
  // consulted.
  std::unordered_set<std::string> symbols;
  symbols.reserve(rows.size() + built->size());
  for (const auto& r : rows) symbols.insert(r.symbol);
  // Existing instruments win: if `rows` already holds "SH.000300", the catalog's version is
  // dropped whole, name and aliases included. The others are appended in file order.
  for (auto& inst : *built)
    if (symbols.insert(inst.symbol).second) rows.push_back(std::move(inst));
  return {};
}

}  // namespace orv::market
