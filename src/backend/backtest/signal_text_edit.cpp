/*
 * Updates one trade by splicing new values into the text of its signal file, without parsing the
 * other trades as JSON trees. The text is walked by indentation into byte ranges of members, first
 * for the signal object and then for each trade. From these ranges prepare_trade_update computes
 * the new totals, a sorted list of edits and the data for the index. Any form the walk does not
 * expect gives no result, and update_trade_in_place then returns none before it writes. Once the
 * preparation succeeds, the signal file is written first and its index entry second.
 */
#include "backend/backtest/signal_text_edit.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "backend/user_data/user_state_store.hpp"

namespace orv::backtest {

namespace {

// One member of an object in the text: its raw key and the byte range of its
// value (a one-line value without its comma, or a whole multi-line container).
struct TextMember {
  std::string_view key;
  // Offsets count from the start of the whole file text, not of the object, so they can serve
  // directly as edit positions.
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// The members of the object whose member lines start at `pos` with `indent`
// spaces and which closes with `indent - 2` spaces and `}` (at `close`). None
// when a line is not of that form.
std::optional<std::vector<TextMember>> text_object_members(std::string_view text, std::size_t pos,
                                                           std::size_t close, std::size_t indent) {
  // `close` is the offset of the line break before the closing brace. The last member's value ends
  // exactly there; any earlier one must be followed by a comma and a line break.
  std::vector<TextMember> out;
  const std::string lead(indent, ' ');
  const std::string closing_obj = "\n" + lead + "}";
  const std::string closing_arr = "\n" + lead + "]";
  while (pos < close) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos || eol > close) return std::nullopt;
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.starts_with(lead) || line.size() < indent + 1 || line[indent] != '"') return std::nullopt;
    // Finds the quote that ends the key. A backslash skips two characters, so an escaped quote
    // inside the key does not end it.
    std::size_t k = indent + 1;
    while (k < line.size() && line[k] != '"') k += line[k] == '\\' ? 2 : 1;
    // The length check comes first because substr throws when `k` lies past the end of the line,
    // which an unterminated key can cause.
    if (k + 3 > line.size() || line.substr(k, 3) != "\": ") return std::nullopt;
    TextMember m{line.substr(indent + 1, k - indent - 1), pos + k + 3, 0};
    std::string_view value = text.substr(m.value_begin, eol - m.value_begin);
    if (value == "{" || value == "[") {
      // Anything nested is indented deeper, so the first line with exactly this indentation and
      // the matching bracket closes the container. An empty `{}` or `[]` stays on one line and
      // takes the other branch.
      std::size_t end = text.find(value == "{" ? closing_obj : closing_arr, eol);
      if (end == std::string_view::npos || end > close) return std::nullopt;
      // Skips the line break, the indentation and the bracket: with an indent of 2 the value ends
      // 4 bytes after `end`.
      m.value_end = end + lead.size() + 2;
    } else {
      m.value_end = value.ends_with(",") ? eol - 1 : eol;
    }
    out.push_back(m);
    if (m.value_end == close) break;
    if (text[m.value_end] != ',' || text[m.value_end + 1] != '\n') return std::nullopt;
    pos = m.value_end + 2;
  }
  return out;
}

