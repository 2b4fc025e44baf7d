/*
 * Saves and loads the chart layout, cleaning its JSON tree on the way. A save checks the body,
 * parses it with the engine's reader, cleans the state in place, then writes the envelope as text
 * inside a store task; a load reads the file and lets chart_layout_reply clean a copy. The
 * cleanings run in a fixed order: locked callouts (on save alone), Pine studies, then metainfo, so
 * that studies about to go are not normalised first. layout_value_of and LayoutWriter stand in for
 * the generic reader and writer and must give the same results.
 */
#include "backend/workspace/chart_layout.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/user_data/user_state_buckets.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "backend/indicators/indicator_definition.hpp"
#include "json_reader.hpp"
#include "platform/json_document.hpp"

namespace orv::workspace {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kLayoutPineMarker = "OVPine_";

// The marker counts anywhere in the text, not just at its start:
// "Script$OVPine_x@tv-scripting-101" matches. Case matters.
bool layout_key_has_pine(std::string_view key) { return key.find(kLayoutPineMarker) != std::string_view::npos; }

// Null stands for both "not an object" and "no such member", so lookups can be chained over input
// of any shape. The pointer aims into the tree and is dead once the member is erased or its parent
// replaced.
Json* layout_member(Json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

// Removes the members whose key contains the marker or whose value mentions it.
void layout_prune_pine_members(Json* object) {
  if (!object || !object->is_object()) return;
  for (auto it = object->begin(); it != object->end();) {
    if (layout_key_has_pine(it.key()) || value_mentions_pine(*it)) {
      it = object->erase(it);
    } else {
      ++it;
    }
  }
}

// Gathers the ids of the Pine sources before erasing them, because afterwards nothing tells which
// axis references belonged to a removed study. With sources a (Pine) and b, the axis list
// ["a","b",3] becomes ["b",3].
void layout_clean_pane(Json& pane) {
  Json* sources = layout_member(pane, "sources");
  if (!sources || !sources->is_array()) return;
  // The ids of the removed studies, looked up once per axis reference.
  std::unordered_set<std::string> ids;
  for (const Json& s : *sources) {
    if (!is_pine_study_source(s)) continue;
    if (auto it = s.find("id"); it != s.end() && it->is_string()) ids.insert(it->get<std::string>());
  }
  // Without any string id the pane stays as it is, its unnamed Pine sources included. As soon as
  // one Pine source has an id, the erase below takes them all, named or not.
  if (ids.empty()) return;
  auto& arr = sources->get_ref<Json::array_t&>();
  arr.erase(std::remove_if(arr.begin(), arr.end(), [](const Json& s) { return is_pine_study_source(s); }), arr.end());
  for (const char* axis : {"leftAxisesState", "rightAxisesState"}) {
    Json* states = layout_member(pane, axis);
    if (!states || !states->is_array()) continue;
    for (Json& st : *states) {
      Json* refs = layout_member(st, "sources");
      if (!refs || !refs->is_array()) continue;
      auto& list = refs->get_ref<Json::array_t&>();
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const Json& r) {
                                  return r.is_string() && ids.contains(r.get_ref<const std::string&>());
                                }),
                 list.end());
    }
  }
}

Json layout_default_reply() { return Json{{"s", "ok"}, {"state", Json::object()}, {"updated_at", 0}, {"version", 1}}; }

// The generic value of one parsed node, with the kinds the generic reader
// gives: non-negative integers unsigned, negative ones signed, the rest
// floating; of repeated members the last one stays.
Json layout_value_of(cme::JsonRef v) {
  switch (v.type()) {
    case cme::JsonType::kNull: return Json(nullptr);
    case cme::JsonType::kBool: return Json(v.bool_value());
    case cme::JsonType::kUInt: return Json(static_cast<Json::number_unsigned_t>(v.uint_value()));
    case cme::JsonType::kInt: return Json(static_cast<Json::number_integer_t>(v.int_value()));
    case cme::JsonType::kFloat: return Json(static_cast<Json::number_float_t>(v.float_value()));
    case cme::JsonType::kString: return Json(std::string(v.string_value()));
    case cme::JsonType::kArray: {
      Json out(Json::value_t::array);
      auto& list = out.get_ref<Json::array_t&>();
      list.reserve(v.size());
      for (cme::JsonRef e : v.elements()) list.push_back(layout_value_of(e));
      return out;
    }
    case cme::JsonType::kObject: {
      Json out(Json::value_t::object);
      // The underlying map is filled directly, and a repeated name overwrites: {"b":1,"a":2,"b":3}
      // ends with b as 3. A wrong position hint costs time, not correctness.
      auto& map = out.get_ref<Json::object_t&>();
      // Members mostly come in order, so the end is the right hint.
      for (auto m : v.members()) map.insert_or_assign(map.end(), std::string(m.key()), layout_value_of(m.value));
      return out;
    }
  }
  return Json(nullptr);
}

