/*
 * Builds, loads and changes the journal's review forms as JSON documents. A static table yields
 * the built-in groups, which serve as the content of the default template and as the last fallback
 * of the schema. Template changes run as one read, change and write of the whole document under
 * the backtest write lock, while the two load functions take no lock. The schema is read through
 * the active template first, so saving it has to update that template as well as the schema file.
 */
#include "backend/backtest/review_forms.hpp"

#include <initializer_list>
#include <vector>

#include "backend/core/state_file_writer.hpp"

namespace orv::backtest {

namespace {

// One built-in form item: `opts` absent for "ts" items; `allowEmpty` on "sel".
struct ReviewItemSpec {
  // `key`, `type` and `lbl` are copied under the same names into the JSON field that
  // review_default_template builds.
  const char* key;
  const char* type;
  const char* lbl;
  std::vector<const char*> opts;
};

struct ReviewGroupSpec {
  const char* label;
  int row;
  std::vector<ReviewItemSpec> items;
};

const std::vector<ReviewGroupSpec>& review_group_specs() {
  // Built once, on first use, and then shared read-only; review_default_template copies from it.
  // The order of groups and items here is their order in the resulting JSON.
  static const std::vector<ReviewGroupSpec> specs = {
      {"局部结构", 1,
       {{"phase_pass", "ts", "周32阶段", {}}, {"structure_clear", "sel", "清晰整理", {"✓", "连续性不佳", "看不懂的"}}}},
      {"触发", 1,
       {{"key_kline", "sel", "关键K线", {"15分", "30分", "1小时", "日线"}},
        {"volume_ratio", "num", "量比", {}},
        {"weekly_volume_ratio", "num", "周量比", {}},
        {"prev_volume", "ts", "前放量", {}},
        {"level_start", "ts", "启≥头部", {}}}},
      {"加分项", 1,
       {{"ma_resonance", "ts", "均线共振", {}},
        {"cross_resonance", "ts", "跨级共振", {}},
        {"amplified_move", "ts", "放大级别", {}},
        {"volume_shift_right", "sel", "量能右移", {"是", "否"}},
        {"ma55_to_120", "ts", "MA55→120", {}}}},
      {"建仓", 2, {{"has_position", "ts", "有建仓", {}}, {"enough_position", "ts", "达建仓量", {}}}},
      {"否决项", 2,
       {{"veto_items", "msel", "",
         {"无否决", "位置太高", "上方空间不足", "量能不够", "VPA不佳", "非关键K", "涨幅走完", "头部跌幅不足",
          "信号已出", "箱顶", "正在突破", "其他"}},
        {"veto_other", "txt", "其他", {}}}},
      {"执行", 2,
       {{"entry_method", "sel", "是否入场", {"不入场", "待观察"}},
        {"entry_execute", "sel", "执行", {"不入场", "底部横盘后突破", "上涨平台调整后突破", "箱顶突破", "箱底反转"}},
        {"post_veto_rise", "sel", "否决后上涨", {"是", "否"}},
        {"entry_other", "txt", "其他", {}}}},
      {"出场", 2, {{"exit_method_review", "sel", "出场方式", {"止损", "止盈", "失败退出", "超时退出", "其他"}}}},
      {"失败情况", 2,
       {{"key_kline_pierce", "ts", "K线穿刺", {}},
        {"huge_volume", "sel", "巨量", {"是", "否"}},
        {"structure_break", "ts", "结构破坏", {}},
        {"increment_shortage", "ts", "增量不足", {}},
        {"vpa_failed", "ts", "VPA失败", {}}}},
      {"复盘", 2,
       {{"typical_pattern", "sel", "典型形态", {"箱体突破", "前高突破", "建仓量"}},
        {"pattern_success", "sel", "是否成功", {"是", "否"}},
        {"notes", "area", "备注/反思", {}}}},
  };
  return specs;
}

// The document exists only in memory until a writer stores it. Its single template is also the
// active one, so review_active_template finds it.
Json review_default_document(uint64_t now) {
  Json tpl = Json::object();
  tpl["id"] = "default";
  tpl["name"] = "默认模板";
  tpl["groups"] = review_default_template();
  tpl["created_at"] = now;
  tpl["updated_at"] = now;
  Json doc = Json::object();
  doc["active_template_id"] = "default";
  doc["templates"] = Json::array({std::move(tpl)});
  return doc;
}

std::filesystem::path review_templates_path(const AppState& state) {
  return backtest_dir(state) / "review_templates.json";
}

// The active template of a document (see load_review_schema), or nullptr.
Json* review_active_template(Json& doc) {
  // The result points into `doc`, so a caller can change the template in place and then write the
  // whole document. It stays valid only while `doc` lives and its template list is not resized.
  if (!doc.is_object() || doc.empty()) return nullptr;
  auto templates = doc.find("templates");
  if (templates == doc.end() || !templates->is_array() || templates->empty()) return nullptr;
  const std::string* active = journal_string_member(doc, "active_template_id");
  std::string_view active_id = active != nullptr ? std::string_view(*active) : std::string_view();
  for (Json& t : *templates) {
    // Junk entries are skipped and do not fail the lookup; the first template with the active id
    // wins.
    if (!t.is_object() || t.empty()) continue;
    const std::string* id = journal_string_member(t, "id");
    if (id != nullptr && *id == active_id) return &t;
  }
  return nullptr;
}

}  // namespace

Json review_default_template() {
  Json groups = Json::array();
  for (const auto& g : review_group_specs()) {
    Json fields = Json::array();
    for (const auto& item : g.items) {
      Json f = Json::object();
      f["key"] = item.key;
      f["type"] = item.type;
      f["lbl"] = item.lbl;
      std::string_view type = item.type;
      // "ts" items carry no `opts` member at all, while the other types always do, even when it is
      // empty: volume_ratio ("num") gets `"opts": []`.
      if (type != "ts") {
        Json opts = Json::array();
        for (const char* o : item.opts) opts.push_back(o);
        f["opts"] = std::move(opts);
      }
      // "msel" items do not get this member, only "sel" ones.
      if (type == "sel") f["allowEmpty"] = true;
      fields.push_back(std::move(f));
    }
    Json group = Json::object();
    group["label"] = g.label;
    group["row"] = g.row;
    group["fields"] = std::move(fields);
    groups.push_back(std::move(group));
  }
  return groups;
}

// Takes no lock itself: create_review_template and update_review_template call it while they
// already hold the write lock.
JournalResult<Json> load_review_templates(const AppState& state) {
  auto read = read_json_file_optional(review_templates_path(state));
  if (!read) return std::unexpected(std::move(read.error()));
  // A missing file is no error and is not created here. The first create_review_template after
  // that therefore writes two templates, the default one and the new one.
  if (read->missing) return review_default_document(journal_now_secs(state));
  // A list that holds no template is no template list: a change would append after the junk.
  const Json* templates = journal_member(read->value, "templates");
  if (templates == nullptr || !is_record_list(*templates)) return std::unexpected(std::string(kTemplatesMalformed));
  return std::move(read->value);
}

JournalResult<Json> create_review_template(const AppState& state, const std::string& name) {
  // The lock is taken before the document is read and held past the write; otherwise a change made
  // between the two would be overwritten by this older copy.
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  auto doc = load_review_templates(state);
  if (!doc) return doc;
  // The id is derived from the nanosecond clock, while the two time stamps are whole seconds.
  std::string id = "tpl_" + low40_hex(journal_now_ns(state));
  uint64_t now = journal_now_secs(state);
  Json tpl = Json::object();
  tpl["id"] = id;
  tpl["name"] = name;
  // The new template starts without groups and becomes active, so load_review_schema returns an
  // empty array until groups are saved into it.
  tpl["groups"] = Json::array();
  tpl["created_at"] = now;
  tpl["updated_at"] = now;
  (*doc)["templates"].push_back(std::move(tpl));
  (*doc)["active_template_id"] = id;
  if (auto e = write_json_atomic(review_templates_path(state), *doc, kTemplatesLabel, kTemplatesLimit))
    return std::unexpected(std::move(*e));
  return doc;
}

JournalResult<Json> update_review_template(const AppState& state, const std::string& id, const Json& body) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  auto doc = load_review_templates(state);
  if (!doc) return doc;
  uint64_t now = journal_now_secs(state);
  const Json* activate = journal_member(body, "activate");
  // Only a JSON `true` activates; `false`, a missing member or another type leaves the active
  // template as it is, so this call cannot deactivate one.
  bool make_active = activate != nullptr && activate->is_boolean() && activate->get<bool>();
  for (Json& t : (*doc)["templates"]) {
    if (!t.is_object()) continue;
    const std::string* tid = journal_string_member(t, "id");
    if (tid == nullptr || *tid != id) continue;
    if (const std::string* name = journal_string_member(body, "name")) {
      std::string_view trimmed = journal_trim(*name);
      // A name that is blank after trimming is ignored and the old name stays.
      if (!trimmed.empty()) t["name"] = std::string(trimmed);
    }
    if (const Json* groups = journal_member(body, "groups"); groups != nullptr && groups->is_array())
      t["groups"] = *groups;
    // This goes by the presence of the keys, so a body of only `{"activate": true}` switches the
    // active template without touching its `updated_at`.
    if (body.contains("name") || body.contains("groups")) t["updated_at"] = now;
    if (make_active) (*doc)["active_template_id"] = id;
    // Ids are expected to be unique; a later duplicate would stay unchanged.
    break;
  }
  if (auto e = write_json_atomic(review_templates_path(state), *doc, kTemplatesLabel, kTemplatesLimit))
    return std::unexpected(std::move(*e));
  return doc;
}

