/*
 * Answers feature requests from gzip JSON packages on disk and hands the rest to the sidecar.
 * read_feature_package_section drives this: unless force is "1", feature_package_reply loads the
 * package through the file generation cache and picks the rows and dates, and section_reply or
 * section_summary writes the JSON as text. Nothing from feature_package_reply means that the
 * sidecar must be asked, with the path that sidecar_feature_path builds.
 */
#include "backend/market_data/feature_package.hpp"

#include <map>

#include "backend/core/proxy.hpp"
#include "backend/core/state.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

// Applies to disk replies only; the sidecar path leaves an absent limit out.
constexpr std::uint64_t kDefaultFeatureLimit = 5000;
constexpr std::int64_t kFeatureStaleSecs = 1800;

struct FeaturePackageFileRow {
  std::string_view key;
  std::string_view file;
};
constexpr FeaturePackageFileRow kPackageFiles[] = {
    {"indexes", "market-index-metadata.json.gz"},  {"hot", "market-hot-full.json.gz"},
    {"limit", "market-limit-full.json.gz"},        {"top_list", "market-top-list-full.json.gz"},
    {"moneyflow", "market-moneyflow-recent.json.gz"}, {"daily_basic", "market-daily-basic-latest.json.gz"},
};

// Slices the document text between the value's offsets, which keeps number spelling and key order.
// The view points into the document, so it must be copied before the document goes.
std::string_view raw_json(cme::JsonRef v) {
  std::string_view text = v.document().text();
  return text.substr(v.begin_offset(), v.end_offset() - v.begin_offset());
}

// The raw text of the root member `name`, or "null".
std::string root_member_json(cme::JsonRef root, std::string_view name) {
  auto v = last_member(root, name);
  return v ? std::string(raw_json(*v)) : std::string("null");
}

bool feature_text_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The rows and dates of the section a request reads.
struct SectionPick {
  std::optional<cme::JsonRef> rows;  // an array, or none
  // Raw JSON text that is spliced into the reply as it stands, so it must be a complete value.
  std::string dates = "[]";
};

// Does not escape the name, so it suits only fixed names; text from a request or a file goes
// through append_json_string.
void append_member_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

// Ends with a comma, so a builder that finishes with this call has to overwrite the last character
// with the closing brace.
void append_package_members(std::string& out, cme::JsonRef root, std::string_view name) {
  append_member_name(out, name);
  out += root_member_json(root, name);
  out += ',';
}

std::string section_reply(cme::JsonRef root, std::string_view key, std::string_view section, const SectionPick& pick,
                          std::uint64_t limit, std::uint64_t offset) {
  const std::uint64_t total = pick.rows ? pick.rows->size() : 0;
  // Clamping keeps the subtraction below from wrapping under zero. Offset 9 on 4 rows gives start
  // 4, an empty page and a reported offset of 4.
  const std::uint64_t start = std::min(offset, total);
  std::uint64_t end = total;
  // Comparing the limit with the rows left, before adding, avoids overflow for a huge limit. With
  // 4 rows, offset 3 and limit 2, one row is left, so end stays 4.
  if (limit != 0 && limit <= total - start) end = start + limit;
  std::string out = "{";
  append_package_members(out, root, "as_of_date");
  append_member_name(out, "data");
  out += '[';
  if (pick.rows) {
    std::uint64_t i = 0;
    bool first = true;
    for (cme::JsonRef row : pick.rows->elements()) {
      if (i >= end) break;
      // The counter advances on skipped rows too, so it holds the position of the next row when
      // the end check runs.
      if (i++ < start) continue;
      if (!first) out += ',';
      first = false;
      out += raw_json(row);
    }
  }
  out += "],";
  append_package_members(out, root, "data_version");
  append_member_name(out, "dates");
  out += pick.dates;
  out += ",\"error\":\"\",\"kind\":";
  cme::append_json_string(out, key);
  out += ",\"limit\":" + std::to_string(limit);
  out += ",\"offset\":" + std::to_string(start);
  out += ",\"s\":\"ok\",\"section\":";
  cme::append_json_string(out, section);
  out += ",\"source\":\"client_cache\",\"stale\":false,\"total\":" + std::to_string(total) + ",";
  append_package_members(out, root, "updated_at");
  out.back() = '}';
  return out;
}