// Printable ASCII without a quote or a backslash: written as it is.
bool layout_plain_text(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The compact writer: containers and plain strings here, every other scalar
// (numbers, strings to escape) through the generic writer, so that the bytes
// are the generic writer's own.
class LayoutWriter {
 public:
  // Both writers append to the same string, so their output follows the order of the calls. The
  // strict handler makes the generic one throw on invalid UTF-8, which write_layout_text relies
  // on.
  explicit LayoutWriter(std::string& out)
      : out_(out), generic_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::strict) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        const auto& map = v.get_ref<const Json::object_t&>();
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : map) {
          if (!first) out_ += ',';
          first = false;
          text(key);
          out_ += ':';
          value(member);
        }
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const Json& e : v.get_ref<const Json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          value(e);
        }
        out_ += ']';
        return;
      }
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (layout_plain_text(s)) {
          quoted(s);
        } else {
          generic_.dump(v, false, false, 0);
        }
        return;
      }
      default: generic_.dump(v, false, false, 0); return;
    }
  }

 private:
  void quoted(std::string_view s) {
    out_ += '"';
    out_.append(s);
    out_ += '"';
  }
  void text(const std::string& s) {
    if (layout_plain_text(s)) {
      quoted(s);
    } else {
      generic_.dump(Json(s), false, false, 0);
    }
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> generic_;
};

}  // namespace

// Callers must go by the returned text, not by `out`: a syntax error leaves `out` untouched, but
// valid JSON that is not an object has already been stored there when the refusal is returned.
std::string read_layout_body(std::string&& body, Json& out) {
  // The engine's reader and the generic one take and refuse the same texts
  // (the same grammar, strict UTF-8, surrogate pairs, number ranges, nesting).
  auto doc = cme::JsonDocument::parse_owned(std::move(body), cme::kJsonMaxOffsetInput, kJsonDocumentMaxDepth);
  body = std::string();
  if (!doc) return std::string(user_data::kBodyNotJson);
  out = layout_value_of(doc->root());
  if (!out.is_object()) return std::string(user_data::kBodyNotObject);
  return {};
}

std::string write_layout_text(const Json& value, std::string& out) {
  // `out` may hold earlier text, so a failure cuts back only what this call added. Without that
  // the second attempt would follow a half-written document.
  const std::size_t mark = out.size();
  try {
    LayoutWriter(out).value(value);
    return {};
  } catch (const std::exception&) {
    // Only text that is not UTF-8 fails; the generic writer names the reason.
    out.resize(mark);
    return dump_json_document(value, out);
  }
}

bool value_mentions_pine(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return layout_key_has_pine(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return std::any_of(value.begin(), value.end(), [](const Json& e) { return value_mentions_pine(e); });
    case Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (layout_key_has_pine(it.key()) || value_mentions_pine(*it)) return true;
      }
      return false;
    default: return false;
  }
}

bool is_pine_study_source(const Json& source) {
  if (!source.is_object()) return false;
  // The main series is exempt even when its metadata mentions the marker, so the cleaning cannot
  // remove it.
  if (auto t = source.find("type"); t != source.end() && t->is_string() && *t == "MainSeries") return false;
  if (auto m = source.find("metaInfo"); m != source.end() && value_mentions_pine(*m)) return true;
  if (auto m = source.find("metainfo"); m != source.end() && value_mentions_pine(*m)) return true;
  return false;
}