JournalResult<Json> load_review_schema(const AppState& state) {
  auto dir = backtest_dir(state);
  auto templates = read_json_file_optional(dir / "review_templates.json");
  if (!templates) return std::unexpected(std::move(templates.error()));
  // A templates file without a usable active template is no failure here: the search goes on to
  // review_schema.json. A read error, in contrast, ends the load above.
  if (!templates->missing) {
    if (Json* active = review_active_template(templates->value)) {
      const Json* groups = journal_member(*active, "groups");
      // Once an active template is found, it decides. If its `groups` is missing or no array, the
      // schema is empty and neither the schema file nor the built-in groups are consulted.
      return groups != nullptr && groups->is_array() ? *groups : Json::array();
    }
  }
  auto schema = read_json_file_optional(dir / "review_schema.json");
  if (!schema) return std::unexpected(std::move(schema.error()));
  if (schema->missing) return review_default_template();
  // The file must hold the bare array of groups, the same form that save_review_schema writes.
  if (!schema->value.is_array()) return std::unexpected(std::string(kSchemaMalformed));
  return std::move(schema->value);
}

// Writes two files one after the other, not as one step: an error from the templates part is
// returned when review_schema.json already holds the new groups. Both belong to one locked
// section, so no other writer gets between them.
JournalResult<Json> save_review_schema(const AppState& state, const Json& groups) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  auto dir = backtest_dir(state);
  // The whole schema is replaced; one this store cannot read is kept aside first.
  if (auto old = read_json_file_optional(dir / "review_schema.json"); !old || !(old->missing || old->value.is_array())) {
    // Nanoseconds to milliseconds: 1'700'000'000'123'456'789 becomes 1'700'000'000'123. If the old
    // file cannot be kept aside, the save stops here, before anything is overwritten.
    const auto now_ms = static_cast<int64_t>(journal_now_ns(state) / 1'000'000);
    if (auto e = keep_damaged_file_aside(dir / "review_schema.json", now_ms)) return std::unexpected(std::move(*e));
  }
  if (auto e = write_json_atomic(dir / "review_schema.json", groups, kSchemaLabel, kSchemaLimit))
    return std::unexpected(std::move(*e));
  // Read only now, under the lock, so the write below carries the latest state of the other
  // templates. A missing file is not created by a schema save.
  auto templates = read_json_file_optional(dir / "review_templates.json");
  if (!templates) return std::unexpected(std::move(templates.error()));
  if (!templates->missing) {
    if (Json* active = review_active_template(templates->value)) {
      (*active)["groups"] = groups;
      (*active)["updated_at"] = journal_now_secs(state);
      if (auto e = write_json_atomic(dir / "review_templates.json", templates->value, kTemplatesLabel,
                                     kTemplatesLimit))
        return std::unexpected(std::move(*e));
    }
  }
  return groups;
}

}  // namespace orv::backtest