// Gives each section's dates and row count without its rows. An array counts its elements; an
// object counts its rows array, or takes an unsigned number in rows as the count; any other value
// gives 0 rows and no dates.
std::string section_summary(cme::JsonRef root, std::string_view key, cme::JsonRef sections) {
  // The map also sorts the names, so the reply's section order does not depend on the file's.
  std::map<std::string, cme::JsonRef, std::less<>> by_name;  // a repeated name keeps its later value
  for (auto m : sections.members()) by_name.insert_or_assign(std::string(m.key()), m.value);
  std::string out = "{";
  append_package_members(out, root, "as_of_date");
  append_package_members(out, root, "data_version");
  out += "\"error\":\"\",\"kind\":";
  cme::append_json_string(out, key);
  out += ",\"s\":\"ok\",\"sections\":{";
  bool first = true;
  for (const auto& [name, value] : by_name) {
    std::uint64_t rows = 0;
    std::string dates = "[]";
    if (value.is_array()) {
      rows = value.size();
    } else if (value.is_object()) {
      if (auto r = last_member(value, "rows")) {
        if (r->is_array()) rows = r->size();
        else if (r->type() == cme::JsonType::kUInt) rows = r->uint_value();
      }
      if (auto d = last_member(value, "dates")) dates = std::string(raw_json(*d));
    }
    if (!first) out += ',';
    first = false;
    cme::append_json_string(out, name);
    out += ":{\"dates\":" + dates + ",\"rows\":" + std::to_string(rows) + "}";
  }
  out += "},\"source\":\"client_cache\",\"stale\":false,";
  append_package_members(out, root, "updated_at");
  out.back() = '}';
  return out;
}

}  // namespace

WallTime market_data_now(const AppState& state) {
  return state.market_data_clock ? state.market_data_clock() : std::chrono::system_clock::now();
}