void drop_locked_callouts(Json& state) {
  Json* chart = layout_member(state, "chart");
  Json* charts = chart ? layout_member(*chart, "charts") : nullptr;
  if (!charts || !charts->is_array()) return;
  for (Json& c : *charts) {
    Json* panes = layout_member(c, "panes");
    if (!panes || !panes->is_array()) continue;
    for (Json& pane : *panes) {
      Json* sources = layout_member(pane, "sources");
      if (!sources || !sources->is_array()) continue;
      auto& arr = sources->get_ref<Json::array_t&>();
      arr.erase(std::remove_if(arr.begin(), arr.end(),
                               [](const Json& s) {
                                 if (!s.is_object()) return false;
                                 auto t = s.find("type");
                                 auto sel = s.find("isSelectionEnabled");
                                 auto edit = s.find("userEditEnabled");
                                 // Both flags must be present and be the boolean false; a missing
                                 // flag, null or true keeps the drawing. The end checks stand
                                 // before the dereferences.
                                 return t != s.end() && *t == "LineToolCallout" && sel != s.end() && *sel == false &&
                                        edit != s.end() && *edit == false;
                               }),
                arr.end());
    }
  }
}

// Pine metadata can sit on the layout itself and on each entry of charts, so both maps are pruned.
// Entries of an unexpected shape are skipped.
void sanitize_layout_pine_studies(Json& value) {
  if (!value.is_object()) return;
  layout_prune_pine_members(layout_member(value, "studyMetaInfoMap"));
  Json* charts = layout_member(value, "charts");
  if (!charts || !charts->is_array()) return;
  for (Json& c : *charts) {
    if (!c.is_object()) continue;
    layout_prune_pine_members(layout_member(c, "studyMetaInfoMap"));
    Json* panes = layout_member(c, "panes");
    if (!panes || !panes->is_array()) continue;
    for (Json& pane : *panes) layout_clean_pane(pane);
  }
}

void sanitize_chart_layout_state(Json& state) {
  if (Json* chart = layout_member(state, "chart")) sanitize_layout_pine_studies(*chart);
  sanitize_layout_pine_studies(state);
  Json* style = layout_member(state, "chartStyle");
  if (style && style->is_object()) layout_prune_pine_members(layout_member(*style, "studiesOverrides"));
}

// Each object normalises its own metadata, prunes its state.styles against the result, then
// descends. The order matters: declared styles {p1} with a plot p2 gain p2, so own styles {p1, p2,
// stale} lose only stale, while pruning first would drop p2 too.
void normalize_layout_metainfo(Json& value) {
  if (value.is_array()) {
    for (Json& e : value) normalize_layout_metainfo(e);
    return;
  }
  if (!value.is_object()) return;
  for (const char* name : {"metaInfo", "metainfo"}) {
    if (Json* m = layout_member(value, name); m && m->is_object())
      *m = indicators::normalize_indicator_metainfo(std::move(*m));
  }
  Json* meta = layout_member(value, "metaInfo");
  if (!meta) meta = layout_member(value, "metainfo");
  if (meta && meta->is_object()) {
    Json* declared = layout_member(*meta, "styles");
    Json* own = layout_member(value, "state");
    Json* own_styles = own && own->is_object() ? layout_member(*own, "styles") : nullptr;
    // Without a declared styles object there is nothing to compare with, so the own styles stay;
    // an empty declared object removes them all.
    if (declared && declared->is_object() && own_styles && own_styles->is_object()) {
      for (auto it = own_styles->begin(); it != own_styles->end();) {
        if (declared->contains(it.key())) {
          ++it;
        } else {
          it = own_styles->erase(it);
        }
      }
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "metaInfo" || it.key() == "metainfo") continue;
    normalize_layout_metainfo(*it);
  }
}

// A missing or non-object state is answered as {}. A stored version "7" comes back as the number
// 7, and an updated_at of 1.5 as 0.
Json chart_layout_reply(const Json& stored) {
  Json state = Json::object();
  if (const Json* s = user_data::find_member(stored, "state"); s && s->is_object()) {
    state = *s;
    sanitize_chart_layout_state(state);
    normalize_layout_metainfo(state);
  }
  return Json{{"s", "ok"},
              {"state", std::move(state)},
              {"updated_at", user_data::json_i64_or(user_data::find_member(stored, "updated_at"), 0)},
              {"version", user_data::json_i64_or(user_data::find_member(stored, "version"), 1)}};
}

