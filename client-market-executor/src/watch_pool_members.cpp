#include "watch_pool_members.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "derive/text_trim.hpp"
#include "json_lookup.hpp"
#include "json_text_out.hpp"
#include "record_codec.hpp"
#include "watch_pools.hpp"

namespace cme {
namespace {

// The quote map: any object (its values are looked at only for the pool's codes).
struct WatchPoolMetricsCodec {
  using type = JsonRef;
  static Result<type> read(JsonRef v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    return v;
  }
  static JsonValue write(const type& v) { return to_json_value(v); }
};

constexpr auto kWatchPoolMembersView = codec::table<WatchPoolMembersView>(
    "struct variant Request::WatchPoolMembers", codec::kRequest,
    codec::field<codec::Ref>("store", &WatchPoolMembersView::store),
    codec::field<codec::Text>("pool_id", &WatchPoolMembersView::pool_id),
    codec::field<WatchPoolMetricsCodec>("metrics", &WatchPoolMembersView::metrics),
    codec::field<codec::Ref>("snapshot", &WatchPoolMembersView::snapshot),
    codec::field<codec::Text>("metric", &WatchPoolMembersView::metric),
    codec::field<codec::Text>("order", &WatchPoolMembersView::order));

// The watch members of a row, in byte order of their names.
enum class WatchRowMember : std::uint8_t {
  kMemberRank,
  kMemberTags,
  kSourceBlockId,
  kSourceBlockName,
  kWatchReason,
  kWatchStatus,
  kWatchTags,
};
constexpr std::array<std::string_view, 7> kWatchRowMemberNames = {
    "member_rank", "member_tags", "source_block_id", "source_block_name", "watch_reason", "watch_status", "watch_tags"};

// The members of the row of a code the quote map lacks, in byte order:
// `id`, `name` and `symbol` are the code, the figures null.
struct WatchPlaceholderMember {
  std::string_view name;
  bool code;
};
constexpr std::array<WatchPlaceholderMember, 10> kWatchPlaceholderMembers = {{
    {"amount", false},
    {"change_pct", false},
    {"five_day_change_pct", false},
    {"id", true},
    {"name", true},
    {"price", false},
    {"speed", false},
    {"symbol", true},
    {"turnover", false},
    {"volume_ratio", false},
}};

enum class WatchSortClass : std::uint8_t { kNumber, kNan, kNone };

struct WatchMemberRow {
  std::string code;
  JsonRef entry;
  std::optional<JsonRef> quote;
  WatchSortClass sort_class = WatchSortClass::kNone;
  double value = 0;
};

std::optional<JsonRef> watch_string_ref(JsonRef object, std::string_view name) {
  auto v = last_member(object, name);
  if (v && v->is_string()) return v;
  return std::nullopt;
}

// The pool of a parsed store, as find_watch_pool finds it in a built one.
std::optional<JsonRef> watch_find_pool_ref(JsonRef store, std::string_view pool_id) {
  std::string_view id = trim_unicode_space(pool_id);
  if (id.empty()) id = "default";
  auto items = last_member(store, "items");
  if (!items || !items->is_array()) return std::nullopt;
  for (JsonRef item : items->elements()) {
    auto item_id = watch_string_ref(item, "id");
    if (item_id && item_id->string_value() == id) return item;
  }
  return std::nullopt;
}

bool watch_ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool watch_is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> watch_float_text(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::string_view body = s.substr(i);
  const double sign = negative ? -1.0 : 1.0;
  if (watch_ascii_iequals(body, "inf") || watch_ascii_iequals(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (watch_ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t int_digits = 0, frac_digits = 0, first_nonzero = std::string_view::npos, digit_index = 0;
  auto take_digits = [&](std::size_t& count) {
    while (i < s.size() && watch_is_digit(s[i])) {
      if (s[i] != '0' && first_nonzero == std::string_view::npos) first_nonzero = digit_index;
      ++digit_index;
      ++count;
      ++i;
    }
  };
  take_digits(int_digits);
  if (i < s.size() && s[i] == '.') {
    ++i;
    take_digits(frac_digits);
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && watch_is_digit(s[i])) {
      exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as a float reader rounds them.
    const long long magnitude = static_cast<long long>(int_digits) - static_cast<long long>(first_nonzero) + exponent;
    value = first_nonzero != std::string_view::npos && magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

// The row's sort value: from the watch member of that name when the metric
// names one set before sorting, else from the quote row (or placeholder).
std::optional<double> watch_row_sort_value(const WatchMemberRow& row, std::string_view metric) {
  if (row.quote && !row.quote->is_object()) return std::nullopt;
  if (metric == "watch_reason" || metric == "watch_status" || metric == "source_block_id" ||
      metric == "source_block_name") {
    std::string_view entry_member = metric == "watch_reason" ? "reason" : metric == "watch_status" ? "status" : metric;
    std::string text = watch_value_text(last_member(row.entry, entry_member));
    if (metric == "watch_status" && text.empty()) text = "active";
    return watch_float_text(text);
  }
  if (metric == "watch_tags") {
    auto tags = last_member(row.entry, "tags");
    return tags ? watch_sort_number(*tags) : std::nullopt;
  }
  if (row.quote) {
    auto v = last_member(*row.quote, metric);
    return v ? watch_sort_number(*v) : std::nullopt;
  }
  for (const auto& m : kWatchPlaceholderMembers) {
    if (m.name == metric) return m.code ? watch_float_text(row.code) : std::nullopt;
  }
  return std::nullopt;
}

void watch_append_text(std::string& out, std::string_view text) { append_json_string(out, text); }

// One watch member's value.
void watch_append_row_member(std::string& out, WatchRowMember which, const WatchMemberRow& row, std::size_t rank) {
  auto tags = last_member(row.entry, "tags");
  switch (which) {
    case WatchRowMember::kMemberRank:
      append_u64(out, rank);
      return;
    case WatchRowMember::kMemberTags:
      if (tags && tags->is_array() && tags->size() > 0) {
        append_json_ref(out, *tags, TextForm::kAnswer);
      } else {
        out += '[';
        watch_append_text(out, kWatchDefaultMemberTag);
        out += ']';
      }
      return;
    case WatchRowMember::kSourceBlockId:
      watch_append_text(out, watch_value_text(last_member(row.entry, "source_block_id")));
      return;
    case WatchRowMember::kSourceBlockName:
      watch_append_text(out, watch_value_text(last_member(row.entry, "source_block_name")));
      return;
    case WatchRowMember::kWatchReason:
      watch_append_text(out, watch_value_text(last_member(row.entry, "reason")));
      return;
    case WatchRowMember::kWatchStatus: {
      std::string status = watch_value_text(last_member(row.entry, "status"));
      watch_append_text(out, status.empty() ? std::string_view("active") : std::string_view(status));
      return;
    }
    case WatchRowMember::kWatchTags:
      if (tags) {
        append_json_ref(out, *tags, TextForm::kAnswer);
      } else {
        out += "[]";
      }
      return;
  }
}

// A base member of a row: a quote row member, or a placeholder member.
struct WatchBaseMember {
  std::string_view name;
  std::optional<JsonRef> value;  // none: the placeholder's code or null
  bool code = false;
};

void watch_append_row(std::string& out, const WatchMemberRow& row, std::size_t rank,
                      std::vector<JsonMember>& scratch, std::vector<WatchBaseMember>& base) {
  if (row.quote && !row.quote->is_object()) {
    append_json_ref(out, *row.quote, TextForm::kAnswer);
    return;
  }
  base.clear();
  if (row.quote) {
    scratch.clear();
    for (auto m : row.quote->members()) scratch.push_back(m);
    std::stable_sort(scratch.begin(), scratch.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key() < b.key(); });
    for (std::size_t i = 0; i < scratch.size(); ++i) {
      if (i + 1 < scratch.size() && scratch[i + 1].key() == scratch[i].key()) continue;  // the later one counts
      base.push_back({scratch[i].key(), scratch[i].value, false});
    }
  } else {
    for (const auto& m : kWatchPlaceholderMembers) base.push_back({m.name, std::nullopt, m.code});
  }
  out += '{';
  bool first = true;
  auto open_member = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
  };
  std::size_t b = 0;
  for (std::size_t w = 0; w <= kWatchRowMemberNames.size(); ++w) {
    const bool last = w == kWatchRowMemberNames.size();
    const std::string_view watch_name = last ? std::string_view() : kWatchRowMemberNames[w];
    for (; b < base.size() && (last || base[b].name <= watch_name); ++b) {
      if (!last && base[b].name == watch_name) continue;  // replaced by the watch member
      open_member(base[b].name);
      if (base[b].value) {
        append_json_ref(out, *base[b].value, TextForm::kAnswer);
      } else if (base[b].code) {
        append_json_string(out, row.code);
      } else {
        out += "null";
      }
    }
    if (last) break;
    open_member(watch_name);
    watch_append_row_member(out, static_cast<WatchRowMember>(w), row, rank);
  }
  out += '}';
}

}  // namespace

Result<WatchPoolMembersView> read_watch_pool_members_view(JsonRef request, std::size_t skip_elements) {
  return codec::read_with(kWatchPoolMembersView, request, skip_elements);
}

bool watch_order_descending(std::string_view order) { return order != "asc"; }

std::string watch_value_text(std::optional<JsonRef> value) {
  std::string text;
  if (value) {
    switch (value->type()) {
      case JsonType::kString: text = value->string_value(); break;
      case JsonType::kUInt: append_u64(text, value->uint_value()); break;
      case JsonType::kInt: append_i64(text, value->int_value()); break;
      case JsonType::kFloat: text = write_json_number(value->float_value()); break;
      case JsonType::kBool: text = value->bool_value() ? "true" : "false"; break;
      default: break;
    }
  }
  std::erase(text, '\0');
  return std::string(trim_unicode_space(text));
}

std::optional<double> watch_sort_number(JsonRef value) {
  if (value.is_number()) return value.number_value();
  if (value.is_string()) return watch_float_text(value.string_value());
  return std::nullopt;
}

Result<std::string> list_watch_pool_members(JsonRef store, std::string_view pool_id, JsonRef metrics,
                                            JsonRef snapshot, std::string_view metric, bool descending) {
  auto pool = watch_find_pool_ref(store, pool_id);
  if (!pool) return fail(std::string(kWatchPoolNotFound));
  auto entries = last_member(*pool, "entries");
  if (entries && !entries->is_array()) entries.reset();

  // One row per code, at the code's first place, with its last entry.
  std::vector<WatchMemberRow> rows;
  std::unordered_map<std::string, std::size_t> row_of_code;
  if (entries) {
    rows.reserve(entries->size());
    row_of_code.reserve(entries->size());
    for (JsonRef entry : entries->elements()) {
      if (!entry.is_object()) continue;
      auto symbol = watch_string_ref(entry, "symbol");
      std::string code = normalize_watch_symbol(symbol ? symbol->string_value() : std::string_view());
      if (code.empty()) continue;
      auto [it, added] = row_of_code.try_emplace(code, rows.size());
      if (added) {
        rows.push_back(WatchMemberRow{std::move(code), entry, std::nullopt});
      } else {
        rows[it->second].entry = entry;
      }
    }
  }
  // Quote rows of the pool's codes only; a repeated code keeps its later row.
  if (metrics.is_object() && !rows.empty()) {
    std::string key;
    for (auto m : metrics.members()) {
      if (m.key().size() > 6) continue;  // no normalized code is longer
      key.assign(m.key());
      auto it = row_of_code.find(key);
      if (it != row_of_code.end()) rows[it->second].quote = m.value;
    }
  }
  for (auto& row : rows) {
    auto v = watch_row_sort_value(row, metric);
    row.sort_class = !v ? WatchSortClass::kNone : std::isnan(*v) ? WatchSortClass::kNan : WatchSortClass::kNumber;
    row.value = v.value_or(0);
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const WatchMemberRow& x = rows[a];
    const WatchMemberRow& y = rows[b];
    if (x.sort_class != y.sort_class) return x.sort_class < y.sort_class;
    if (x.sort_class != WatchSortClass::kNumber) return false;
    return descending ? x.value > y.value : x.value < y.value;
  });

  std::string out;
  out.reserve(256 + rows.size() * 256);
  out += "{\"data\":[";
  std::vector<JsonMember> scratch;
  std::vector<WatchBaseMember> base;
  for (std::size_t rank = 1; rank <= order.size(); ++rank) {
    if (rank > 1) out += ',';
    watch_append_row(out, rows[order[rank - 1]], rank, scratch, base);
  }
  out += "],\"error\":";
  append_json_string(out, watch_value_text(snapshot.is_object() ? last_member(snapshot, "error") : std::nullopt));
  out += ",\"metric\":";
  append_json_string(out, metric);
  out += descending ? ",\"order\":\"desc\"" : ",\"order\":\"asc\"";
  out += ",\"pool\":{\"entry_count\":";
  append_u64(out, entries ? entries->size() : 0);
  out += ",\"id\":";
  auto id = last_member(*pool, "id");
  if (id) append_json_ref(out, *id, TextForm::kAnswer); else out += "null";
  out += ",\"name\":";
  auto name = last_member(*pool, "name");
  if (name) append_json_ref(out, *name, TextForm::kAnswer); else out += "null";
  out += ",\"updated_at\":";
  append_json_string(out, watch_value_text(last_member(*pool, "updated_at")));
  out += "},\"quote_ts\":";
  append_json_string(out, watch_value_text(snapshot.is_object() ? last_member(snapshot, "quote_ts") : std::nullopt));
  out += ",\"s\":\"ok\",\"total\":";
  append_u64(out, rows.size());
  out += '}';
  return out;
}

}  // namespace cme