http::Extracted<FeatureQuery> read_feature_query(std::string_view raw_query) {
  // The order fixes the indexes used below: v[2] is the limit and v[3] the offset.
  static constexpr std::string_view kKeys[] = {"section", "source", "limit", "offset", "force", "realtime"};
  auto fields = http::read_query_fields(raw_query, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  FeatureQuery q;
  q.section = std::move(v[0]);
  q.source = std::move(v[1]);
  for (int i : {2, 3}) {
    // An absent number stays unset here, so that each user of the query can tell it from a given
    // 0.
    if (!v[i]) continue;
    auto n = http::parse_query_unsigned(*v[i]);
    if (!n)
      return std::unexpected(http::query_rejection(std::string(kKeys[i]) + ": invalid digit found in string"));
    (i == 2 ? q.limit : q.offset) = *n;
  }
  q.force = std::move(v[4]);
  q.realtime = std::move(v[5]);
  return q;
}

// The view refers to a string literal, so it stays valid for the whole run.
std::optional<std::string_view> feature_package_file_name(std::string_view key) {
  for (const FeaturePackageFileRow& p : kPackageFiles)
    if (p.key == key) return p.file;
  return std::nullopt;
}

Result<FeaturePackage> feature_package_file(const fs::path& root, std::string_view key, WallTime now) {
  auto name = feature_package_file_name(key);
  if (!name) return fail("feature_package_unknown", "unknown feature package");
  auto path = runtime_cache_file(root, "tushare_feature_cache", *name);
  if (!path) return fail("feature_package_missing", "feature package missing");
  auto gen = load_file_generation<std::shared_ptr<const cme::JsonDocument>>(*path, "feature_package",
                                                                           read_gz_json_document);
  if (!gen) return std::unexpected(std::move(gen.error()));
  // The generation carries the reader's own result, so both layers have to be checked before the
  // document is taken.
  if (!(*gen)->value) return std::unexpected((*gen)->value.error());
  FeaturePackage package;
  package.document = *(*gen)->value;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Staleness is worked out on each call, since a cached document keeps ageing. A file time later
  // than now counts as fresh, and the division drops fractions: 1800.9 s is still fresh, 1801 s is
  // stale.
  const std::int64_t mtime_ns = (*gen)->identity.mtime_ns;
  package.stale = mtime_ns <= now_ns && (now_ns - mtime_ns) / 1'000'000'000 > kFeatureStaleSecs;
  return package;
}

std::string sidecar_feature_path(std::string_view sidecar_path, const FeatureQuery& query, bool force) {
  std::string parts;
  auto add = [&](std::string part) {
    if (!parts.empty()) parts += '&';
    parts += part;
  };
  // A blank section still wins over source, so section=%20&source=abc sends no section at all.
  const std::optional<std::string>& section = query.section ? query.section : query.source;
  if (section && !feature_text_blank(*section)) add("section=" + percent_encode_component(*section));
  if (query.limit) add("limit=" + std::to_string(*query.limit));
  if (query.offset) add("offset=" + std::to_string(*query.offset));
  if (force) add("force=1");
  if (query.realtime && !feature_text_blank(*query.realtime)) add("realtime=" + percent_encode_component(*query.realtime));
  std::string out(sidecar_path);
  if (!parts.empty()) out += "?" + parts;
  return out;
}

std::optional<std::string> feature_package_reply(const fs::path& root, const FeatureQuery& query,
                                                 std::string_view key, WallTime now) {
  auto package = feature_package_file(root, key, now);
  // An unknown key, a missing file and a parse failure are treated like a stale package: the error
  // is dropped and the sidecar answers.
  if (!package || package->stale) return std::nullopt;
  const cme::JsonRef doc_root = package->document->root();
  const std::uint64_t limit = query.limit.value_or(kDefaultFeatureLimit);
  const std::uint64_t offset = query.offset.value_or(0);
  // Kept exactly as sent, since the lookup and the reply use this text; only the blank test trims
  // it.
  const std::string section = query.section ? *query.section : query.source ? *query.source : std::string();

  SectionPick pick;
  // A root such as [1,2] still gets a disk answer, with total 0.
  if (!doc_root.is_object()) return section_reply(doc_root, key, section, pick, limit, offset);
  auto sections = last_member(doc_root, "sections");
  // Once sections is an object, it alone decides: an unknown name gives an empty page, and the
  // root's rows are not tried.
  if (sections && sections->is_object()) {
    if (feature_text_blank(section)) return section_summary(doc_root, key, *sections);
    if (auto chosen = last_member(*sections, section)) {
      if (chosen->is_array()) {
        pick.rows = *chosen;
      } else if (chosen->is_object()) {
        auto rows = last_member(*chosen, "rows");
        auto shards = last_member(*chosen, "shards");
        bool rows_array = rows && rows->is_array();
        // An array in rows wins even when empty, so shards beside it are ignored. With
        // {"rows":5,"shards":[]} there is no such array, and the request goes on although the
        // shard list is empty.
        if (!rows_array && shards && shards->is_array()) return std::nullopt;  // sharded: the sidecar's
        if (rows_array) pick.rows = *rows;
        if (auto dates = last_member(*chosen, "dates")) pick.dates = std::string(raw_json(*dates));
      }
    }
    return section_reply(doc_root, key, section, pick, limit, offset);
  }
  auto rows = last_member(doc_root, "rows");
  // Only a missing rows leads to data; a rows of another type hides it and gives total 0.
  if (!rows) rows = last_member(doc_root, "data");
  if (rows && rows->is_array()) pick.rows = *rows;
  return section_reply(doc_root, key, section, pick, limit, offset);
}

// As a coroutine it holds references and views, not copies, of its arguments, so they must outlive
// the awaited reply.
Task<http::Response> read_feature_package_section(AppState& state, const FeatureQuery& query, std::string_view key,
                                                  std::string_view sidecar_path) {
  // Another value, such as "true", still tries the disk and is not passed on to the sidecar.
  const bool force = query.force && *query.force == "1";
  if (!force) {
    if (auto body = feature_package_reply(state.runtime.app_data_dir, query, key, market_data_now(state)))
      co_return market_json_response(200, std::move(*body));
  }
  co_return co_await proxy_sidecar_get(state, sidecar_feature_path(sidecar_path, query, force));
}

http::Response market_json_response(unsigned status, std::string body) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = std::move(body);
  return reply;
}

}  // namespace orv::market