const TextMember* text_find(const std::vector<TextMember>& members, std::string_view key) {
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

// The number reading of a raw JSON value, as json_number_reading gives it.
std::optional<double> text_number_reading(std::string_view raw) {
  // An absent member arrives as an empty view and has no reading. The same holds for null,
  // booleans and containers, which fail both tests below.
  if (raw.empty()) return std::nullopt;
  if (raw[0] == '"') {
    // A quoted value is parsed so that its escapes are resolved before the decimal reading; a bare
    // number can be read from the raw text.
    Json s = Json::parse(raw);
    return parse_decimal_text(s.get_ref<const std::string&>());
  }
  if (raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9')) return parse_decimal_text(raw);
  return std::nullopt;
}

// `value` pretty at `depth` (each line indented by two spaces per level).
std::string text_at_depth(const Json& value, std::size_t depth) {
  const std::string lead(2 * depth, ' ');
  // The strict handler throws on invalid UTF-8; update_trade_in_place catches that while nothing
  // is written yet.
  std::string dumped = value.dump(2, ' ', false, Json::error_handler_t::strict);
  std::string out = lead;
  out.reserve(dumped.size() + dumped.size() / 8);
  // Line breaks inside strings are escaped in the dump, so each raw one starts a new line of
  // structure and needs the extra indentation. At depth 2 that is four spaces.
  for (char c : dumped) {
    out.push_back(c);
    if (c == '\n') out += lead;
  }
  return out;
}

struct TextEdit {
  std::size_t begin, end;
  std::string text;
};

}  // namespace

std::optional<PreparedTradeUpdate> prepare_trade_update(std::string_view text, std::string_view trade_id,
                                                        const Json& body, uint64_t now) {
  // The members start at offset 2, after `{` and its line break, and the object closes at size -
  // 2, the line break before `}`.
  if (!text.starts_with("{\n") || !text.ends_with("\n}")) return std::nullopt;
  auto top = text_object_members(text, 2, text.size() - 2, 2);
  if (!top) return std::nullopt;
  const TextMember* trades = text_find(*top, "trades");
  const TextMember* counts[] = {text_find(*top, "trade_count"), text_find(*top, "total_pnl_pct"),
                                text_find(*top, "total_r"), text_find(*top, "updated_at")};
  // All four values must already be there, because an edit can only replace a range and not insert
  // a member.
  if (trades == nullptr || std::find(std::begin(counts), std::end(counts), nullptr) != std::end(counts))
    return std::nullopt;
  std::string_view trades_text = text.substr(trades->value_begin, trades->value_end - trades->value_begin);
  if (!trades_text.starts_with("[\n")) return std::nullopt;  // "[]": no trade to update

  // Walk the trade objects, four spaces deep.
  const std::string want = Json(std::string(trade_id)).dump();
  // The last element must end exactly here, on the line break before the closing bracket of the
  // array.
  const std::size_t trades_close = trades->value_end - 4;  // "\n  ]"
  std::size_t pos = trades->value_begin + 2;
  std::optional<std::size_t> match;
  std::size_t match_begin = 0, match_end = 0;
  uint64_t closed = 0;
  double pnl = 0, r = 0;
  bool any_r = false;
  std::vector<std::pair<std::size_t, std::vector<TextMember>>> elements;
  while (true) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, eol - pos);
    std::size_t end = 0;
    std::vector<TextMember> members;
    // Both forms end after four spaces and two braces, thus 6 bytes on; the comma is checked below
    // as for any other element.
    if (line == "    {}" || line == "    {},") {
      end = pos + 6;
    } else if (line == "    {") {
      std::size_t close = text.find("\n    }", eol);
      if (close == std::string_view::npos || close > trades_close) return std::nullopt;
      auto m = text_object_members(text, eol + 1, close, 6);
      if (!m) return std::nullopt;
      members = std::move(*m);
      // The line break, four spaces and the brace make 6 bytes.
      end = close + 6;
    } else {
      return std::nullopt;  // a trades element that is not an object
    }
    auto raw = [&](std::string_view key) -> std::string_view {
      const TextMember* m = text_find(members, key);
      return m == nullptr ? std::string_view() : text.substr(m->value_begin, m->value_end - m->value_begin);
    };
    // `want` is the id in its JSON form with quotes, so raw text is compared with raw text and a
    // numeric id cannot match. The first match wins, but the walk goes on since the totals need
    // every trade.
    if (!match && raw("trade_id") == want) {
      match = elements.size();
      match_begin = pos;
      match_end = end;
    }
    elements.emplace_back(pos, std::move(members));
    if (end == trades_close) break;
    if (text[end] != ',' || text[end + 1] != '\n') return std::nullopt;
    pos = end + 2;
  }
  if (!match) return std::nullopt;

  PreparedTradeUpdate out;
  out.trade = Json::parse(text.substr(match_begin, match_end - match_begin));
  apply_trade_update(out.trade, body, now);

  // The totals in array order, as recompute_signal_totals adds them.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::optional<double> p, rv;
    if (i == *match) {
      const std::string* status = journal_string_member(out.trade, "status");
      // The updated trade is judged by its new state, so an update that closes or reopens it
      // changes the totals at once.
      if (status == nullptr || *status != kStatusClosedTrade) continue;
      p = json_number_reading(journal_member(out.trade, "pnl_pct"));
      rv = json_number_reading(journal_member(out.trade, "r_multiple"));
    } else {
      const auto& members = elements[i].second;
      auto raw = [&](std::string_view key) -> std::string_view {
        const TextMember* m = text_find(members, key);
        return m == nullptr ? std::string_view() : text.substr(m->value_begin, m->value_end - m->value_begin);
      };
      static const std::string kClosed = Json(std::string(kStatusClosedTrade)).dump();
      if (raw("status") != kClosed) continue;
      p = text_number_reading(raw("pnl_pct"));
      rv = text_number_reading(raw("r_multiple"));
    }
    // A closed trade counts even when its `pnl_pct` cannot be read and adds 0. Two closed trades
    // with 1.5 and null give a count of 2 and a sum of 1.5. If neither has an `r_multiple`,
    // `total_r` becomes null, not 0.
    ++closed;
    pnl += p.value_or(0.0);
    if (rv) {
      r += *rv;
      any_r = true;
    }
  }
  Json trade_count = closed;
  Json total_pnl = closed == 0 ? Json(nullptr) : round4_json(pnl);
  Json total_r = closed == 0 || !any_r ? Json(nullptr) : round4_json(r);

  std::vector<TextEdit> edits;
  edits.push_back({match_begin, match_end, text_at_depth(out.trade, 2)});
  const Json values[] = {trade_count, total_pnl, total_r, Json(now)};
  // `values` and `counts` pair up by position, so both lists must keep the same order.
  for (std::size_t i = 0; i < 4; ++i) edits.push_back({counts[i]->value_begin, counts[i]->value_end, values[i].dump()});
  // The splice below runs once from left to right and needs ascending ranges that do not overlap.
  // They are values of different top-level members, so sorting by start is enough.
  std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::size_t at = 0;
  out.new_text.reserve(text.size() + 1024);
  for (const auto& e : edits) {
    out.new_text.append(text.substr(at, e.begin - at)).append(e.text);
    at = e.end;
  }
  out.new_text.append(text.substr(at));

  // The members the index entry copies.
  static constexpr std::array<std::string_view, 15> kIndexed = {
      "signal_id",  "stock_code", "stock_name", "signal_date", "signal_time", "signal_ts",     "timeframe",
      "status",     "batch_id",   "created_at", "time_label",  "timezone",    "resolution",    "data_version",
      "schema_version"};
  out.index_signal = Json::object();
  for (auto name : kIndexed) {
    // A member the signal lacks is left out of the entry and not set to null. The totals come from
    // the fresh values, since the old text still holds the previous ones.
    if (const TextMember* m = text_find(*top, name))
      out.index_signal[std::string(name)] = Json::parse(text.substr(m->value_begin, m->value_end - m->value_begin));
  }
  out.index_signal["trade_count"] = trade_count;
  out.index_signal["total_pnl_pct"] = total_pnl;
  out.index_signal["total_r"] = total_r;
  return out;
}