Task<http::Response> save_chart_layout(AppStateHandle state, std::string body) {
  const std::size_t body_size = body.size();
  // The shape's refusals are decided before any value of the body is built.
  if (auto refusal = user_data::object_member_refusal(body, "state", "state 必须是 JSON object"); !refusal.empty()) {
    co_return user_data::store_error_response(400, refusal);
  }
  Json object;
  if (auto refusal = read_layout_body(std::move(body), object); !refusal.empty()) {
    co_return user_data::store_error_response(400, refusal);
  }
  auto it = object.find("state");
  if (it == object.end() || !it->is_object()) co_return user_data::store_error_response(400, "state 必须是 JSON object");
  // `it` points into `object`, so the state has to be moved out before `object` is cleared. The
  // clearing also drops the body's other members, which are not saved.
  Json layout = std::move(*it);
  object = Json();
  drop_locked_callouts(layout);
  sanitize_chart_layout_state(layout);
  normalize_layout_metainfo(layout);
  // One clock reading serves the stored updated_at, the bucket write and the reply, so the client
  // gets the very stamp that is in the file.
  const uint64_t now_ns = user_data::store_now_ns(*state);
  const int64_t stamp = user_data::ns_to_ms(now_ns);
  Json doc = Json::object();
  doc["state"] = std::move(layout);
  doc["updated_at"] = stamp;
  doc["version"] = 1;
  auto path = user_data::user_state_file_path(state->runtime, "chart_layout.json");
  // The lambda uses path, doc and the sizes by reference, so they must stay alive in this
  // coroutine's frame until the awaited task is done.
  auto out = co_await user_data::run_store_task<std::optional<StateFileWriteError>>(
      [&]() -> std::optional<StateFileWriteError> {
        std::string text;
        // An eighth and 4 KiB on top of the body leave headroom for what the normaliser adds: a
        // body of 80,000 bytes reserves 94,096.
        text.reserve(body_size + body_size / 8 + 4096);
        if (std::string e = write_layout_text(doc, text); !e.empty()) {
          return StateFileWriteError{StateFileWriteError::Kind::Io, e};
        }
        // The tree is released once the text exists, so the two are not held together during the
        // file write.
        doc = Json();
        return user_data::write_user_state_bucket_text(path, text, "chart_layout", kChartLayoutLimit, now_ns);
      });
  co_return user_data::bucket_write_reply(out, "保存图表状态失败: ", Json{{"s", "ok"}, {"updated_at", stamp}});
}

Task<http::Response> get_chart_layout(AppStateHandle state, bool strict) {
  auto path = user_data::user_state_file_path(state->runtime, "chart_layout.json");
  if (!strict) {
    // The lenient form answers 200 even for a damaged file, with the default layout and a storage
    // error member. Any state other than Object or Damaged gives the plain default.
    auto out = co_await user_data::run_store_task<Json>([&]() -> Json {
      user_data::StoreFileRead read = user_data::read_store_file(path);
      if (read.state == user_data::StoreFileRead::State::Object) return chart_layout_reply(read.doc);
      Json doc = layout_default_reply();
      if (read.state == user_data::StoreFileRead::State::Damaged) {
        doc[user_data::kStorageErrorMember] = user_data::damaged_store_notice(user_data::kStoreReadFailed);
      }
      return doc;
    });
    co_return user_data::store_json_reply(200, out ? *out : layout_default_reply(), user_data::kUserStateEngineHeader,
                                          user_data::kInprocJsonStore);
  }
  auto out = co_await user_data::run_store_task<Json>([&]() -> std::expected<Json, std::string> {
    // A null state passes this check and becomes {} in chart_layout_reply. A file that does not
    // exist is no failure either, even in the strict form.
    auto r = user_data::read_store_object(path, "state", [](const Json& v) { return v.is_object() || v.is_null(); });
    if (r.missing) return layout_default_reply();
    if (!r.error.empty()) return std::unexpected(r.error);
    return chart_layout_reply(r.doc);
  });
  auto res = user_data::sync_read_failed_response("chart_session", out);
  co_return user_data::set_user_state_engine_header(res);
}

}  // namespace orv::workspace
