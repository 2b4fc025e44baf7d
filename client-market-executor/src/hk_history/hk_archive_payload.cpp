#include "hk_history/hk_archive_payload.hpp"

#include <map>

#include "canonical_json.hpp"
#include "futures_window/window_selection.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_rules.hpp"
#include "json_text_out.hpp"
#include "record_codec.hpp"
#include "json_lookup.hpp"

namespace cme {
namespace {

using namespace codec;

constexpr std::uint64_t kArchiveMinMs = 1'000'000'000'000;
constexpr std::uint64_t kArchiveMaxMs = 9'999'999'999'999;

std::optional<std::int64_t> archive_cell_integer(const HkCell& c) { return c.text || c.nested ? std::nullopt : c.scalar.as_i64(); }

void append_archive_cell(std::string& out, const HkCell& c, TextForm style) {
  if (c.text) {
    append_json_string(out, *c.text);
  } else if (c.nested) {
    if (style == TextForm::kCanonical) {
      append_canonical_json(out, *c.nested);
    } else {
      out += write_json(*c.nested);
    }
  } else {
    switch (c.scalar.kind) {
      case HkScalar::Kind::kBool: out += c.scalar.b ? "true" : "false"; break;
      case HkScalar::Kind::kUInt: append_u64(out, c.scalar.u); break;
      case HkScalar::Kind::kInt: append_i64(out, c.scalar.i); break;
      case HkScalar::Kind::kFloat: append_double(out, c.scalar.f, style); break;
      default: out += "null";
    }
  }
}

using ArchiveColumn = HkCell HkArchiveRow::*;

std::size_t archive_row_count(const HkHistoryPayload& p) {
  return p.document ? p.document_rows.size() : p.rows.size();
}

void append_archive_column(TextOut& out, const HkHistoryPayload& p, ArchiveColumn col, TextForm style) {
  out.buf() += '[';
  for (std::size_t i = 0; i < archive_row_count(p); ++i) {
    if (i) out.buf() += ',';
    if (p.document) {
      append_archive_cell(out.buf(), read_hk_archive_row(JsonRef(p.document, p.document_rows[i])).*col, style);
    } else {
      append_archive_cell(out.buf(), p.rows[i].*col, style);
    }
    out.spill();
  }
  out.buf() += ']';
}

// True when a selected row holds what a published revision of it holds.
bool archive_row_matches_revision(const HkArchiveRow& row, const HkArchiveRow& r) {
  return r.bar_start == row.bar_start && r.bar_end == row.bar_end && r.o == row.o && r.h == row.h && r.l == row.l &&
         r.c == row.c && r.v == row.v && r.trading_day == row.trading_day && r.open_interest == row.open_interest;
}

void append_archive_repeated(std::string& out, std::size_t n, std::string_view item) {
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  out += ']';
}

// The twelve columns in name order, as the content hash and the payload name them.
void append_content_bars(TextOut& out, const HkHistoryPayload& p, TextForm style) {
  std::string& s = out.buf();
  s += "{\"bar_end\":";
  append_archive_column(out, p, &HkArchiveRow::bar_end, style);
  s += ",\"bar_start\":";
  append_archive_column(out, p, &HkArchiveRow::bar_start, style);
  s += ",\"c\":";
  append_archive_column(out, p, &HkArchiveRow::c, style);
  s += ",\"completed\":";
  append_archive_repeated(s, archive_row_count(p), "true");
  s += ",\"h\":";
  append_archive_column(out, p, &HkArchiveRow::h, style);
  s += ",\"l\":";
  append_archive_column(out, p, &HkArchiveRow::l, style);
  s += ",\"o\":";
  append_archive_column(out, p, &HkArchiveRow::o, style);
  s += ",\"open_interest\":";
  append_archive_column(out, p, &HkArchiveRow::open_interest, style);
  s += ",\"t\":";
  append_archive_column(out, p, &HkArchiveRow::t, style);
  s += ",\"trading_day\":";
  append_archive_column(out, p, &HkArchiveRow::trading_day, style);
  s += ",\"v\":";
  append_archive_column(out, p, &HkArchiveRow::v, style);
  s += ",\"volume_unit\":";
  append_archive_repeated(s, archive_row_count(p), p.daily ? "\"unknown\"" : "\"lot\"");
  s += '}';
}

bool archive_hex64(JsonRef v) { return v.is_string() && is_lower_hex_sha256(v.string_value()); }

// `objects` must be an array of arrays; the rows stay in the request document
// until the plan is checked and the window selected.
struct HkArchiveObjectsCodec {
  using type = JsonRef;
  static Result<type> read(JsonRef v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    for (JsonRef object : v.elements()) {
      if (!object.is_array()) return std::unexpected(invalid_type(object, "a sequence"));
    }
    return v;
  }
  static JsonValue write(const type& v) { return to_json_value(v); }
};

// The fetched objects as the builder walks them: one object after the other,
// each row's time in order, then the selected rows by their position among all
// rows. `HkTypedObjects` holds rows already typed and moves the selected ones
// into the payload; `HkDocumentObjects` leaves every row in the document and
// the payload names the selected ones there.
class HkTypedObjects {
 public:
  explicit HkTypedObjects(std::vector<std::vector<HkArchiveRow>>& objects) : objects_(objects) {}
  std::size_t count() const { return objects_.size(); }
  void next() { current_ = &objects_[next_++]; }
  std::size_t rows() const { return current_->size(); }
  const HkCell& front_time() const { return current_->front().t; }
  const HkCell& back_time() const { return current_->back().t; }
  template <class F>
  bool each_time(F&& f) {
    for (HkArchiveRow& row : *current_) {
      if (!f(row.t)) return false;
      flat_.push_back(&row);
    }
    return true;
  }
  bool matches(std::size_t i, const HkArchiveRow& revision) const {
    return archive_row_matches_revision(*flat_[i], revision);
  }
  void keep(std::size_t i, HkHistoryPayload& out) { out.rows.push_back(std::move(*flat_[i])); }