std::optional<JournalResult<RecordOutcome>> update_trade_in_place(const AppState& state, std::string_view signal_id,
                                                                  std::string_view trade_id, const Json& body,
                                                                  uint64_t now) {
  auto path = signal_file_path(state, signal_id);
  if (!path) return std::nullopt;
  auto bytes = user_data::read_whole_file(*path);
  // The final line break is required here and then cut off for prepare_trade_update, which expects
  // the text to end with the closing brace.
  if (!bytes || bytes->size() < 2 || bytes->back() != '\n' || !is_canonical_file(*path, bytes->size()))
    return std::nullopt;
  std::optional<PreparedTradeUpdate> prepared;
  try {
    prepared = prepare_trade_update(std::string_view(bytes->data(), bytes->size() - 1), trade_id, body, now);
  } catch (const std::exception&) {
    return std::nullopt;  // nothing written yet: the whole-file road decides
  }
  if (!prepared) return std::nullopt;
  // From here on a failure is returned as an error inside the result and not as none, so the
  // caller does not run the update a second time by the whole-file road.
  if (auto e = write_json_text_atomic(*path, std::move(prepared->new_text), kSignalLabel, kSignalLimit))
    return JournalResult<RecordOutcome>(std::unexpected(std::move(*e)));
  // The signal file already holds the update at this point, even if the index step fails.
  if (auto e = commit_signal_index_entry(state, prepared->index_signal))
    return JournalResult<RecordOutcome>(std::unexpected(std::move(*e)));
  return JournalResult<RecordOutcome>(RecordOutcome{true, std::move(prepared->trade)});
}

}  // namespace orv::backtest