 private:
  std::vector<std::vector<HkArchiveRow>>& objects_;
  std::vector<HkArchiveRow>* current_ = nullptr;
  std::size_t next_ = 0;
  std::vector<HkArchiveRow*> flat_;
};

class HkDocumentObjects {
 public:
  explicit HkDocumentObjects(JsonRef objects) : objects_(objects), at_(objects.elements().begin()) {}
  std::size_t count() const { return objects_.size(); }
  void next() {
    current_ = *at_;
    ++at_;
  }
  std::size_t rows() const { return current_.size(); }
  HkCell front_time() const { return read_hk_archive_row(*current_.elements().begin()).t; }
  HkCell back_time() const {
    JsonRef last;
    for (JsonRef row : current_.elements()) last = row;
    return read_hk_archive_row(last).t;
  }
  template <class F>
  bool each_time(F&& f) {
    for (JsonRef row : current_.elements()) {
      if (!f(read_hk_archive_row(row).t)) return false;
      flat_.push_back(row.index());
    }
    return true;
  }
  bool matches(std::size_t i, const HkArchiveRow& revision) const {
    return archive_row_matches_revision(read_hk_archive_row(JsonRef(&objects_.document(), flat_[i])), revision);
  }
  void keep(std::size_t i, HkHistoryPayload& out) {
    out.document = &objects_.document();
    out.document_rows.push_back(flat_[i]);
  }

 private:
  JsonRef objects_;
  JsonElementIterator at_;
  JsonRef current_;
  std::vector<std::uint32_t> flat_;
};

using HkArchiveContextCodec = Rec<FuturesReadContext, read_futures_read_context, write_futures_read_context>;

constexpr auto kHkArchiveView = table<HkArchivePayloadRequestView>(
    "struct variant Request::HkHistoryPayload", TableOptions{},
    field<HkArchiveContextCodec>("context", &HkArchivePayloadRequestView::context),
    field<codec::Ref>("plan", &HkArchivePayloadRequestView::plan),
    field<HkArchiveObjectsCodec>("objects", &HkArchivePayloadRequestView::objects));

template <class Objects>
Result<HkHistoryPayload> build_archive_payload(const FuturesReadContext& context, JsonRef plan, Objects& objects);

}  // namespace

HkCell hk_cell_of(JsonRef v) {
  HkCell c;
  switch (v.type()) {
    case JsonType::kNull: break;
    case JsonType::kBool: c.scalar = HkScalar::boolean(v.bool_value()); break;
    case JsonType::kUInt: c.scalar.kind = HkScalar::Kind::kUInt; c.scalar.u = v.uint_value(); break;
    case JsonType::kInt: c.scalar = HkScalar::integer(v.int_value()); break;
    case JsonType::kFloat: c.scalar = HkScalar::floating(v.float_value()); break;
    case JsonType::kString: c.text = std::string(v.string_value()); break;
    default: c.nested = to_json_value(v);
  }
  return c;
}

HkArchiveRow read_hk_archive_row(JsonRef row) {
  HkArchiveRow r;
  for (auto m : row.members()) {
    std::string_view k = m.key();
    HkCell* slot = k == "t" ? &r.t : k == "o" ? &r.o : k == "h" ? &r.h : k == "l" ? &r.l : k == "c" ? &r.c
                 : k == "v" ? &r.v : k == "bar_start" ? &r.bar_start : k == "bar_end" ? &r.bar_end
                 : k == "trading_day" ? &r.trading_day : k == "open_interest" ? &r.open_interest : nullptr;
    if (slot) *slot = hk_cell_of(m.value);
  }
  return r;
}

Result<HkHistoryPayload> build_hk_archive_payload(const FuturesReadContext& context, JsonRef plan,
                                                  std::vector<std::vector<HkArchiveRow>> objects) {
  HkTypedObjects typed(objects);
  return build_archive_payload(context, plan, typed);
}

Result<HkHistoryPayload> build_hk_archive_payload(const FuturesReadContext& context, JsonRef plan, JsonRef objects) {
  HkDocumentObjects rows(objects);
  return build_archive_payload(context, plan, rows);
}

namespace {

template <class Objects>
Result<HkHistoryPayload> build_archive_payload(const FuturesReadContext& context, JsonRef plan, Objects& objects) {
  auto source = validate_hk_history_context(context);
  if (!source) return std::unexpected(source.error());
  const std::string embedded = embedded_hk_rule_identity().rules_sha256;
  if (!archive_hex64(member_or_null(plan, "revision"))) return fail("hk_cdn_revision_invalid");
  JsonRef observed = member_or_null(plan, "observed_ms");
  if (observed.type() != JsonType::kUInt || observed.uint_value() < kArchiveMinMs || observed.uint_value() > kArchiveMaxMs) {
    return fail("hk_cdn_observation_invalid");
  }
  std::uint64_t issued = observed.uint_value();
  if (auto edition = last_member(plan, "archive_issued_ms")) {
    if (edition->type() != JsonType::kUInt || edition->uint_value() < issued || edition->uint_value() > kArchiveMaxMs) {
      return fail("hk_cdn_edition_invalid");
    }
    issued = edition->uint_value();
  }
  JsonRef calendar = member_or_null(plan, "calendar_sha256");
  if (!archive_hex64(calendar)) return fail("hk_cdn_calendar_invalid");
  auto text_is = [&](std::string_view name, std::string_view want) {
    JsonRef v = member_or_null(plan, name);
    return v.is_string() && v.string_value() == want;
  };
  auto int_is = [&](std::string_view name, std::int64_t want) {
    auto v = json_i64(member_or_null(plan, name));
    return v && *v == want;
  };
  JsonRef countback = member_or_null(plan, "countback");
  if (!text_is("schema", "hk-history-cdn-plan-v1") || !text_is("symbol", context.target.canonical) ||
      !text_is("resolution", source->target.resolution) || !int_is("from", source->from) ||
      !int_is("to", source->to) || countback.type() != JsonType::kUInt || countback.uint_value() != source->countback ||
      !text_is("rules_sha256", embedded)) {
    return fail("hk_cdn_plan_scope_invalid");
  }
  HkHistoryPayload out;
  std::string calendar_sha(calendar.string_value());
  if (calendar_sha != embedded) {
    JsonRef rules = member_or_null(plan, "history_rules");
    if (!rules.is_object()) return fail("hk_cdn_calendar_invalid");
    TextOut digest(true);
    append_json_ref(digest.buf(), rules, TextForm::kCanonical);
    if (digest.finish_hex() != calendar_sha) return fail("hk_cdn_calendar_invalid");
    out.history_rules = to_json_value(rules);
  }
  JsonRef descriptors = member_or_null(plan, "objects");
  if (!descriptors.is_array() || descriptors.size() < 1 || descriptors.size() != objects.count()) {
    return fail("hk_cdn_objects_invalid");
  }
  std::vector<std::int64_t> times;
  for (JsonRef d : descriptors.elements()) {
    objects.next();
    JsonRef count = member_or_null(d, "rows");
    if (objects.rows() == 0 || count.type() != JsonType::kUInt || count.uint_value() != objects.rows() ||
        !(hk_cell_of(member_or_null(d, "first")) == objects.front_time()) ||
        !(hk_cell_of(member_or_null(d, "last")) == objects.back_time())) {
      return fail("hk_cdn_object_bounds_invalid");
    }
    bool ordered = objects.each_time([&](const HkCell& cell) {
      auto t = archive_cell_integer(cell);
      if (!t || (!times.empty() && *t <= times.back())) return false;
      times.push_back(*t);
      return true;
    });
    if (!ordered) return fail("hk_cdn_time_invalid");
  }
  auto selection = select_window_indices(times, source->from, source->to, source->countback, false);
  if (!selection || selection->indices.empty()) return fail("hk_cdn_coverage_invalid");
  std::map<std::int64_t, HkArchiveRow> revisions;
  JsonRef published = member_or_null(plan, "revisions");
  for (JsonRef e : published.elements()) {
    if (!e.is_object()) continue;
    auto t = json_i64(member_or_null(e, "t"));
    if (t) revisions.insert_or_assign(*t, read_hk_archive_row(e));
  }
  for (std::size_t i : selection->indices) {
    auto rev = revisions.find(times[i]);
    if (rev != revisions.end() && !objects.matches(i, rev->second)) return fail("hk_cdn_revision_conflict");
    objects.keep(i, out);
  }
  out.daily = source->target.resolution == "1D";
  out.archive_revision = std::string(member_or_null(plan, "revision").string_value());
  out.history_revision = issued;
  out.observed_ms = observed.uint_value();
  HkHistoryWindow& w = out.window;
  w.canonical = context.target.canonical;
  w.countback = source->countback;
  w.from = source->from;
  w.to = source->to;
  w.price_mode = "unadjusted";
  w.resolution = source->target.resolution;
  w.rules_identity = RuleIdentity{embedded, calendar_sha};
  w.source_contract = std::string(kHkSourceContract);
  w.history_key = hk_history_window_key(w);
  TextOut digest(true);
  digest.buf() += "{\"bars\":";
  append_content_bars(digest, out, TextForm::kCanonical);
  digest.buf() += ",\"context\":";
  append_hk_window_object(digest.buf(), w);
  digest.buf() += '}';
  out.content_hash = std::string(kHkContentHashTag) + digest.finish_hex();
  return out;
}

}  // namespace

std::string write_hk_archive_payload(const HkHistoryPayload& p) {
  TextOut out(false);
  std::string& s = out.buf();
  s += "{\"c\":";
  append_archive_column(out, p, &HkArchiveRow::c, TextForm::kAnswer);
  s += ",\"h\":";
  append_archive_column(out, p, &HkArchiveRow::h, TextForm::kAnswer);
  s += ",\"l\":";
  append_archive_column(out, p, &HkArchiveRow::l, TextForm::kAnswer);
  s += ",\"o\":";
  append_archive_column(out, p, &HkArchiveRow::o, TextForm::kAnswer);
  s += ",\"ov_hk_futures\":{\"archive_revision\":";
  append_json_string(s, p.archive_revision);
  s += ",\"bar_end\":";
  append_archive_column(out, p, &HkArchiveRow::bar_end, TextForm::kAnswer);
  s += ",\"bar_start\":";
  append_archive_column(out, p, &HkArchiveRow::bar_start, TextForm::kAnswer);
  s += ",\"completed\":";
  append_archive_repeated(s, archive_row_count(p), "true");
  s += ",\"history_content_hash\":";
  append_json_string(s, p.content_hash);
  s += ",\"history_epoch\":\"hk-cdn-v1\",\"history_key\":";
  append_json_string(s, p.window.history_key);
  s += ",\"history_revision\":";
  append_u64(s, p.history_revision);
  if (p.history_rules) {
    s += ",\"history_rules\":";
    s += write_json(*p.history_rules);
  }
  s += ",\"history_window\":";
  append_hk_window_object(s, p.window);
  s += ",\"open_interest\":";
  append_archive_column(out, p, &HkArchiveRow::open_interest, TextForm::kAnswer);
  s += ",\"rules_identity\":";
  append_rule_identity(s, p.window.rules_identity);
  s += ",\"source_attempt_started_at_ns\":\"";
  append_u64(s, p.observed_ms);
  s += "000000\",\"source_contract\":";
  append_json_string(s, p.window.source_contract);
  s += ",\"source_exhausted\":false,\"trading_day\":";
  append_archive_column(out, p, &HkArchiveRow::trading_day, TextForm::kAnswer);
  s += ",\"volume_unit\":";
  append_archive_repeated(s, archive_row_count(p), p.daily ? "\"unknown\"" : "\"lot\"");
  s += "},\"s\":\"ok\",\"t\":";
  append_archive_column(out, p, &HkArchiveRow::t, TextForm::kAnswer);
  s += ",\"v\":";
  append_archive_column(out, p, &HkArchiveRow::v, TextForm::kAnswer);
  s += '}';
  return out.take_text();
}

Result<HkArchivePayloadRequestView> read_hk_archive_payload_request_view(JsonRef request, std::size_t skip_elements) {
  return read_with(kHkArchiveView, request, skip_elements);
}

}  // namespace cme
